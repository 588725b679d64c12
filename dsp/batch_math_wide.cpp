#include "dsp/batch_math_wide.h"

#if defined(QAR_WIDE_KERNELS)

#include <immintrin.h>

#include "dsp/batch_math.h"

// Kept apart from the 128-bit source (no shared inline code: an AVX2 copy of
// a shared inline function could be the one the linker keeps for everyone).
// The order of the operations is that of batch_math.cpp.

namespace {

// Exponent and mantissa come straight from the bits, which is why inputs must be positive and
// normal. For x = 8 the field is 130, so e = 4 and m = 0.5; m is low, so e becomes 3, t becomes 0
// and the result is 3 ln 2.
inline __m256 LogOfEight(__m256 x) {
    const __m256i bits = _mm256_castps_si256(x);
    __m256i e = _mm256_sub_epi32(_mm256_srli_epi32(bits, 23), _mm256_set1_epi32(126));
    const __m256 m = _mm256_castsi256_ps(
        _mm256_or_si256(_mm256_and_si256(bits, _mm256_set1_epi32(0x007FFFFF)), _mm256_set1_epi32(0x3F000000)));
    const __m256 low = _mm256_cmp_ps(m, _mm256_set1_ps(kBatchHalfSqrt2), _CMP_LT_OS);
    // The compare mask is all ones where true, which as an integer is -1.
    e = _mm256_add_epi32(e, _mm256_castps_si256(low));
    const __m256 t = _mm256_sub_ps(_mm256_add_ps(m, _mm256_and_ps(low, m)), _mm256_set1_ps(1.0f));
    const __m256 z = _mm256_mul_ps(t, t);
    __m256 y = _mm256_set1_ps(kBatchLogPoly[0]);
    // Multiply and add stay separate: a fused form would round once instead of twice and could
    // change the last bit.
    for (int j = 1; j < 9; ++j) y = _mm256_add_ps(_mm256_mul_ps(y, t), _mm256_set1_ps(kBatchLogPoly[j]));
    y = _mm256_mul_ps(_mm256_mul_ps(y, t), z);
    const __m256 fe = _mm256_cvtepi32_ps(e);
    y = _mm256_add_ps(y, _mm256_mul_ps(_mm256_set1_ps(kBatchLn2Low), fe));
    y = _mm256_sub_ps(y, _mm256_mul_ps(_mm256_set1_ps(0.5f), z));
    return _mm256_add_ps(_mm256_add_ps(t, y), _mm256_mul_ps(_mm256_set1_ps(kBatchLn2High), fe));
}

inline __m256 ExpOfEight(__m256 x) {
    x = _mm256_min_ps(_mm256_max_ps(x, _mm256_set1_ps(kBatchExpLowest)), _mm256_set1_ps(kBatchExpHighest));
    const __m256 shifted = _mm256_add_ps(_mm256_mul_ps(x, _mm256_set1_ps(kBatchLog2e)), _mm256_set1_ps(0.5f));
    __m256i k = _mm256_cvttps_epi32(shifted);
    // Truncation rounds negatives up: x = -1 gives shifted = -0.94 and k = 0, which this mask
    // corrects to -1.
    const __m256 over = _mm256_cmp_ps(_mm256_cvtepi32_ps(k), shifted, _CMP_GT_OS);
    k = _mm256_add_epi32(k, _mm256_castps_si256(over));
    const __m256 fk = _mm256_cvtepi32_ps(k);
    __m256 r = _mm256_sub_ps(x, _mm256_mul_ps(fk, _mm256_set1_ps(kBatchLn2High)));
    r = _mm256_sub_ps(r, _mm256_mul_ps(fk, _mm256_set1_ps(kBatchLn2Low)));
    const __m256 z = _mm256_mul_ps(r, r);
    __m256 y = _mm256_set1_ps(kBatchExpPoly[0]);
    for (int j = 1; j < 6; ++j) y = _mm256_add_ps(_mm256_mul_ps(y, r), _mm256_set1_ps(kBatchExpPoly[j]));
    y = _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(y, z), r), _mm256_set1_ps(1.0f));
    // The limits on x keep k within -126 to 127, so the biased exponent stays within 1 to 254,
    // neither zero nor infinity.
    const __m256 scale = _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_add_epi32(k, _mm256_set1_epi32(127)), 23));
    return _mm256_mul_ps(y, scale);
}

// Whole groups of eight, four at a time while they last (the polynomials are
// chains of some 60 cycles: two side by side left the units idle half of the
// time), then two, then one; returns the first element left.
template <__m256 (*Kernel)(__m256)>
int32_t RunWide(int32_t n, const float *in, float *out) {
    int32_t i = 0;
    for (; i + 32 <= n; i += 32) {
        const __m256 a = Kernel(_mm256_loadu_ps(in + i)), b = Kernel(_mm256_loadu_ps(in + i + 8));
        const __m256 c = Kernel(_mm256_loadu_ps(in + i + 16)), d = Kernel(_mm256_loadu_ps(in + i + 24));
        _mm256_storeu_ps(out + i, a);
        _mm256_storeu_ps(out + i + 8, b);
        _mm256_storeu_ps(out + i + 16, c);
        _mm256_storeu_ps(out + i + 24, d);
    }
    for (; i + 16 <= n; i += 16) {
        const __m256 a = Kernel(_mm256_loadu_ps(in + i)), b = Kernel(_mm256_loadu_ps(in + i + 8));
        _mm256_storeu_ps(out + i, a);
        _mm256_storeu_ps(out + i + 8, b);
    }
    for (; i + 8 <= n; i += 8) _mm256_storeu_ps(out + i, Kernel(_mm256_loadu_ps(in + i)));
    return i;
}

}  // namespace

int32_t LogOfEachWideRun(int32_t n, const float *in, float *out) { return RunWide<LogOfEight>(n, in, out); }

int32_t ExpOfEachWideRun(int32_t n, const float *in, float *out) { return RunWide<ExpOfEight>(n, in, out); }

#endif
