// Generated signals coded and decoded through the public entry points for every
// catalogue entry: they come back after the codec's fixed delay with their
// spectral shape and level.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>

#include "codec_harness.h"
#include "encoder/processor_check.h"

namespace {

using harness::Channel;
using harness::EntryInfo;

struct SignalCase {
    const char *name;
    bool tonal;
    std::function<std::vector<float>(int samples, double rate, int channel)> make;
};

const SignalCase kSignals[] = {
    {"tone", true,
     [](int n, double rate, int ch) { return harness::Tone(ch ? 660.0 : 440.0, 9000.0, n, rate); }},
    {"chord", true,
     [](int n, double rate, int ch) {
         return harness::Chord(ch ? std::vector<double>{330.0, 495.0, 742.5} : std::vector<double>{262.0, 330.0, 392.0},
                               15000.0, n, rate);
     }},
    {"noise", false, [](int n, double, int ch) { return harness::Noise(3000.0, n, 17 + ch, 0.6); }},
    {"speech", false, [](int n, double rate, int ch) { return harness::SpeechLike(ch ? 2500.0 : 4000.0, n, rate, 5 + ch); }},
    {"transients", false,
     [](int n, double rate, int ch) { return harness::Transients(ch ? 6000.0 : 10000.0, n, rate, 9 + ch); }},
};

struct Measured {
    int delay;
    double segmentalSnr, levelDb, worstBandDb;
};

// Codes one signal and measures the output against the input delayed by
// `delay`; the delay itself is measured too (meaningful for aperiodic signals).
Measured RoundTrip(const EntryInfo &info, const SignalCase &signal, int delay, bool *ok) {
    const int samples = static_cast<int>(1.2 * info.sampleRate);
    const std::vector<float> left = signal.make(samples, info.sampleRate, 0);
    const std::vector<float> right = signal.make(samples, info.sampleRate, 1);
    const std::vector<int16_t> pcm = harness::ToPcm(left, info.channels == 2 ? &right : nullptr);
    const std::vector<int16_t> coded = harness::CodeSignal(info.entry, pcm, 4, {}, ok);
    const int L = info.frameLength;
    Measured m{0, 1e9, 0.0, 0.0};
    // The coded band: three quarters of it at 6 kbit/s.
    const double bitRatePerChannel = info.bitsPerFrame * info.sampleRate / L / info.channels;
    const double top = 0.45 * info.sampleRate * (bitRatePerChannel < 6500 ? 0.75 : 1.0);
    for (int ch = 0; ch < info.channels; ++ch) {
        const std::vector<double> in = Channel(pcm, info.channels, ch);
        const std::vector<double> out = Channel(coded, info.channels, ch);
        const int from = 2 * L, count = samples - 4 * L;
        m.delay = harness::BestLag(in, out, 4 * L, from, count);
        m.segmentalSnr = std::min(m.segmentalSnr, harness::SegmentalSnr(in, out, delay, from, from + count, L));
        double ein = 0, eout = 0;
        for (int i = from; i < from + count; ++i) {
            ein += in[i] * in[i];
            eout += out[i + delay] * out[i + delay];
        }
        const double level = 10 * std::log10(eout / ein);
        if (std::fabs(level) > std::fabs(m.levelDb)) m.levelDb = level;
        std::vector<double> shifted(out.begin() + delay, out.end());
        const std::vector<double> bandsIn = harness::BandEnergiesDb(in, from, from + count, info.sampleRate, top, 8);
        const std::vector<double> bandsOut = harness::BandEnergiesDb(shifted, from, from + count, info.sampleRate, top, 8);
        const double loudest = *std::max_element(bandsIn.begin(), bandsIn.end());
        for (size_t b = 0; b < bandsIn.size(); ++b) {
            if (bandsIn[b] < loudest - 20.0) continue;  // weak bands get few bits at these rates
            const double difference = bandsOut[b] - bandsIn[b];
            if (std::fabs(difference) > std::fabs(m.worstBandDb)) m.worstBandDb = difference;
        }
    }
    return m;
}

TEST(RoundTrip, EveryEntryReturnsEverySignalAfterTwoFrames) {
    std::printf("entry  signal      delay  segSNR dB  level dB  worst band dB\n");
    for (int entry = 0; entry < int(QAR_CATALOGUE_SIZE); ++entry) {
        const EntryInfo info = harness::DescribeEntry(entry);
        const int delay = 2 * info.frameLength;
        for (const SignalCase &signal : kSignals) {
            SCOPED_TRACE(std::string(signal.name) + " entry " + std::to_string(entry));
            bool ok = false;
            const Measured m = RoundTrip(info, signal, delay, &ok);
            ASSERT_TRUE(ok);
            std::printf("%5d  %-10s  %5d  %9.1f  %8.2f  %13.2f\n", entry, signal.name, m.delay, m.segmentalSnr,
                        m.levelDb, m.worstBandDb);
            // A tone matches itself at every period; the other signals pin the delay down.
            if (!signal.tonal) {
                EXPECT_EQ(m.delay, delay);
            }
            // Measured: level within 2.3 dB, strong bands within 2 dB (tones) and 4 dB (others).
            EXPECT_LT(std::fabs(m.levelDb), 3.0);
            EXPECT_LT(std::fabs(m.worstBandDb), signal.tonal ? 3.0 : 5.0);
            if (signal.tonal) {
                EXPECT_GT(m.segmentalSnr, 3.0);
            }
        }
    }
}

// Digital silence in, digital silence out, in every entry and on both residual
// search paths (float, and the 16-bit one of 32-bit x86 builds): a silent
// channel's residual target is zero, the search takes the pair of zero rows,
// and the periodic gain's lowest index is a gain of zero. Also after a signal:
// once the overlap has drained, the output is exact zeros again.
TEST(RoundTrip, SilenceStaysSilent) {
    for (int path : {0, 1}) {
        for (int entry = 0; entry < int(QAR_CATALOGUE_SIZE); ++entry) {
            SCOPED_TRACE("entry " + std::to_string(entry) + " path " + std::to_string(path));
            const EntryInfo info = harness::DescribeEntry(entry);
            const int samples = static_cast<int>(info.sampleRate / 2);
            std::vector<int16_t> pcm(static_cast<size_t>(samples) * info.channels, 0);
            OverrideIntegerPath(path);
            bool ok = false;
            const std::vector<int16_t> coded = harness::CodeSignal(entry, pcm, 2, {}, &ok);
            // Speech, then as much silence again.
            const std::vector<float> speech = harness::SpeechLike(6000.0, samples, info.sampleRate, 3);
            const std::vector<float> quiet(speech.size(), 0.0f);
            std::vector<float> left = speech;
            left.insert(left.end(), quiet.begin(), quiet.end());
            std::vector<float> right(left.rbegin(), left.rend());
            std::copy(quiet.begin(), quiet.end(), right.begin() + samples);
            bool okAfter = false;
            const std::vector<int16_t> after =
                harness::CodeSignal(entry, harness::ToPcm(left, info.channels == 2 ? &right : nullptr), 2, {}, &okAfter);
            OverrideIntegerPath(-1);
            ASSERT_TRUE(ok);
            ASSERT_TRUE(okAfter);
            EXPECT_EQ(std::count(coded.begin(), coded.end(), int16_t{0}), static_cast<long>(coded.size()));
            // The codec's delay is two frames, the window reaches one more back.
            const size_t drained = static_cast<size_t>(samples + 3 * info.frameLength) * info.channels;
            ASSERT_LT(drained, after.size());
            EXPECT_EQ(std::count(after.begin() + drained, after.end(), int16_t{0}),
                      static_cast<long>(after.size() - drained));
        }
    }
}

// A stereo signal with equal channels has a silent side channel. Its periodic
// gain is index 0, a gain of zero, so it gets no harmonic pattern (with the
// cell's midpoint for that index the side measured 1.2 to 3.5 LSB rms, up to 24
// LSB between the channels). What is left is the residual at the lowest frame
// gain, whose subvectors the side shares with the mid: on the float path
// measured at most 0.82 LSB rms of side (left minus right over two) and 8 LSB
// between the channels; the 16-bit search, whose targets are coarser, leaves up
// to 19 LSB between the channels at the same rms.
TEST(RoundTrip, SilentSideChannelStaysBelowOneLsb) {
    struct Path {
        int choice;
        int largestDifference;
    } paths[] = {{0, 10}, {1, 24}};
    for (const Path &path : paths) {
        OverrideIntegerPath(path.choice);
        for (int entry = 0; entry < int(QAR_CATALOGUE_SIZE); ++entry) {
            const EntryInfo info = harness::DescribeEntry(entry);
            if (info.channels != 2) continue;
            for (const SignalCase &signal : kSignals) {
                SCOPED_TRACE(std::string(signal.name) + " entry " + std::to_string(entry) + " path " +
                             std::to_string(path.choice));
                const std::vector<float> mono = signal.make(static_cast<int>(0.6 * info.sampleRate), info.sampleRate, 0);
                bool ok = false;
                const std::vector<int16_t> coded = harness::CodeSignal(entry, harness::ToPcm(mono, &mono), 2, {}, &ok);
                ASSERT_TRUE(ok);
                int largest = 0;
                double energy = 0;
                for (size_t i = 0; i + 1 < coded.size(); i += 2) {
                    const int difference = coded[i] - coded[i + 1];
                    largest = std::max(largest, std::abs(difference));
                    energy += 0.25 * difference * difference;
                }
                EXPECT_LT(std::sqrt(energy / (coded.size() / 2)), 1.0);
                EXPECT_LE(largest, path.largestDifference);
            }
        }
    }
    OverrideIntegerPath(-1);
}

}  // namespace
