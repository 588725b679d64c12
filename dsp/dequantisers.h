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

// Absolute value of a companded gain index (the midpoint of its cell).
inline float DequantiseGainIndex(int32_t index, float step, float range, float mu) {
    return static_cast<float>(ExpandMuLaw(static_cast<float>(step * (static_cast<float>(index) + kDequantiseMidpoint)),
                                          range, mu));
}

// Periodic gain of a channel. The lowest level switches the harmonic component
// off: a companded midpoint there would put a harmonic pattern into silence
// and into a silent side channel, which the residual would then have to cancel.
inline float DequantisePeriodicGain(int32_t index, float step, float mu, float range) {
    if (index <= 0) return 0.0f;
    float value;
    DequantiseCompanded(index, &value, step, mu, range);
    return value;
}

#endif
