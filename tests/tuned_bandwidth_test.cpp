// The tuned encoder's coded bandwidth at 44.1 kHz: what it leaves above the
// cut-off and at the quiet top is quieter than the reference encoder's noise
// there, and the band below keeps its quality, on both arithmetic paths.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "codec_harness.h"
#include "encoder/processor_check.h"
#include "qar/qar.h"
#if defined(QAR_TESTS_HAVE_QUALITY)
#include "coded_nmr.h"
#endif

namespace {

// Dense band-limited noise: many tones of random frequency between 100 Hz and
// 16 kHz at random phases, nothing above (as in music mastered from a source
// of lower bandwidth, or resampled from 48 kHz).
std::vector<float> BandLimitedNoise(double amplitude, int samples, double rate, unsigned seed, double top = 16000.0) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> frequency(100.0, top), phase(0.0, 2 * harness::kPi);
    constexpr int kTones = 400;
    std::vector<double> f(kTones), p(kTones);
    for (int t = 0; t < kTones; ++t) {
        f[t] = frequency(rng);
        p[t] = phase(rng);
    }
    std::vector<float> s(samples, 0.0f);
    const double each = amplitude * std::sqrt(2.0 / kTones);
    for (int t = 0; t < kTones; ++t) {
        const double w = 2 * harness::kPi * f[t] / rate;
        for (int i = 0; i < samples; ++i) s[i] += static_cast<float>(each * std::sin(w * i + p[t]));
    }
    return s;
}

// Tones at random phases whose frequencies are spread evenly on a log scale
// from 100 Hz to 21 kHz: the power per Hz falls with frequency, as in music,
// and the last band of the long blocks (from 20.3 kHz) holds signal.
std::vector<float> PinkTones(double amplitude, int samples, double rate, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> logFrequency(std::log(100.0), std::log(21000.0)),
        phase(0.0, 2 * harness::kPi);
    constexpr int kTones = 400;
    std::vector<float> s(samples, 0.0f);
    const double each = amplitude * std::sqrt(2.0 / kTones);
    for (int t = 0; t < kTones; ++t) {
        const double w = 2 * harness::kPi * std::exp(logFrequency(rng)) / rate, p = phase(rng);
        for (int i = 0; i < samples; ++i) s[i] += static_cast<float>(each * std::sin(w * i + p));
    }
    return s;
}

// Power (dB) of one channel between two frequencies, over the coded part.
double BandPowerDb(const std::vector<int16_t> &pcm, int channels, int channel, int from, int to, double rate,
                   double low, double high) {
    const std::vector<double> x = harness::Channel(pcm, channels, channel);
    constexpr int n = 2048;
    double sum = 0.0;
    for (int start = from; start + n <= to; start += n / 2) {
        const std::vector<double> p = harness::PowerSpectrum(x, start, n);
        for (int k = 0; k <= n / 2; ++k) {
            const double hz = k * rate / n;
            if (hz >= low && hz < high) sum += p[k];
        }
    }
    return 10.0 * std::log10(sum + 1.0);
}

// Mono: the decoder, asked to thin the blocks out, drops the lowest-level noise
// above the cut-off (about 24 dB less there than the reference encoder's on this
// signal); stereo, whose decoders never thin, gets no louder there, and above
// the quiet top (21.5 kHz), where the residual search keeps its rows near zero,
// far quieter than the reference encoder leaves it. Below, the signal keeps the
// level the reference encoder gives it and the noise-to-mask ratio stays under
// the reference's.
TEST(TunedBandwidth, QuietAboveTheCutOffAndNoWorseBelow) {
    struct Case {
        int entry;
        double topDb;    // tuned minus reference, 19.5 to 22.05 kHz, at most
        double quietDb;  // tuned minus reference, 21.6 to 22.05 kHz, at most (measured -17.6 to -21 in stereo)
    } cases[] = {{4, -15.0, -15.0}, {5, -15.0, -15.0}, {6, -15.0, -15.0},
                 {12, 1.0, -12.0}, {13, 1.0, -12.0}, {14, 1.0, -12.0}};
    for (int path : {0, 1}) {
        OverrideIntegerPath(path);
        for (const Case &c : cases) {
            const harness::EntryInfo info = harness::DescribeEntry(c.entry);
            const int samples = info.frameLength * 24;
            const std::vector<float> left = BandLimitedNoise(3000.0, samples, info.sampleRate, 5);
            const std::vector<float> right = BandLimitedNoise(3000.0, samples, info.sampleRate, 6);
            const std::vector<int16_t> pcm = info.channels == 1 ? harness::ToPcm(left) : harness::ToPcm(left, &right);
            const std::vector<int16_t> ref = harness::CodeSignal(c.entry, pcm, 3, {}, nullptr, QAR_PROFILE_REFERENCE);
            const std::vector<int16_t> tuned = harness::CodeSignal(c.entry, pcm, 3, {}, nullptr, QAR_PROFILE_TUNED);
            const int from = 4 * info.frameLength, to = samples;
            for (int ch = 0; ch < info.channels; ++ch) {
                auto power = [&](const std::vector<int16_t> &x, double low, double high) {
                    return BandPowerDb(x, info.channels, ch, from, to, info.sampleRate, low, high);
                };
                const double refTop = power(ref, 19500.0, 22050.0), tunedTop = power(tuned, 19500.0, 22050.0);
                EXPECT_LE(tunedTop, refTop + c.topDb) << "entry " << c.entry << " channel " << ch << " path " << path;
                const double refQuiet = power(ref, 21600.0, 22050.0), tunedQuiet = power(tuned, 21600.0, 22050.0);
                EXPECT_LE(tunedQuiet, refQuiet + c.quietDb)
                    << "entry " << c.entry << " channel " << ch << " path " << path;
                // Thinning drops weak coefficients below the cut-off too, but not the
                // signal's level (the delay moves the window by less than a frame of a
                // stationary signal).
                EXPECT_NEAR(power(tuned, 100.0, 16000.0), power(ref, 100.0, 16000.0), 0.5)
                    << "entry " << c.entry << " channel " << ch << " path " << path;
            }
#if defined(QAR_TESTS_HAVE_QUALITY)
            EXPECT_LT(harness::CodedNmr(c.entry, pcm, QAR_PROFILE_TUNED).mean,
                      harness::CodedNmr(c.entry, pcm, QAR_PROFILE_REFERENCE).mean)
                << "entry " << c.entry << " path " << path;
#endif
        }
    }
    OverrideIntegerPath(-1);
}

