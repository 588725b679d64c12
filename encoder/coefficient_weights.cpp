#include "encoder/coefficient_weights.h"

#include <cmath>

#include "dsp/batch_math.h"
#include "encoder/masked_weights.h"

namespace {

// Ratio regulariser, in squared units of the flattened spectrum: coefficients
// at or below one unit keep their weight whatever the periodic part does; with
// t_r = 0 below it has no effect (d_r).
constexpr float kRatioRegulariser = 1.0f;
// No coefficient has its weight lowered (every ratio is above 0): the residual
// search must still code what the periodic part reproduced, and every lowering
// measured worse (mean NMR over the validation files 2.459 dB at 1, 2.447 at
// 0.5, 2.345 at 0.1, 2.044 at 0; d_r up to 1e9 at t_r = 1 tends to the same;
// on the training files at 16 kHz and 44.1 kHz mono and stereo, t_r = 0.5 or
// 1 against 0: NMR +0.5 dB, PEAQ -0.16, PESQ -0.18) (t_r).
constexpr float kRatioLimit = 0.0f;
// Gain offset: one unit of absolute rms at the residual scale, so a silent
// channel's weights stay above zero (K_G).
constexpr float kGainOffset = 1.0f / 1024.0f;
constexpr float kPowerFloor = 1e-30f;
// Coefficients whose powers are taken together (a stack buffer's worth).
constexpr int32_t kPowerRun = 256;

inline float PowerOf(float x, float exponent) { return std::exp(exponent * std::log(x > kPowerFloor ? x : kPowerFloor)); }

}  // namespace

float PeriodicRatio(float flattened, float periodic, float limit) {
    const float e = flattened - periodic;
    const float r = (kRatioRegulariser + e * e) / (kRatioRegulariser + flattened * flattened);
    return r > limit ? 1.0f : r;
}

void LongWeightExponents(int32_t tonalFlag, float *alpha, float *beta, float levelScale) {
    *alpha = tonalFlag ? 0.6f : 0.5f;
    *beta = (tonalFlag ? 0.72f : 0.6f) * levelScale;
}

void ShapeLongLogWeights(float *weights, const float *levels, int32_t tonalFlag, float logGain, int32_t count,
                         int32_t wideKernels, float levelScale) {
    float alpha, beta;
    LongWeightExponents(tonalFlag, &alpha, &beta, levelScale);
    // Both logarithms floored, so never of a zero of either sign, nor a NaN.
    float logLevels[kPowerRun];
    for (int32_t start = 0; start < count; start += kPowerRun) {
        const int32_t n = count - start < kPowerRun ? count - start : kPowerRun;
        float *w = weights + start;
        const float *l = levels + start;
        for (int32_t k = 0; k < n; ++k) {
            w[k] = w[k] > kPowerFloor ? w[k] : kPowerFloor;
            logLevels[k] = l[k] > kPowerFloor ? l[k] : kPowerFloor;
        }
        LogOfEach(n, w, w, wideKernels);
        LogOfEach(n, logLevels, logLevels, wideKernels);
        for (int32_t k = 0; k < n; ++k) w[k] = alpha * w[k] + beta * logLevels[k] + logGain;
    }
}

void ShapeLongWeights(float *weights, const float *levels, int32_t tonalFlag, int32_t count, int32_t wideKernels,
                      float levelScale) {
    // weights^alpha * levels^beta as one exponential of the two logarithms, a
    // run of coefficients at a time (the run the logarithms are taken over).
    for (int32_t start = 0; start < count; start += kPowerRun) {
        const int32_t n = count - start < kPowerRun ? count - start : kPowerRun;
        ShapeLongLogWeights(weights + start, levels + start, tonalFlag, 0.0f, n, wideKernels, levelScale);
        ExpOfEach(n, weights + start, weights + start, wideKernels);
    }
}

void ComputeBlockWeights(const float *levels, float *gains, float *weights, int32_t channels, int32_t blockLength,
                         int32_t blocks, float gainExponent, float weightExponent, int32_t wideKernels) {
    for (int32_t c = 0; c < channels; ++c) {
        const float frameGain = gains[c * (blocks + 1)];
        for (int32_t j = 0; j < blocks; ++j) {
            const float blockFactor = frameGain * PowerOf(gains[c * (blocks + 1) + 1 + j], gainExponent);
            const int32_t o = (c * blocks + j) * blockLength;
            for (int32_t start = o; start < o + blockLength; start += kPowerRun) {
                const int32_t n = o + blockLength - start < kPowerRun ? o + blockLength - start : kPowerRun;
                float *w = weights + start;
                for (int32_t k = 0; k < n; ++k) {
                    const float x = w[k] * levels[start + k];
                    w[k] = x > kPowerFloor ? x : kPowerFloor;
                }
                LogOfEach(n, w, w, wideKernels);
                for (int32_t k = 0; k < n; ++k) w[k] = weightExponent * w[k];
                ExpOfEach(n, w, w, wideKernels);
                for (int32_t k = 0; k < n; ++k) w[k] = w[k] * blockFactor;
            }
        }
    }
    // In place, front to back: each write lands at or before what is still to be read.
    for (int32_t c = 0; c < channels; ++c) {
        const float frameGain = gains[c * (blocks + 1)];
        for (int32_t j = 0; j < blocks; ++j) gains[c * blocks + j] = gains[c * (blocks + 1) + 1 + j] * frameGain;
    }
}

float ComputeCoefficientWeights(ScratchArena *arena, float *weights, const float *levels, float *gains,
                                int32_t blockKind, const float *spectrum, const float *periodic,
                                const int32_t *flags, const EncoderState *state) {
    const VariantConfig &c = state->config;
    const int32_t tonal = flags[0];
    if (blockKind == 0) {
        const int32_t L = c.longBlockLength, total = L * c.channelCount;
        // The periodic component models the flattened spectrum (spectrum x ENV), so
        // its help is measured there.
        const float *envelope = state->workArea + kWorkEnvelope;
        float *ratio = PushScratchArray<float>(arena, 4096);
        for (int32_t k = 0; k < total; ++k) ratio[k] = PeriodicRatio(spectrum[k] * envelope[k], periodic[k], kRatioLimit);
        if (TunedProfile(state)) {
            const float demand = ComputeMaskedLongWeights(arena, weights, levels, gains, spectrum, ratio, tonal, state);
            PopScratchArray<float>(arena, 4096);
            return demand;
        }
        for (int32_t ch = 0; ch < c.channelCount; ++ch) {
            float *w = weights + ch * L;
            ShapeLongWeights(w, levels + ch * L, tonal, L, state->wideKernels);
            const float gain = kGainOffset + gains[ch];
            for (int32_t k = 0; k < L; ++k) w[k] *= gain * ratio[ch * L + k];
        }
        PopScratchArray<float>(arena, 4096);
    } else if (blockKind == 1 || blockKind == 2) {
        const bool isShort = blockKind == 2;
        const float gainExponent = isShort && tonal ? 0.35f : 0.5f;
        const float weightExponent = isShort && tonal ? 0.72f : 0.6f;
        if (TunedProfile(state)) {
            return ComputeMaskedBlockWeights(arena, weights, levels, gains, blockKind, spectrum, gainExponent,
                                             weightExponent, state);
        } else {
            ComputeBlockWeights(levels, gains, weights, c.channelCount,
                                isShort ? c.shortBlockLength : c.mediumBlockLength,
                                isShort ? c.shortBlocksPerChannel : c.mediumBlocksPerChannel, gainExponent,
                                weightExponent, state->wideKernels);
        }
    }
    return 0.0f;
}
