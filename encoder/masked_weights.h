// The tuned encoder's coefficient weights: each coefficient's error counts by
// how far the coefficient stands above the noise it may carry unheard, so the
// residual search puts its noise where the masking model allows it. Stereo
// weighs mid and side by the thresholds of left and right.
#ifndef QAR_ENCODER_MASKED_WEIGHTS_H
#define QAR_ENCODER_MASKED_WEIGHTS_H

#include <cstdint>

#include "api/scratch_arena.h"
#include "encoder/encoder_state.h"

// Long blocks: weights (W3 in: K_w / envelope) become the masked weights times
// ratio (the periodic component's help, one value per coefficient). Gains: W2.
// Both return the frame's demand: its perceptual entropy over the residual bits.
float ComputeMaskedLongWeights(ScratchArena *arena, float *weights, const float *levels, const float *gains,
                               const float *spectrum, const float *ratio, int32_t tonalFlag,
                               const EncoderState *state);

// Medium and short blocks: the masked weights of every block, then W2 rewritten
// as absolute block gains as for the reference weights.
float ComputeMaskedBlockWeights(ScratchArena *arena, float *weights, const float *levels, float *gains,
                                int32_t blockKind, const float *spectrum, float gainExponent, float weightExponent,
                                const EncoderState *state);

#endif
