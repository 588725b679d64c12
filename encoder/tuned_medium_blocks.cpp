#include "encoder/tuned_medium_blocks.h"

#include <cmath>

#include "dsp/batch_math.h"
#include "dsp/fft.h"
#include "encoder/analysis.h"

namespace {

// How much more compact (dB) the two half-length spectra must be than the
// full-length one to take medium blocks. Validation excerpts (10 s),
// 16 kHz: mono at 0.5 dB speech PESQ 3.33 -> 3.46, music NMR 0.06 dB lower and
// ViSQOL +0.02 (at 0: speech 3.49, but the vocals with band 0.6 dB worse; at 1:
// speech 3.45); stereo at 1 dB speech 3.92 -> 3.98, music ViSQOL level (at 0.5:
// the vocals with band, mono in most frames, 0.75 dB worse, at 1 dB 0.59). A
// medium request in every frame gains speech most (3.50 / 4.01) but costs the
// tonal music 0.6 to 0.7 dB. 8 kHz with the same figures: narrow-band speech PESQ
// +0.04 / +0.09 (8 / 6 kbit/s mono), +0.10 / +0.08 (2 x 8 / 2 x 6), music NMR
// 0.02 to 0.04 dB higher (6 kbit/s 0.04 lower), ViSQOL within 0.01; 11.025 kHz
// gained nothing clear.
struct MediumRate {
    int32_t khz;
    float advantageMonoDb, advantageStereoDb;
};
constexpr MediumRate kMediumRates[] = {
    {16, 0.5f, 1.0f},
    {8, 0.5f, 1.0f},
};
// Bins further below the spectrum's mean than this (40 dB) count as that far:
// the residual codes nothing there, so their depth buys no compaction.
constexpr double kFloorShare = 1e-4;
constexpr double kSilentMean = 1e-20;  // a silent span's compaction stays finite

const MediumRate *RateOf(int32_t khz) {
    for (const MediumRate &r : kMediumRates)
        if (r.khz == khz) return &r;
    return nullptr;
}

// 10 log10 (arithmetic / geometric mean) of n powers, each first raised to at
// least the floor's share of their mean (in place).
double CompactionDb(float *powers, int32_t n, int32_t wide) {
    double sum = 0.0;
    for (int32_t k = 0; k < n; ++k) sum += powers[k];
    const double mean = sum / n + kSilentMean;
    const float floor = static_cast<float>(mean * kFloorShare);
    for (int32_t k = 0; k < n; ++k) powers[k] = powers[k] > floor ? powers[k] : floor;
    LogOfEach(n, powers, powers, wide);
    double logSum = 0.0;
    for (int32_t k = 0; k < n; ++k) logSum += powers[k];
    return 10.0 / std::log(10.0) * (std::log(mean) - logSum / n);
}

// The powers of bins 1 .. n - 1 of a real transform's interleaved output.
void BinPowersFrom(const float *bins, int32_t n, float *out) {
    for (int32_t k = 1; k < n; ++k) out[k - 1] = bins[2 * k] * bins[2 * k] + bins[2 * k + 1] * bins[2 * k + 1];
}

// The mono signal, or a stereo frame's mid.
void GatherSegment(int32_t start, int32_t count, const float *frame, float *destination, int32_t longLength,
                   int32_t channelCount) {
    if (channelCount == 2) {
        GatherMidSegment(start, count, frame, destination, longLength);
    } else {
        GatherChannelSegment(start, count, 0, frame, destination, longLength, channelCount);
    }
}

}  // namespace

int32_t MediumBlocksCompactEnough(ScratchArena *arena, const float *frame, const EncoderState *state) {
    const VariantConfig &c = state->config;
    const MediumRate *rate = RateOf(c.sampleRateKhz);
    if (!TunedProfile(state) || rate == nullptr) return 0;
    const float advantage = c.channelCount == 1 ? rate->advantageMonoDb : rate->advantageStereoDb;
    const int32_t L = c.longBlockLength, S = c.shortBlockLength;
    const float *window = state->cepstrumAnalysis->window;  // raised cosine over 2L
    const uint32_t scratch = static_cast<uint32_t>(3 * L + 2);
    float *work = PushScratchArray<float>(arena, scratch);
    float *powers = work + 2 * L + 2;
    // The 2L samples centred on the transient detector's span; channel 0 is the
    // mono signal or a stereo frame's mid.
    const int32_t start = -L / 2 + S / 2;
    const int32_t fftFlags = FftForward | (state->wideKernels ? FftWideKernels : 0);
    GatherSegment(start, 2 * L, frame, work, L, c.channelCount);
    for (int32_t i = 0; i < 2 * L; ++i) work[i] *= window[i];
    RunRealFft(work, c.longLog2 + 1, fftFlags);
    BinPowersFrom(work, L, powers);
    const double longDb = CompactionDb(powers, L - 1, state->wideKernels);
    // Both halves pooled, so a level step between them counts as compaction too.
    for (int32_t half = 0; half < 2; ++half) {
        GatherSegment(start + half * L, L, frame, work, L, c.channelCount);
        for (int32_t i = 0; i < L; ++i) work[i] *= window[2 * i];  // the same shape over L
        RunRealFft(work, c.longLog2, fftFlags);
        BinPowersFrom(work, L / 2, powers + half * (L / 2 - 1));
    }
    const double mediumDb = CompactionDb(powers, L - 2, state->wideKernels);
    PopScratchArray<float>(arena, scratch);
    return mediumDb - longDb >= advantage ? 1 : 0;
}
