// Predictive split vector quantiser of line spectral frequencies (the
// reconstruction from its indices, which the decoder shares, is
// dsp/lsf_reconstruction.h).
#ifndef QAR_ENCODER_LSF_QUANTISER_H
#define QAR_ENCODER_LSF_QUANTISER_H

#include <cstdint>

#include "api/scratch_arena.h"
#include "api/variant_config.h"
#include "dsp/lsf_reconstruction.h"

struct EncoderState;

// Encoder side: quantises one channel's frequencies (lsf[1..p]) into q[1..p],
// writing its index record and replacing its predictor memory (p floats).
void QuantiseChannelLsf(ScratchArena *arena, int32_t channel, const float *lsf, float *q, int32_t *indexRecord,
                        float *memory, EncoderState *state);
// Spacing weights w[1..p] of frequencies l[1..p].
void ComputeLsfWeights(const float *lsf, float *weights, int32_t p);
// Sum over j < n of (x[j] - y[j])^2 w[j + 1], in float.
float WeightedLsfDistance(int32_t n, const float *x, const float *y, const float *weights);
// Candidate search over every predictor set: targets, normalisers and predicted
// terms are S rows of 20; input and weights 1-based. Writes the index record, the
// winner's memory (p floats) and its reconstruction q[1..p].
void SearchLsfCodebooks(ScratchArena *arena, const float *input, const float *targets, const float *weights,
                        float *q, const float *codebook, const float *normalisers, const float *predicted,
                        float *memoryOut, int32_t *indexRecord, const VariantConfig *config);
// The same search without the four-rows-a-vector paths (what a build without
// SSE2 runs), for checking that they choose the same rows.
void SearchLsfCodebooksPlain(ScratchArena *arena, const float *input, const float *targets, const float *weights,
                             float *q, const float *codebook, const float *normalisers, const float *predicted,
                             float *memoryOut, int32_t *indexRecord, const VariantConfig *config);

#endif
