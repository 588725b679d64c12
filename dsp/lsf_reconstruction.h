// Line spectral frequencies from the indices of the predictive split vector
// quantiser: the tables both sides build from a set's envelope source, and the
// reconstruction the encoder applies to its own choice and the decoder to the
// indices it reads. One definition for both.
#ifndef QAR_DSP_LSF_RECONSTRUCTION_H
#define QAR_DSP_LSF_RECONSTRUCTION_H

#include <cstdint>

#include "api/scratch_arena.h"
#include "api/variant_config.h"

constexpr int32_t kLsfRowFloats = 20;     // every codebook and predictor row starts at a multiple of 20
constexpr int32_t kLsfCodebookRows = 80;  // first-stage rows, then second-stage rows

inline const float *LsfRow(const float *codebook, int32_t r) { return codebook + kLsfRowFloats * r; }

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

// Moves a first value below -10 and a last value above 10 back towards them (both sides).
void ApplyLsfEdgeRule(float *first, float *last);
// Keeps the count values from `first` at least `gap` apart.
void SpaceLsfValues(float *first, int32_t count, float gap);
// q[1..p] from x: q = n x + predicted, edge rule, two spacing passes, ascending sort.
void FinishLsfReconstruction(const float *x, const float *normaliser, const float *predicted, int32_t p,
                             float gapFirst, float gapSecond, float *q);

#endif
