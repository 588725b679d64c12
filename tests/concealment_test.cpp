// Lost frames in the middle of steady tones: the first is extrapolated from the
// spectral peaks, the next two repeat it, the fourth fades, then silence; the
// decoder picks up again without a click.
#include <gtest/gtest.h>

#include <cstdio>

#include "codec_harness.h"

namespace {

using harness::Channel;
using harness::EntryInfo;

// A steady two-channel-aware tone of whole frames.
std::vector<int16_t> SteadyTone(const EntryInfo &info, int frames, double frequency) {
    const int samples = frames * info.frameLength;
    const std::vector<float> left = harness::Tone(frequency, 8000.0, samples, info.sampleRate);
    const std::vector<float> right = harness::Tone(frequency * 1.5, 3000.0, samples, info.sampleRate);
    return harness::ToPcm(left, info.channels == 2 ? &right : nullptr);
}

std::vector<double> FrameOf(const std::vector<double> &x, int frame, int L) {
    return std::vector<double>(x.begin() + frame * L, x.begin() + (frame + 1) * L);
}

double Energy(const std::vector<double> &x) {
    double e = 0;
    for (double v : x) e += v * v;
    return e;
}

// Share of a frame's energy within `width` bins of the tone, and the bin of the peak.
void ToneShare(const std::vector<double> &frame, double frequency, double rate, double *share, int *peakBin,
               int *toneBin) {
    const int n = static_cast<int>(frame.size());
    const std::vector<double> p = harness::PowerSpectrum(frame, 0, n);
    *toneBin = static_cast<int>(std::lround(frequency * n / rate));
    *peakBin = static_cast<int>(std::max_element(p.begin(), p.end()) - p.begin());
    double near = 0, all = 0;
    for (int k = 0; k < static_cast<int>(p.size()); ++k) {
        all += p[k];
        if (std::abs(k - *toneBin) <= 4) near += p[k];
    }
    *share = near / all;
}

const int kEntries[] = {0, 2, 3, 5, 7, 10, 14};

TEST(Concealment, OneMissingFrameKeepsTheTonesPeakWithoutNoise) {
    std::printf("entry  level dB  tone share  (reference share)\n");
    for (int entry : kEntries) {
        SCOPED_TRACE(entry);
        const EntryInfo info = harness::DescribeEntry(entry);
        const int L = info.frameLength, lost = 20;
        const double frequency = 700.0;
        const std::vector<int16_t> pcm = SteadyTone(info, 40, frequency);
        bool ok = false;
        const std::vector<double> reference = Channel(harness::CodeSignal(entry, pcm, 0, {}, &ok), info.channels, 0);
        ASSERT_TRUE(ok);
        const std::vector<double> concealed =
            Channel(harness::CodeSignal(entry, pcm, 0, {lost}, &ok), info.channels, 0);
        ASSERT_TRUE(ok);
        const std::vector<double> frame = FrameOf(concealed, lost, L);
        double share, referenceShare;
        int peak, tone;
        ToneShare(frame, frequency, info.sampleRate, &share, &peak, &tone);
        int referencePeak;
        ToneShare(FrameOf(reference, lost, L), frequency, info.sampleRate, &referenceShare, &referencePeak, &tone);
        const double level = 10 * std::log10(Energy(frame) / Energy(FrameOf(reference, lost, L)));
        std::printf("%5d  %8.2f  %10.4f  (%.4f)\n", entry, level, share, referenceShare);
        EXPECT_LE(std::abs(peak - tone), 1);
        EXPECT_GT(share, 0.97) << "energy away from the tone";
        EXPECT_LT(std::fabs(level), 3.0);
        // The frames after the loss are the tone again.
        double after;
        ToneShare(FrameOf(concealed, lost + 2, L), frequency, info.sampleRate, &after, &referencePeak, &tone);
        EXPECT_GT(after, 0.97);
    }
}

TEST(Concealment, FiveMissingFramesExtrapolateRepeatFadeAndFallSilent) {
    for (int entry : kEntries) {
        SCOPED_TRACE(entry);
        const EntryInfo info = harness::DescribeEntry(entry);
        const int L = info.frameLength, first = 16;
        const std::vector<int16_t> pcm = SteadyTone(info, 36, 500.0);
        bool ok = false;
        const std::vector<int16_t> coded =
            harness::CodeSignal(entry, pcm, 0, {first, first + 1, first + 2, first + 3, first + 4}, &ok);
        ASSERT_TRUE(ok);
        const size_t frame = static_cast<size_t>(L) * info.channels;
        auto frameSamples = [&](int f) {
            return std::vector<int16_t>(coded.begin() + f * frame, coded.begin() + (f + 1) * frame);
        };
        const std::vector<double> mono = Channel(coded, info.channels, 0);
        const double toneEnergy = Energy(FrameOf(mono, first - 1, L));
        // Extrapolation: the tone goes on.
        EXPECT_GT(Energy(FrameOf(mono, first, L)), 0.5 * toneEnergy);
        // Repetition: the same samples twice.
        EXPECT_EQ(frameSamples(first + 1), frameSamples(first + 2));
        EXPECT_GT(Energy(FrameOf(mono, first + 1, L)), 0.5 * toneEnergy);
        // Fade: the repeated frame under a falling slope, to (almost) nothing.
        const std::vector<double> repeated = FrameOf(mono, first + 2, L), fade = FrameOf(mono, first + 3, L);
        for (int k = 0; k < L; ++k) {
            const double slope = std::cos(M_PI * (k + 0.5) / (2 * L));
            ASSERT_NEAR(fade[k], repeated[k] * slope, 1.01) << k;
        }
        // Silence.
        for (int16_t v : frameSamples(first + 4)) ASSERT_EQ(v, 0);
        // And the signal is back two frames after the last loss.
        EXPECT_GT(Energy(FrameOf(mono, first + 6, L)), 0.5 * toneEnergy);
    }
}

// The largest step between neighbouring samples around the losses, against the
// largest step of the same stretch decoded without losses (a click is a jump of
// the order of the tone's amplitude, many times either).
TEST(Concealment, DecodingResumesWithoutAClick) {
    std::printf("entry  losses  largest step / without losses\n");
    for (int entry : kEntries) {
        const EntryInfo info = harness::DescribeEntry(entry);
        const int L = info.frameLength, first = 14;
        const std::vector<int16_t> pcm = SteadyTone(info, 34, 400.0);
        bool ok = false;
        const std::vector<double> reference = Channel(harness::CodeSignal(entry, pcm, 0, {}, &ok), info.channels, 0);
        ASSERT_TRUE(ok);
        for (int losses : {1, 2, 3, 4, 6}) {
            SCOPED_TRACE(std::to_string(entry) + " losses " + std::to_string(losses));
            std::vector<int> lost;
            for (int i = 0; i < losses; ++i) lost.push_back(first + i);
            const std::vector<double> out = Channel(harness::CodeSignal(entry, pcm, 0, lost, &ok), info.channels, 0);
            ASSERT_TRUE(ok);
            double largest = 0, natural = 0;
            for (int i = (first - 1) * L; i < (first + losses + 4) * L; ++i) {
                largest = std::max(largest, std::fabs(out[i] - out[i - 1]));
                natural = std::max(natural, std::fabs(reference[i] - reference[i - 1]));
            }
            std::printf("%5d  %6d  %.2f\n", entry, losses, largest / natural);
            // Measured at most 1.35; a click would be several times the tone's own step.
            EXPECT_LT(largest, 1.6 * natural);
        }
    }
}

// Losses right after the start, when nothing has been heard yet, conceal silence.
TEST(Concealment, LossBeforeAnySoundIsSilent) {
    for (int entry : {0, 12}) {
        const EntryInfo info = harness::DescribeEntry(entry);
        const std::vector<int16_t> pcm(static_cast<size_t>(8) * info.frameLength * info.channels, 0);
        bool ok = false;
        const std::vector<int16_t> out = harness::CodeSignal(entry, pcm, 0, {0, 1, 2}, &ok);
        ASSERT_TRUE(ok);
        for (int i = 0; i < 3 * info.frameLength * info.channels; ++i) ASSERT_EQ(out[i], 0) << entry << " " << i;
    }
}

}  // namespace
