// Predictive split vector quantiser of line spectral frequencies, and the
// reconstruction from its indices that encoder and decoder share.
#ifndef QAR_ENCODER_LSF_QUANTISER_H
#define QAR_ENCODER_LSF_QUANTISER_H

#include <cstdint>

#include "api/scratch_arena.h"
#include "api/variant_config.h"

// Copies the first-stage, second-stage and predictor rows of lsfSource into a
// codebook of 80 rows of 20 floats and a predictor of 2 rows of 20 (both
// zero-filled by the caller). 6400 bytes of scratch.
void BuildLsfQuantiserTables(ScratchArena *arena, const float *lsfSource, const VariantConfig *config,
                             float *codebook, float *predictor);

// Rebuilds a channel's quantised frequencies from its index record (word 0 set,
// word 1 first-stage row, words 2.. split rows):
//   x[j] = first-stage row + the split's second-stage row; edge rule on x[0], x[p-1];
//   spacing with gap 0.0001 on x; q[j+1] = normaliser[j] * x[j] + predicted[j];
//   edge rule on q[1], q[p]; spacing with the two final gaps; ascending sort.
// memoryOut receives x (p values: the channel's next predictor memory); q is 1-based.
void ReconstructQuantisedLsf(const float *codebook, const VariantConfig *config, const int32_t *indexRecord,
                             const float *normaliser, const float *predicted, float *memoryOut, float *q);

struct EncoderState;

// Moves a first value below -10 and a last value above 10 back towards them (both sides).
void ApplyLsfEdgeRule(float *first, float *last);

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
