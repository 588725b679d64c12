// The 256-bit (AVX2) runs of the array logarithms and exponentials: eight
// elements a vector where the 128-bit forms take four, each lane through the
// same operations, so the results are the same bits. A source of its own,
// compiled for AVX2 on x86-64 builds only (QAR_WIDE_KERNELS); each returns
// the first element it left to the 128-bit form.
#ifndef QAR_DSP_BATCH_MATH_WIDE_H
#define QAR_DSP_BATCH_MATH_WIDE_H

#include <cstdint>

#if defined(QAR_WIDE_KERNELS)
int32_t LogOfEachWideRun(int32_t n, const float *in, float *out);
int32_t ExpOfEachWideRun(int32_t n, const float *in, float *out);
#endif

#endif
