/*
 * Normalises the values in place, first by the band levels and then by quantised gains, so that
 * the residual stage works on a common scale. The gain applied is the quantised one, not the
 * measured RMS, which keeps the scaling consistent with the stored indices. Long blocks need one
 * pass per channel, while shorter blocks quantise a frame gain first and then measure each block
 * against it.
 */
#include "encoder/gains.h"

#include <cmath>

#include "dsp/companding.h"
#include "dsp/vector_math.h"

namespace {

// A block's energy guard: far below one unit squared per coefficient, it only
// keeps an all-zero block's gain finite (epsilon_g).
constexpr double kBlockEnergyGuard = 1e-6;
// The frame gain's energy floor of the medium and short design.
constexpr double kFrameEnergyFloor = 0.1;
// Sizes the blockRms scratch array, so the configured blocks per channel must not exceed it.
constexpr int32_t kMaxBlocksPerChannel = 16;

// Levels must be nonzero, since the quotients feed the energy sums directly.
void DivideByLevels(int32_t n, float *values, const float *levels) {
    for (int32_t k = 0; k < n; ++k) values[k] /= levels[k];
}

}  // namespace

void QuantiseGains(ScratchArena *arena, const float *levels, float *values, int32_t blockKind, int32_t *gainIndices,
                   float *gains, const EncoderState *state) {
    const VariantConfig &c = state->config;
    const int32_t L = c.longBlockLength;
    // This branch returns before any scratch is pushed, so it has nothing to pop.
    if (blockKind == 0) {
        // Both channels' energies side by side: each is one chain of additions in
        // increasing k, as DotProduct forms it, which alone waits on every addition.
        double energy[2] = {0.0, 0.0};
        for (int32_t ch = 0; ch < c.channelCount; ++ch) DivideByLevels(L, values + ch * L, levels + ch * L);
        if (c.channelCount == 2) {
            const float *first = values, *second = values + L;
            double e0 = 0.0, e1 = 0.0;
            for (int32_t k = 0; k < L; ++k) {
                e0 += double(first[k]) * first[k];
                e1 += double(second[k]) * second[k];
            }
            energy[0] = e0;
            energy[1] = e1;
        } else {
            // The bound of 2 matches the size of energy.
            for (int32_t ch = 0; ch < c.channelCount && ch < 2; ++ch)
                energy[ch] = DotProduct(L, values + ch * L, values + ch * L);
        }
        for (int32_t ch = 0; ch < c.channelCount; ++ch) {
            float *v = values + ch * L;
            const float rms = static_cast<float>(std::sqrt(energy[ch] / L));
            float reciprocal;
            QuantiseCompanded(rms, &gainIndices[ch], &gains[ch], &reciprocal, c.globalGainPeak, c.globalGainMu,
                              c.globalGainStep);
            for (int32_t k = 0; k < L; ++k) v[k] *= reciprocal;
        }
        return;
    }
    if (blockKind != 1 && blockKind != 2) return;
    const bool medium = blockKind == 1;
    const int32_t a = medium ? c.mediumBlockLength : c.shortBlockLength;
    const int32_t n = medium ? c.mediumBlocksPerChannel : c.shortBlocksPerChannel;
    float *blockRms = PushScratchArray<float>(arena, kMaxBlocksPerChannel);
    for (int32_t ch = 0; ch < c.channelCount; ++ch) {
        float *channel = values + ch * L;
        DivideByLevels(L, channel, levels + ch * L);
        // The floor enters once per channel, not per block: with n = 8 silent blocks the mean is
        // about 0.1 / 8 = 0.0125, an RMS near 0.112.
        double sum = kFrameEnergyFloor;
        for (int32_t j = 0; j < n; ++j) {
            const float *block = channel + j * a;
            const double e = (DotProduct(a, block, block) + kBlockEnergyGuard) / a;
            blockRms[j] = static_cast<float>(std::sqrt(e));
            sum += e;
        }
        // Each channel takes n + 1 consecutive slots, frame gain first: with n = 8, channel 1
        // starts at 9 and its blocks fill 10 to 17.
        const int32_t group = ch * (n + 1);
        float frameReciprocal;
        QuantiseCompanded(static_cast<float>(std::sqrt(sum / n)), &gainIndices[group], &gains[group],
                          &frameReciprocal, c.globalGainPeak, c.globalGainMu, c.globalGainStep);
        for (int32_t j = 0; j < n; ++j) {
            float blockReciprocal;
            // Dividing by the quantised frame gain lets the block gain absorb that gain's
            // rounding. If an RMS of 2.8 were quantised to 3, a block RMS of 6 would be coded as
            // 2, not 2.14.
            QuantiseCompanded(blockRms[j] * frameReciprocal, &gainIndices[group + 1 + j], &gains[group + 1 + j],
                              &blockReciprocal, c.blockGainPeak, c.globalGainMu, c.blockGainStep);
            const float scale = frameReciprocal * blockReciprocal;
            float *block = channel + j * a;
            for (int32_t k = 0; k < a; ++k) block[k] *= scale;
        }
    }
    PopScratchArray<float>(arena, kMaxBlocksPerChannel);
}
