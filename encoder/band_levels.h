// Band levels: the coarse energy of every band of every block, normalised to
// the block's mean, optionally predicted from the previous block of the same
// length, coded by split vector quantisation and reconstructed with the
// decoder's rules.
#ifndef QAR_ENCODER_BAND_LEVELS_H
#define QAR_ENCODER_BAND_LEVELS_H

#include <cstdint>

#include "api/scratch_arena.h"
#include "encoder/encoder_state.h"

// Long blocks: W4 <- W4 - W1 and W3 <- K_w / ENV; medium and short blocks:
// W3 <- K_w / ENV and W4 <- spectrum x ENV. W0 receives the level of every
// coefficient; indices from record word 620, choices from word 652.
void QuantiseBandLevels(ScratchArena *arena, const float *spectrum, const float *envelope, const float *periodic,
                        int32_t frameType, int32_t blockKind, int32_t *indices, int32_t *choices, float *weights,
                        float *values, float *levels, EncoderState *state);

void QuantiseLongBandLevels(ScratchArena *arena, const float *weights, float *levelsOut, const float *values,
                            int32_t *indices, int32_t *choice, int32_t channel, int32_t frameType,
                            float *energyMemory, float *previousLevels, const EncoderState *state);
void QuantiseBlockBandLevels(ScratchArena *arena, const float *weights, float *levelsOut, const float *values,
                             int32_t *indices, int32_t *choice, int32_t blockIndex, int32_t channel,
                             int32_t previousFrameType, float *energyMemory, float *previousLevels,
                             int32_t blockKind, const EncoderState *state);

// Low-rate design: the prediction gain, 0 or 1/2, from the fitted factor rho.
void QuantisePredictionGain(float rho, float *gainOut, int32_t *indexOut);

#endif
