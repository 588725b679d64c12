// The 16-bit correlation of the integer search path. Every form gives the
// plain element-by-element sum in 32-bit two's-complement arithmetic and reads
// no element at or beyond n: the packed loops stop at the last whole group and
// the remainder is summed element by element.
#include "encoder/processor_check.h"

#include <cstring>

#if defined(__x86_64__) || defined(_M_X64)
#include <emmintrin.h>
#define QAR_DOT16_SSE2 1
#elif defined(__i386__) || defined(_M_IX86)
#include <mmintrin.h>
#define QAR_DOT16_MMX 1
// 32-bit builds need not enable MMX as a whole: only this routine uses it, and
// it runs only where the processor check found the feature.
#if defined(__GNUC__)
#define QAR_MMX_TARGET __attribute__((target("mmx")))
#else
#define QAR_MMX_TARGET
#endif
#endif

namespace {

// Unsigned arithmetic wraps modulo 2^32 as the packed adds do.
inline uint32_t AddTail(uint32_t sum, int32_t from, int32_t n, const int16_t *a, const int16_t *b) {
    for (int32_t i = from; i < n; ++i)
        sum += static_cast<uint32_t>(static_cast<int32_t>(a[i]) * static_cast<int32_t>(b[i]));
    return sum;
}

#if defined(QAR_DOT16_MMX)
// Whole groups of four; *done receives how many elements were summed.
QAR_MMX_TARGET uint32_t PackedSumMmx(int32_t n, const int16_t *a, const int16_t *b, int32_t *done) {
    __m64 acc = _mm_setzero_si64();
    int32_t i = 0;
    for (; i + 4 <= n; i += 4) {
        __m64 va, vb;
        std::memcpy(&va, a + i, sizeof va);
        std::memcpy(&vb, b + i, sizeof vb);
        acc = _mm_add_pi32(acc, _mm_madd_pi16(va, vb));
    }
    acc = _mm_add_pi32(acc, _mm_srli_si64(acc, 32));
    const uint32_t sum = static_cast<uint32_t>(_mm_cvtsi64_si32(acc));
    // The float code that follows needs the x87 registers back.
    _mm_empty();
    *done = i;
    return sum;
}
#endif

}  // namespace

int32_t DotProduct16(int32_t n, const int16_t *a, const int16_t *b) {
    if (n <= 0) return 0;
    int32_t i = 0;
    uint32_t sum = 0;
#if defined(QAR_DOT16_SSE2)
    __m128i acc0 = _mm_setzero_si128();
    __m128i acc1 = _mm_setzero_si128();
    for (; i + 16 <= n; i += 16) {
        const __m128i a0 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(a + i));
        const __m128i b0 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(b + i));
        const __m128i a1 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(a + i + 8));
        const __m128i b1 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(b + i + 8));
        acc0 = _mm_add_epi32(acc0, _mm_madd_epi16(a0, b0));
        acc1 = _mm_add_epi32(acc1, _mm_madd_epi16(a1, b1));
    }
    if (i + 8 <= n) {
        const __m128i a0 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(a + i));
        const __m128i b0 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(b + i));
        acc0 = _mm_add_epi32(acc0, _mm_madd_epi16(a0, b0));
        i += 8;
    }
    __m128i acc = _mm_add_epi32(acc0, acc1);
    acc = _mm_add_epi32(acc, _mm_shuffle_epi32(acc, 0x4E));
    acc = _mm_add_epi32(acc, _mm_shuffle_epi32(acc, 0xB1));
    sum = static_cast<uint32_t>(_mm_cvtsi128_si32(acc));
#elif defined(QAR_DOT16_MMX)
    sum = PackedSumMmx(n, a, b, &i);
#endif
    return static_cast<int32_t>(AddTail(sum, i, n, a, b));
}
