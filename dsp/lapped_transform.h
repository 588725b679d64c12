// Window slopes, the nine window shapes, and the MDCT pair of long, medium
// and short blocks.
#ifndef QAR_DSP_LAPPED_TRANSFORM_H
#define QAR_DSP_LAPPED_TRANSFORM_H

#include <cstdint>

#include "api/scratch_arena.h"

// Slope tables of one instance (encoder and decoder build the same).
struct BlockWindows {
    float longWindow[2048];    // L entries sin(pi (j + 1/2) / (2L))
    float shortWindow[512];    // S entries sin(pi (j + 1/2) / (2T)), T = S / 2 (first T read)
    float mediumWindow[1024];  // M entries sin(pi (j + 1/2) / (2M))
    int32_t longLength, mediumLength, shortLength;
};
void BuildBlockWindows(BlockWindows *windows, int32_t longLength, int32_t mediumLength, int32_t shortLength);

// Geometry of a window shape (FrameType 0..8; above 8 reads as 0).
struct WindowShape {
    int32_t blockLength;       // a
    int32_t risingLength;      // b
    int32_t fallingLength;     // c
    const float *rising;       // read forwards
    const float *falling;      // read backwards
};
WindowShape ShapeOfFrameType(int32_t frameType, const BlockWindows *windows);

// Builds 2a windowed samples from two halves of a samples each.
void ApplyBlockWindow(const float *firstHalf, const float *secondHalf, float *out, int32_t windowShape,
                      const BlockWindows *windows);

// Twiddles of the three block lengths (18432 floats, groups of 6144 for long,
// medium, short), and the lengths they were built for.
struct TransformSet {
    float *tables;
    int32_t length[3];      // indexed by BlockKind: long, medium, short
    int32_t log2Length[3];
    int32_t fftFlags;       // added to the flags of every FFT the set runs (0, or FftWideKernels)
};
constexpr int32_t kTransformTableFloats = 18432;
// Allocates and fills out->tables; 0 on success, 1 when the allocation fails.
int BuildTransformTables(TransformSet *out, int32_t longLength, int32_t longLog2, int32_t mediumLength,
                         int32_t mediumLog2, int32_t shortLength, int32_t shortLog2);
void ReleaseTransformTables(TransformSet *set);

// Orthonormal MDCT of 2a windowed samples into a coefficients; blockKind
// selects a (other values read as long). 8200 bytes of scratch.
void ForwardMdct(ScratchArena *arena, const float *block, float *out, int32_t blockKind, const TransformSet *set);
// The same transform without the vector paths (what a build without SSE2 runs).
void ForwardMdctPlain(ScratchArena *arena, const float *block, float *out, int32_t blockKind,
                      const TransformSet *set);

// Its transpose: a coefficients into 2a samples, using every step-th entry of
// a frequency cosine table built for the long length L = a * step (entry i =
// cos(i pi / (4L))). Forward then inverse with overlap-add reconstructs exactly.
void InverseMdct(ScratchArena *arena, const float *coefficients, float *out, int32_t a, int32_t log2a, int32_t step,
                 const float *frequencyCosineTable);
// The same transform without the vector paths.
void InverseMdctPlain(ScratchArena *arena, const float *coefficients, float *out, int32_t a, int32_t log2a,
                      int32_t step, const float *frequencyCosineTable);

// Fills entries 0 .. 2L - 1 of cos(i pi / (4L)).
void BuildFrequencyCosineTable(float *table, int32_t longLength);

#endif
