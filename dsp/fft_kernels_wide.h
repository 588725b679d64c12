// The 256-bit (AVX2) runs of the FFT kernels: eight butterflies (or bins) a
// vector where the 128-bit kernels take four, one a lane, each lane going
// through exactly the scalar butterfly's operations. A source of their own,
// compiled for AVX2 on x86-64 builds only (QAR_WIDE_KERNELS); the kernels of
// fft_kernels.cpp call them when asked for their 256-bit forms and finish
// each run with their own four-lane and scalar steps.
//
// r selects the element layout as the kernels' R does: 0 reads real parts at
// even offsets (exponent -1 through the kernel's exchange), 1 at odd ones.
// Each returns the first butterfly (or bin) it left to the caller.
#ifndef QAR_DSP_FFT_KERNELS_WIDE_H
#define QAR_DSP_FFT_KERNELS_WIDE_H

#include <cstdint>

#if defined(QAR_WIDE_KERNELS)
// Split-radix butterflies j = 0, 8, ... of one block, eight at a time while
// j + 8 <= n4 (j = 0 takes the unit twiddles in lane 0).
int32_t SplitRadixRunWide(int32_t r, float *d, int32_t base, int32_t n4, int32_t twiddleStep, const float *groups);
// Radix-4 butterflies k, k + 1, ... of group g, eight at a time while k + 8 <= span
// (from k = 0 too, which takes no twiddles, as the scalar butterfly does it).
int32_t Radix4RunWide(int32_t r, float *d, int32_t g, int32_t span, int32_t k, int32_t tableStride,
                      const float *table);
// The span-4 radix-4 step on groups g, g + 16, ... below end, two groups at a time.
int32_t Radix4Span4RunWide(int32_t r, float *d, int32_t g, int32_t end, int32_t tableStride, const float *table);
// Radix-2 butterflies k, k + 1, ... of group g, eight at a time while k + 8 <= last.
int32_t Radix2RunWide(int32_t r, float *d, int32_t g, int32_t span, int32_t k, int32_t last, int32_t tableStride,
                      const float *table);
// Real split: bins k, k + 1, ... with their mirrors, eight at a time while the two runs stay apart.
int32_t SplitRealRunWide(float *data, int32_t h, int32_t k, float exponentSign, const float *splitSection);
#endif

#endif
