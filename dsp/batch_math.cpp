#include "dsp/batch_math.h"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// The reductions are the classic single-precision ones: the logarithm splits
// x = m * 2^e with m in [sqrt(1/2), sqrt(2)) and sums a polynomial in m - 1;
// the exponential splits x = k ln 2 + r with |r| <= ln 2 / 2 and scales a
// polynomial in r by 2^k built in the exponent bits. ln 2 is split in two
// parts (0.693359375 has few bits, so k times it is exact) to keep r exact.
// The packed and the plain forms take the same operations in the same order,
// and a packed build runs the last few elements through the packed form too.

namespace {

constexpr float kLn2High = 0.693359375f;
constexpr float kLn2Low = -2.12194440e-4f;
constexpr float kHalfSqrt2 = 0.707106781186547524f;
constexpr float kLog2e = 1.44269504088896341f;
// Polynomial coefficients, highest power first.
constexpr float kLogPoly[9] = {7.0376836292e-2f,  -1.1514610310e-1f, 1.1676998740e-1f,
                               -1.2420140846e-1f, 1.4249322787e-1f,  -1.6668057665e-1f,
                               2.0000714765e-1f,  -2.4999993993e-1f, 3.3333331174e-1f};
constexpr float kExpPoly[6] = {1.9875691500e-4f, 1.3981999507e-3f, 8.3334519073e-3f,
                               4.1665795894e-2f, 1.6666665459e-1f, 5.0000001201e-1f};

#if defined(__SSE2__)

inline __m128 LogOfFour(__m128 x) {
    const __m128i bits = _mm_castps_si128(x);
    // x = m * 2^e with m in [1/2, 1), then moved to [sqrt(1/2), sqrt(2)).
    __m128i e = _mm_sub_epi32(_mm_srli_epi32(bits, 23), _mm_set1_epi32(126));
    const __m128 m = _mm_castsi128_ps(
        _mm_or_si128(_mm_and_si128(bits, _mm_set1_epi32(0x007FFFFF)), _mm_set1_epi32(0x3F000000)));
    const __m128 low = _mm_cmplt_ps(m, _mm_set1_ps(kHalfSqrt2));
    e = _mm_add_epi32(e, _mm_castps_si128(low));  // minus one where low
    const __m128 one = _mm_set1_ps(1.0f);
    // Exact either way: (m + m) - 1 where low, m - 1 elsewhere.
    const __m128 t = _mm_sub_ps(_mm_add_ps(m, _mm_and_ps(low, m)), one);
    const __m128 z = _mm_mul_ps(t, t);
    __m128 y = _mm_set1_ps(kLogPoly[0]);
    for (int j = 1; j < 9; ++j) y = _mm_add_ps(_mm_mul_ps(y, t), _mm_set1_ps(kLogPoly[j]));
    y = _mm_mul_ps(_mm_mul_ps(y, t), z);
    const __m128 fe = _mm_cvtepi32_ps(e);
    y = _mm_add_ps(y, _mm_mul_ps(_mm_set1_ps(kLn2Low), fe));
    y = _mm_sub_ps(y, _mm_mul_ps(_mm_set1_ps(0.5f), z));
    return _mm_add_ps(_mm_add_ps(t, y), _mm_mul_ps(_mm_set1_ps(kLn2High), fe));
}

inline __m128 ExpOfFour(__m128 x) {
    x = _mm_min_ps(_mm_max_ps(x, _mm_set1_ps(kBatchExpLowest)), _mm_set1_ps(kBatchExpHighest));
    // k = floor(x log2 e + 1/2): truncation, less one where that rounded up.
    const __m128 shifted = _mm_add_ps(_mm_mul_ps(x, _mm_set1_ps(kLog2e)), _mm_set1_ps(0.5f));
    __m128i k = _mm_cvttps_epi32(shifted);
    const __m128 over = _mm_cmpgt_ps(_mm_cvtepi32_ps(k), shifted);
    k = _mm_add_epi32(k, _mm_castps_si128(over));
    const __m128 fk = _mm_cvtepi32_ps(k);
    __m128 r = _mm_sub_ps(x, _mm_mul_ps(fk, _mm_set1_ps(kLn2High)));
    r = _mm_sub_ps(r, _mm_mul_ps(fk, _mm_set1_ps(kLn2Low)));
    const __m128 z = _mm_mul_ps(r, r);
    __m128 y = _mm_set1_ps(kExpPoly[0]);
    for (int j = 1; j < 6; ++j) y = _mm_add_ps(_mm_mul_ps(y, r), _mm_set1_ps(kExpPoly[j]));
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
    const bool low = m < kHalfSqrt2;
    if (low) e -= 1;
    const float t = (low ? m + m : m) - 1.0f;
    const float z = t * t;
    float y = kLogPoly[0];
    for (int j = 1; j < 9; ++j) y = y * t + kLogPoly[j];
    y = (y * t) * z;
    const float fe = static_cast<float>(e);
    y = y + kLn2Low * fe;
    y = y - 0.5f * z;
    return (t + y) + kLn2High * fe;
}

float ExpOfOne(float x) {
    x = x > kBatchExpLowest ? x : kBatchExpLowest;
    x = x < kBatchExpHighest ? x : kBatchExpHighest;
    const float shifted = x * kLog2e + 0.5f;
    int32_t k = static_cast<int32_t>(shifted);
    if (static_cast<float>(k) > shifted) k -= 1;
    const float fk = static_cast<float>(k);
    float r = x - fk * kLn2High;
    r = r - fk * kLn2Low;
    const float z = r * r;
    float y = kExpPoly[0];
    for (int j = 1; j < 6; ++j) y = y * r + kExpPoly[j];
    y = (y * z + r) + 1.0f;
    return y * FloatOf(static_cast<uint32_t>(k + 127) << 23);
}

#endif

}  // namespace

void LogOfEach(int32_t n, const float *in, float *out) {
#if defined(__SSE2__)
    RunPacked<LogOfFour>(n, in, out, 1.0f);
#else
    for (int32_t i = 0; i < n; ++i) out[i] = LogOfOne(in[i]);
#endif
}

void ExpOfEach(int32_t n, const float *in, float *out) {
#if defined(__SSE2__)
    RunPacked<ExpOfFour>(n, in, out, 0.0f);
#else
    for (int32_t i = 0; i < n; ++i) out[i] = ExpOfOne(in[i]);
#endif
}