// A source that fills the band up to 21 kHz (tones spaced evenly on a log
// scale, so its power falls as in music): the tuned weights count noise up there
// for little (the threshold in quiet is high), and with weights raised only
// relative to their own value the residual search left 7 to 16 dB more above
// 21.6 kHz than the reference encoder at 44.1 kHz stereo; with the floor 9 to
// 13.6 dB less (mono, thinned: 6.6 to 47 dB less). The band below keeps its level.
TEST(TunedBandwidth, QuietTopOfAFullBandSource) {
    struct Case {
        int entry;
        double quietDb;  // tuned minus reference, 21.6 to 22.05 kHz, at most
    } cases[] = {{4, -20.0}, {5, -20.0}, {6, -3.0}, {12, -6.0}, {13, -6.0}, {14, -6.0}};
    for (int path : {0, 1}) {
        OverrideIntegerPath(path);
        for (const Case &c : cases) {
            const int entry = c.entry;
            const harness::EntryInfo info = harness::DescribeEntry(entry);
            const int samples = info.frameLength * 24;
            const std::vector<float> left = PinkTones(8000.0, samples, info.sampleRate, 7);
            const std::vector<float> right = PinkTones(8000.0, samples, info.sampleRate, 8);
            const std::vector<int16_t> pcm = info.channels == 1 ? harness::ToPcm(left) : harness::ToPcm(left, &right);
            const std::vector<int16_t> ref = harness::CodeSignal(entry, pcm, 3, {}, nullptr, QAR_PROFILE_REFERENCE);
            const std::vector<int16_t> tuned = harness::CodeSignal(entry, pcm, 3, {}, nullptr, QAR_PROFILE_TUNED);
            const int from = 4 * info.frameLength, to = samples;
            for (int ch = 0; ch < info.channels; ++ch) {
                auto power = [&](const std::vector<int16_t> &x, double low, double high) {
                    return BandPowerDb(x, info.channels, ch, from, to, info.sampleRate, low, high);
                };
                const double refQuiet = power(ref, 21600.0, 22050.0), tunedQuiet = power(tuned, 21600.0, 22050.0);
                EXPECT_LE(tunedQuiet, refQuiet + c.quietDb)
                    << "entry " << entry << " channel " << ch << " path " << path;
                EXPECT_NEAR(power(tuned, 100.0, 19000.0), power(ref, 100.0, 19000.0), 1.0)
                    << "entry " << entry << " channel " << ch << " path " << path;
            }
        }
    }
    OverrideIntegerPath(-1);
}

// White noise fills the band: its top is no quiet top, and the tuned encoder
// codes it (about 10 dB below the source there, the reference encoder 5 dB;
// cleared with the quiet top's weights, 35 dB below; the clearing cost speech
// over noise 0.5-1 dB NMR), on both arithmetic paths.
TEST(TunedBandwidth, NoiseThatFillsTheBandKeepsItsTop) {
    for (int path : {0, 1}) {
        OverrideIntegerPath(path);
        for (int entry : {12, 13, 14}) {
            const harness::EntryInfo info = harness::DescribeEntry(entry);
            const int samples = info.frameLength * 24;
            const std::vector<float> left = harness::Noise(3000.0, samples, 11, 0.0);
            const std::vector<float> right = harness::Noise(3000.0, samples, 12, 0.0);
            const std::vector<int16_t> pcm = harness::ToPcm(left, &right);
            const std::vector<int16_t> ref = harness::CodeSignal(entry, pcm, 3, {}, nullptr, QAR_PROFILE_REFERENCE);
            const std::vector<int16_t> tuned = harness::CodeSignal(entry, pcm, 3, {}, nullptr, QAR_PROFILE_TUNED);
            const int from = 4 * info.frameLength, to = samples;
            for (int ch = 0; ch < 2; ++ch) {
                auto power = [&](const std::vector<int16_t> &x) {
                    return BandPowerDb(x, 2, ch, from, to, info.sampleRate, 21600.0, 22050.0);
                };
                EXPECT_GT(power(tuned), power(pcm) - 15.0) << "entry " << entry << " channel " << ch << " path " << path;
            }
        }
    }
    OverrideIntegerPath(-1);
}

}  // namespace
