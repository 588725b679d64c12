// Gains: one per channel for long blocks; for medium and short blocks a frame
// gain per channel and a gain per block relative to it, each on a mu-law
// companded scale. The values left for the residual stage arrive normalised
// to the residual scale.
#ifndef QAR_ENCODER_GAINS_H
#define QAR_ENCODER_GAINS_H

#include <cstdint>

#include "api/scratch_arena.h"
#include "encoder/encoder_state.h"

// W4 is divided by the levels W0 and by the quantised gains; W2 receives the
// dequantised gains and gainIndices (record word 684) their indices, long
// blocks one per channel, medium and short blocks n + 1 per channel. 64 bytes
// of scratch.
void QuantiseGains(ScratchArena *arena, const float *levels, float *values, int32_t blockKind, int32_t *gainIndices,
                   float *gains, const EncoderState *state);

#endif
