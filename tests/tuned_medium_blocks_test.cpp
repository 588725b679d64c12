// At 16 kHz the tuned encoder takes medium blocks where two half-length spectra
// of the coming span are more compact than one long spectrum: speech, whose
// pitch moves within a long block, but not steady partials. Checked on the block
// kinds each profile chooses for a gliding vowel and a chord, on both arithmetic
// paths, and on the error the coded vowel keeps.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "block_kind_counts.h"
#include "codec_harness.h"
#include "encoder/processor_check.h"
#include "qar/qar.h"

namespace {

using harness::BlockCounts;

constexpr int kFrames = 60;

// A sustained vowel: a pulse train whose pitch swings between 60 and 180 Hz
// twice a second, through two formant resonators, at a steady level, so the
// transient detector has no rise to see.
std::vector<float> GlidingVowel(double amplitude, int samples, double rate) {
    const double formants[2] = {700.0, 1200.0}, bandwidths[2] = {90.0, 130.0};
    double y1[2] = {0, 0}, y2[2] = {0, 0}, phase = 0.0;
    std::vector<float> s(samples);
    for (int i = 0; i < samples; ++i) {
        phase += (120.0 + 60.0 * std::sin(2 * harness::kPi * 2.0 * i / rate)) / rate;
        double excitation = 0.0;
        if (phase >= 1.0) {
            phase -= 1.0;
            excitation = 1.0;
        }
        double out = 0.0;
        for (int f = 0; f < 2; ++f) {
            const double r = std::exp(-harness::kPi * bandwidths[f] / rate);
            const double y = excitation + 2 * r * std::cos(2 * harness::kPi * formants[f] / rate) * y1[f] - r * r * y2[f];
            y2[f] = y1[f];
            y1[f] = y;
            out += y * (1.0 - r);
        }
        s[i] = static_cast<float>(amplitude * out);
    }
    return s;
}

std::vector<int16_t> Signal(int entry, bool vowel) {
    const harness::EntryInfo info = harness::DescribeEntry(entry);
    const int samples = kFrames * info.frameLength;
    const std::vector<float> mono = vowel ? GlidingVowel(6000.0, samples, info.sampleRate)
                                          : harness::Chord({220.0, 277.2, 329.6, 440.0}, 8000.0, samples,
                                                           info.sampleRate);
    // Stereo: the same signal in both channels, as mono speech coded in stereo.
    return harness::ToPcm(mono, info.channels == 2 ? &mono : nullptr);
}

// Mean |dB| difference of the output's spectrum from the input's over 32 ms
// windows (half-overlapped) and the bins below 2 kHz within 30 dB of each
// window's strongest: what smeared or lost harmonics leave.
double ShortTimeSpectralDistanceDb(const std::vector<double> &in, const std::vector<double> &out, int delay,
                                   int from, int to, double rate) {
    const int n = 512;
    double sum = 0.0;
    int count = 0;
    for (int start = from; start + n <= to; start += n / 2) {
        const std::vector<double> p = harness::PowerSpectrum(in, start, n);
        const std::vector<double> q = harness::PowerSpectrum(out, start + delay, n);
        const int top = static_cast<int>(2000.0 * n / rate);
        double peak = 0.0;
        for (int k = 1; k < top; ++k) peak = std::max(peak, p[k]);
        for (int k = 1; k < top; ++k) {
            if (p[k] < 1e-3 * peak) continue;
            sum += std::fabs(10.0 * std::log10((q[k] + 1e-9) / (p[k] + 1e-9)));
            ++count;
        }
    }
    return count ? sum / count : 0.0;
}

TEST(TunedMediumBlocks, GlidingVowelTakesMediumBlocksChordKeepsLongOnesAt8And16kHz) {
    struct Case {
        int entry;
        int leastMoreMedium;  // of 60 frames, beyond the reference's (measured: 16 kHz 19 mono,
                              // 9 stereo; 8 kHz 24 mono, 10 stereo)
    };
    const Case cases[] = {{2, 15}, {10, 6}, {0, 18}, {8, 6}};
    for (int path : {0, 1}) {
        OverrideIntegerPath(path);
        SCOPED_TRACE(path ? "16-bit path" : "float path");
        for (const Case &c : cases) {
            SCOPED_TRACE(testing::Message() << "entry " << c.entry);
            const std::vector<int16_t> vowel = Signal(c.entry, true), chord = Signal(c.entry, false);
            const BlockCounts vowelTuned = harness::CountBlockKinds(c.entry, QAR_PROFILE_TUNED, vowel, kFrames);
            const BlockCounts vowelReference =
                harness::CountBlockKinds(c.entry, QAR_PROFILE_REFERENCE, vowel, kFrames);
            EXPECT_GE(vowelTuned.mediumFrames, vowelReference.mediumFrames + c.leastMoreMedium);
            EXPECT_EQ(vowelTuned.shortFrames, vowelReference.shortFrames);
            const BlockCounts chordTuned = harness::CountBlockKinds(c.entry, QAR_PROFILE_TUNED, chord, kFrames);
            const BlockCounts chordReference =
                harness::CountBlockKinds(c.entry, QAR_PROFILE_REFERENCE, chord, kFrames);
            EXPECT_EQ(chordTuned.mediumFrames, chordReference.mediumFrames);
            EXPECT_EQ(chordTuned.shortFrames, chordReference.shortFrames);
        }
        // At 11.025 kHz (mono and stereo) both profiles choose alike.
        for (int entry : {1, 9})
            for (bool vowel : {true, false}) {
                SCOPED_TRACE(testing::Message() << "entry " << entry << (vowel ? " vowel" : " chord"));
                const std::vector<int16_t> pcm = Signal(entry, vowel);
                const BlockCounts tuned = harness::CountBlockKinds(entry, QAR_PROFILE_TUNED, pcm, kFrames);
                const BlockCounts reference = harness::CountBlockKinds(entry, QAR_PROFILE_REFERENCE, pcm, kFrames);
                EXPECT_EQ(tuned.mediumFrames, reference.mediumFrames);
                EXPECT_EQ(tuned.shortFrames, reference.shortFrames);
            }
    }
    OverrideIntegerPath(-1);
}

// The vowel coded in medium blocks keeps its harmonics at least as well as in
// the long blocks of the reference profile (measured, tuned / reference:
// segmental SNR 14.43 / 14.31 dB mono and 19.71 / 19.66 stereo, spectral
// distance 1.81 / 1.82 and 0.93 / 0.93 dB).
TEST(TunedMediumBlocks, CodedGlidingVowelKeepsItsHarmonics) {
    for (int entry : {2, 10}) {
        SCOPED_TRACE(testing::Message() << "entry " << entry);
        const harness::EntryInfo info = harness::DescribeEntry(entry);
        const std::vector<int16_t> vowel = Signal(entry, true);
        const std::vector<double> in = harness::Channel(vowel, info.channels, 0);
        const int from = 4 * info.frameLength, to = (kFrames - 2) * info.frameLength;
        double snr[2], distance[2];
        int index = 0;
        for (uint32_t profile : {QAR_PROFILE_TUNED, QAR_PROFILE_REFERENCE}) {
            const std::vector<int16_t> coded = harness::CodeSignal(entry, vowel, 3, {}, nullptr, profile);
            const std::vector<double> out = harness::Channel(coded, info.channels, 0);
            const int delay = harness::BestLag(in, out, 3 * info.frameLength, from, 4 * info.frameLength);
            snr[index] = harness::SegmentalSnr(in, out, delay, from, to, 256);
            distance[index] = ShortTimeSpectralDistanceDb(in, out, delay, from, to, info.sampleRate);
            ++index;
        }
        EXPECT_GT(snr[0], 12.0);
        EXPECT_GE(snr[0], snr[1] - 0.1);
        EXPECT_LE(distance[0], distance[1] + 0.05);
    }
}

}  // namespace
