// Split vector quantisation kernels (interleaved subvectors), the shared
// conjugate reconstruction, and keep-the-largest selection.
#ifndef QAR_DSP_VQ_KERNELS_H
#define QAR_DSP_VQ_KERNELS_H

#include <cstdint>

#include "api/scratch_arena.h"

void GatherSubvectorSqrt(const float *values, float *target, const float *weightsIn, float *weightsOut, int32_t i,
                         int32_t d, int32_t nv);
void GatherSubvectorPow(const float *values, float *target, const float *weightsIn, float *weightsOut, int32_t i,
                        int32_t d, int32_t nv);
// Weighted nearest codeword (first of equals); 256 bytes of scratch.
void SearchCodebook(ScratchArena *arena, const float *target, const float *weights, int32_t *indexOut,
                    float *distanceOut, int32_t K, int32_t d, const float *codebook);
void DecodeSubvectors(const int32_t *indices, float *vector, int32_t nv, int32_t d, const float *codebook);
// Keeps at most `keep` (>= 1) non-zero values among n (<= 2048); element 1 is always kept. 40960 bytes of scratch.
void KeepLargest(ScratchArena *arena, float *block, int32_t keep, int32_t n);

// (1/2 - betaA) rowA[k] + (1/2 - betaB) rowB[k], beta the index's bit of value 64.
inline float ConjugateValue(const float *rowA, const float *rowB, int32_t indexA, int32_t indexB, int32_t k) {
    const float signA = (indexA & 64) ? -0.5f : 0.5f;
    const float signB = (indexB & 64) ? -0.5f : 0.5f;
    return signA * rowA[k] + signB * rowB[k];
}

#endif
