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

#endif
