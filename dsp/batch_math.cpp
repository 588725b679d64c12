#include "dsp/batch_math.h"

#include <cstring>

#include "dsp/batch_math_wide.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// The packed and the plain forms take the same operations in the same order,
// and a packed build runs the last few elements through the packed form too.

namespace {

#if defined(__SSE2__)

inline __m128 LogOfFour(__m128 x) {
    const __m128i bits = _mm_castps_si128(x);
    // x = m * 2^e with m in [1/2, 1), then moved to [sqrt(1/2), sqrt(2)).
    __m128i e = _mm_sub_epi32(_mm_srli_epi32(bits, 23), _mm_set1_epi32(126));
    const __m128 m = _mm_castsi128_ps(
        _mm_or_si128(_mm_and_si128(bits, _mm_set1_epi32(0x007FFFFF)), _mm_set1_epi32(0x3F000000)));
    const __m128 low = _mm_cmplt_ps(m, _mm_set1_ps(kBatchHalfSqrt2));
    e = _mm_add_epi32(e, _mm_castps_si128(low));  // minus one where low
    const __m128 one = _mm_set1_ps(1.0f);
    // Exact either way: (m + m) - 1 where low, m - 1 elsewhere.
    const __m128 t = _mm_sub_ps(_mm_add_ps(m, _mm_and_ps(low, m)), one);
    const __m128 z = _mm_mul_ps(t, t);
    __m128 y = _mm_set1_ps(kBatchLogPoly[0]);
    for (int j = 1; j < 9; ++j) y = _mm_add_ps(_mm_mul_ps(y, t), _mm_set1_ps(kBatchLogPoly[j]));
    y = _mm_mul_ps(_mm_mul_ps(y, t), z);
    const __m128 fe = _mm_cvtepi32_ps(e);
    y = _mm_add_ps(y, _mm_mul_ps(_mm_set1_ps(kBatchLn2Low), fe));
    y = _mm_sub_ps(y, _mm_mul_ps(_mm_set1_ps(0.5f), z));
    return _mm_add_ps(_mm_add_ps(t, y), _mm_mul_ps(_mm_set1_ps(kBatchLn2High), fe));
}

inline __m128 ExpOfFour(__m128 x) {
    x = _mm_min_ps(_mm_max_ps(x, _mm_set1_ps(kBatchExpLowest)), _mm_set1_ps(kBatchExpHighest));
    // k = floor(x log2 e + 1/2): truncation, less one where that rounded up.
    const __m128 shifted = _mm_add_ps(_mm_mul_ps(x, _mm_set1_ps(kBatchLog2e)), _mm_set1_ps(0.5f));
    __m128i k = _mm_cvttps_epi32(shifted);
    const __m128 over = _mm_cmpgt_ps(_mm_cvtepi32_ps(k), shifted);
    k = _mm_add_epi32(k, _mm_castps_si128(over));
    const __m128 fk = _mm_cvtepi32_ps(k);
    __m128 r = _mm_sub_ps(x, _mm_mul_ps(fk, _mm_set1_ps(kBatchLn2High)));
    r = _mm_sub_ps(r, _mm_mul_ps(fk, _mm_set1_ps(kBatchLn2Low)));
    const __m128 z = _mm_mul_ps(r, r);
    __m128 y = _mm_set1_ps(kBatchExpPoly[0]);
    for (int j = 1; j < 6; ++j) y = _mm_add_ps(_mm_mul_ps(y, r), _mm_set1_ps(kBatchExpPoly[j]));
    y = _mm_add_ps(_mm_add_ps(_mm_mul_ps(y, z), r), _mm_set1_ps(1.0f));
    const __m128 scale = _mm_castsi128_ps(_mm_slli_epi32(_mm_add_epi32(k, _mm_set1_epi32(127)), 23));
    return _mm_mul_ps(y, scale);
}

// Whole groups of four, then the rest padded with `pad` through the same form.
template <__m128 (*Kernel)(__m128)>
void RunPacked(int32_t n, const float *in, float *out, float pad) {
    int32_t i = 0;
    // Four groups an iteration: the polynomials are long dependency chains,
    // and several side by side keep the arithmetic units busy.
    for (; i + 16 <= n; i += 16) {
        const __m128 a = Kernel(_mm_loadu_ps(in + i)), b = Kernel(_mm_loadu_ps(in + i + 4));
        const __m128 c = Kernel(_mm_loadu_ps(in + i + 8)), d = Kernel(_mm_loadu_ps(in + i + 12));
        _mm_storeu_ps(out + i, a);
        _mm_storeu_ps(out + i + 4, b);
        _mm_storeu_ps(out + i + 8, c);
        _mm_storeu_ps(out + i + 12, d);
    }
    for (; i + 4 <= n; i += 4) _mm_storeu_ps(out + i, Kernel(_mm_loadu_ps(in + i)));
    if (i == n) return;
    alignas(16) float rest[4] = {pad, pad, pad, pad};
    for (int32_t j = i; j < n; ++j) rest[j - i] = in[j];
    _mm_store_ps(rest, Kernel(_mm_load_ps(rest)));
    for (int32_t j = i; j < n; ++j) out[j] = rest[j - i];
}

#else

inline uint32_t BitsOf(float x) {
    uint32_t b;
    std::memcpy(&b, &x, sizeof b);
    return b;
}

inline float FloatOf(uint32_t b) {
    float x;
    std::memcpy(&x, &b, sizeof x);
    return x;
}

float LogOfOne(float x) {
    const uint32_t bits = BitsOf(x);
    int32_t e = static_cast<int32_t>(bits >> 23) - 126;
    const float m = FloatOf((bits & 0x007FFFFFu) | 0x3F000000u);
    const bool low = m < kBatchHalfSqrt2;
    if (low) e -= 1;
    const float t = (low ? m + m : m) - 1.0f;
    const float z = t * t;
    float y = kBatchLogPoly[0];
    for (int j = 1; j < 9; ++j) y = y * t + kBatchLogPoly[j];
    y = (y * t) * z;
    const float fe = static_cast<float>(e);
    y = y + kBatchLn2Low * fe;
    y = y - 0.5f * z;
    return (t + y) + kBatchLn2High * fe;
}

float ExpOfOne(float x) {
    x = x > kBatchExpLowest ? x : kBatchExpLowest;
    x = x < kBatchExpHighest ? x : kBatchExpHighest;
    const float shifted = x * kBatchLog2e + 0.5f;
    int32_t k = static_cast<int32_t>(shifted);
    if (static_cast<float>(k) > shifted) k -= 1;
    const float fk = static_cast<float>(k);
    float r = x - fk * kBatchLn2High;
    r = r - fk * kBatchLn2Low;
    const float z = r * r;
    float y = kBatchExpPoly[0];
    for (int j = 1; j < 6; ++j) y = y * r + kBatchExpPoly[j];
    y = (y * z + r) + 1.0f;
    return y * FloatOf(static_cast<uint32_t>(k + 127) << 23);
}

#endif

// The 256-bit run first where asked for, then the rest in four lanes (the
// tail padded with `pad`, an argument the kernel takes without trouble), or
// everything plain.
#if defined(__SSE2__)
#if !defined(QAR_WIDE_KERNELS)
// Without the 256-bit source there is no wide run to take.
int32_t LogOfEachWideRun(int32_t, const float *, float *) { return 0; }
int32_t ExpOfEachWideRun(int32_t, const float *, float *) { return 0; }
#endif

template <__m128 (*Kernel)(__m128), int32_t (*WideRun)(int32_t, const float *, float *)>
void RunEach(int32_t n, const float *in, float *out, int32_t wide, float pad) {
    const int32_t i = wide ? WideRun(n, in, out) : 0;
    RunPacked<Kernel>(n - i, in + i, out + i, pad);
}
#else
template <float (*One)(float)>
void RunEach(int32_t n, const float *in, float *out) {
    for (int32_t i = 0; i < n; ++i) out[i] = One(in[i]);
}
#endif

}  // namespace

#if defined(__SSE2__)
void LogOfEach(int32_t n, const float *in, float *out, int32_t wide) {
    RunEach<LogOfFour, LogOfEachWideRun>(n, in, out, wide, 1.0f);
}
void ExpOfEach(int32_t n, const float *in, float *out, int32_t wide) {
    RunEach<ExpOfFour, ExpOfEachWideRun>(n, in, out, wide, 0.0f);
}
#else
void LogOfEach(int32_t n, const float *in, float *out, int32_t) { RunEach<LogOfOne>(n, in, out); }
void ExpOfEach(int32_t n, const float *in, float *out, int32_t) { RunEach<ExpOfOne>(n, in, out); }
#endif
