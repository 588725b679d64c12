// Reconstruction rules that the encoder applies to its own quantised values
// and the decoder applies to the indices it reads: one definition for both.
#ifndef QAR_DSP_DEQUANTISERS_H
#define QAR_DSP_DEQUANTISERS_H

#include <cstdint>

#include "dsp/companding.h"
#include "tables/codec_constants.h"

// Band level from its coded residual r and the previous block's residual:
// fixed-factor design (factorUsed = choice x the block kind's factor).
inline float ReconstructPredictedLevel(float residual, float previous, float factorUsed) {
    float level = kLevelOne + (kLevelOne - factorUsed) * residual + factorUsed * previous;
    return level > kLevelFloor ? level : kLevelFloor;
}
// Low-rate mono design: the prediction gain is choice x 1/2.
inline float ReconstructLowRateLevel(float residual, float previous, int32_t choice) {
    float level = kLevelOne + residual + kLevelPredictionGainStep * static_cast<float>(choice) * previous;
    return level > kLevelFloor ? level : kLevelFloor;
}

// One block's band levels from its coded residuals: each band's level is
// reconstructed against the previous block's residual (choice x factor is the
// prediction used; the low-rate design predicts with choice x 1/2), written to
// every coefficient of the band, and the residuals become the previous levels.
inline void ReconstructBandLevels(const float *residuals, float *previous, int32_t choice, float factor,
                                  bool lowRateMono, const uint16_t *bandEdges, int32_t bandCount, float *levels) {
    const float factorUsed = static_cast<float>(choice) * factor;
    int32_t start = 0;
    for (int32_t band = 0; band < bandCount; ++band) {
        const float level = lowRateMono ? ReconstructLowRateLevel(residuals[band], previous[band], choice)
                                        : ReconstructPredictedLevel(residuals[band], previous[band], factorUsed);
        const int32_t end = bandEdges[band];
        for (int32_t k = start; k < end; ++k) levels[k] = level;
        start = end;
        previous[band] = residuals[band];
    }
}

// Absolute value of a companded gain index (the midpoint of its cell, as the
// encoder's quantiser reconstructs it).
inline float DequantiseGainIndex(int32_t index, float step, float range, float mu) {
    return static_cast<float>(ExpandMuLaw(static_cast<float>(step * (static_cast<float>(index) + kCompandMidpoint)),
                                          range, mu));
}

// Periodic gain of a channel. Its cells reconstruct at their lower edge
// (K_mid2), so the lowest level is a gain of zero: no harmonic pattern in
// silence or in a silent side channel.
inline float DequantisePeriodicGain(int32_t index, float step, float mu, float range) {
    float value;
    DequantiseCompanded(index, &value, step, mu, range);
    return value;
}

#endif
