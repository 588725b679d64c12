// The 256-bit FFT runs (see fft_kernels_wide.h). This file alone in dsp/ is
// compiled with AVX2 and without fused multiply-adds; it calls no inline
// function of a shared header and instantiates no shared template, so no
// AVX2 copy of shared code reaches callers on processors without AVX2.
#include "dsp/fft_kernels_wide.h"

#if defined(QAR_WIDE_KERNELS)

#if !defined(__AVX2__) || defined(__FMA__)
#error "fft_kernels_wide.cpp is compiled with -mavx2 and without -mfma"
#endif

#include <immintrin.h>

namespace {

// Eight consecutive elements split into their R parts and I parts. The
// shuffles work within each 128-bit half, so lane l holds element
// (0, 1, 4, 5, 2, 3, 6, 7)[l]; Store8 puts every lane back where it came from,
// and twiddles loaded the same way sit in the same order.
template <int R>
inline void Load8(const float *p, __m256 &re, __m256 &im) {
    const __m256 a = _mm256_loadu_ps(p), b = _mm256_loadu_ps(p + 8);
    const __m256 even = _mm256_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0));
    const __m256 odd = _mm256_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1));
    re = R == 0 ? even : odd;
    im = R == 0 ? odd : even;
}

template <int R>
inline void Store8(float *p, __m256 re, __m256 im) {
    const __m256 even = R == 0 ? re : im, odd = R == 0 ? im : re;
    _mm256_storeu_ps(p, _mm256_unpacklo_ps(even, odd));
    _mm256_storeu_ps(p + 8, _mm256_unpackhi_ps(even, odd));
}

// Four elements at p and four at q the same way: lane l holds element
// (0, 1, 0, 1, 2, 3, 2, 3)[l] of (p, p, q, q, p, p, q, q)[l].
template <int R>
inline void Load8From(const float *p, const float *q, __m256 &re, __m256 &im) {
    const __m256 a = _mm256_loadu_ps(p), b = _mm256_loadu_ps(q);
    const __m256 even = _mm256_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0));
    const __m256 odd = _mm256_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1));
    re = R == 0 ? even : odd;
    im = R == 0 ? odd : even;
}

template <int R>
inline void Store8To(float *p, float *q, __m256 re, __m256 im) {
    const __m256 even = R == 0 ? re : im, odd = R == 0 ? im : re;
    _mm256_storeu_ps(p, _mm256_unpacklo_ps(even, odd));
    _mm256_storeu_ps(q, _mm256_unpackhi_ps(even, odd));
}

inline __m128 LoadPairs(const float *first, const float *second) {
    return _mm_loadh_pi(_mm_loadl_pi(_mm_setzero_ps(), reinterpret_cast<const __m64 *>(first)),
                        reinterpret_cast<const __m64 *>(second));
}

inline __m256 Join(__m128 low, __m128 high) { return _mm256_insertf128_ps(_mm256_castps128_ps256(low), high, 1); }

// Twiddles (cos, -sin) of eight k at `stride` complex entries apart, in Load8's lane order.
inline void LoadTwiddles8(const float *w, int32_t stride, __m256 &wr, __m256 &wi) {
    __m256 a, b;
    if (stride == 1) {
        a = _mm256_loadu_ps(w);
        b = _mm256_loadu_ps(w + 8);
    } else {
        const int32_t s = 2 * stride;
        a = Join(LoadPairs(w, w + s), LoadPairs(w + 2 * s, w + 3 * s));
        b = Join(LoadPairs(w + 4 * s, w + 5 * s), LoadPairs(w + 6 * s, w + 7 * s));
    }
    wr = _mm256_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0));
    wi = _mm256_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1));
}

// Four rows transposed within each 128-bit half.
inline void TransposeHalves(__m256 &r0, __m256 &r1, __m256 &r2, __m256 &r3) {
    const __m256 t0 = _mm256_unpacklo_ps(r0, r1), t2 = _mm256_unpacklo_ps(r2, r3);
    const __m256 t1 = _mm256_unpackhi_ps(r0, r1), t3 = _mm256_unpackhi_ps(r2, r3);
    r0 = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(1, 0, 1, 0));
    r1 = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(3, 2, 3, 2));
    r2 = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(1, 0, 1, 0));
    r3 = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(3, 2, 3, 2));
}

// --- Split-radix butterflies -------------------------------------------------------

template <int R>
int32_t SplitRadixRun(float *d, int32_t base, int32_t n4, int32_t twiddleStep, const float *groups) {
    const __m128 unit = _mm_setr_ps(1.0f, 0.0f, 1.0f, 0.0f);
    int32_t j = 0;
    for (; j + 8 <= n4; j += 8) {
        // Group of butterfly j + t: (cos a, -sin a, cos 3a, -sin 3a).
        auto group = [&](int32_t t) {
            return j + t == 0 ? unit : _mm_loadu_ps(groups + 4 * ((j + t) * twiddleStep - 1));
        };
        __m256 c1 = Join(group(0), group(2)), s1 = Join(group(1), group(3));
        __m256 c3 = Join(group(4), group(6)), s3 = Join(group(5), group(7));
        TransposeHalves(c1, s1, c3, s3);
        float *p = d + 2 * (base + j);
        __m256 xr[4], xi[4];
        for (int32_t q = 0; q < 4; ++q) Load8<R>(p + 2 * q * n4, xr[q], xi[q]);
        const __m256 y0r = _mm256_add_ps(xr[0], xr[2]), y0i = _mm256_add_ps(xi[0], xi[2]);
        const __m256 y1r = _mm256_add_ps(xr[1], xr[3]), y1i = _mm256_add_ps(xi[1], xi[3]);
        const __m256 r1 = _mm256_sub_ps(xr[0], xr[2]), q1 = _mm256_sub_ps(xi[0], xi[2]);
        const __m256 r2 = _mm256_sub_ps(xr[1], xr[3]), q2 = _mm256_sub_ps(xi[1], xi[3]);
        const __m256 ar = _mm256_add_ps(r1, q2), ai = _mm256_sub_ps(q1, r2);
        const __m256 br = _mm256_sub_ps(r1, q2), bi = _mm256_add_ps(q1, r2);
        Store8<R>(p, y0r, y0i);
        Store8<R>(p + 2 * n4, y1r, y1i);
        Store8<R>(p + 4 * n4, _mm256_sub_ps(_mm256_mul_ps(ar, c1), _mm256_mul_ps(ai, s1)),
                  _mm256_add_ps(_mm256_mul_ps(ar, s1), _mm256_mul_ps(ai, c1)));
        Store8<R>(p + 6 * n4, _mm256_sub_ps(_mm256_mul_ps(br, c3), _mm256_mul_ps(bi, s3)),
                  _mm256_add_ps(_mm256_mul_ps(br, s3), _mm256_mul_ps(bi, c3)));
    }
    return j;
}

// --- Radix-4 and radix-2 steps of the large kernel ------------------------------------

// Eight radix-4 butterflies, one a lane: a, b, c, d in, twiddles w2 on b and d
// and w1 on the outer pass. Lanes in `unit` are the scalar butterfly's k = 0:
// b and d untouched and w1 = 1 (the caller puts 1 and +0 in those lanes).
template <int Unit>
inline void Radix4Lanes(__m256 &ar, __m256 &ai, __m256 &br, __m256 &bi, __m256 &cr, __m256 &ci, __m256 &dr,
                        __m256 &di, __m256 w1r, __m256 w1i, __m256 w2r, __m256 w2i) {
    __m256 tbr = _mm256_sub_ps(_mm256_mul_ps(br, w2r), _mm256_mul_ps(bi, w2i));
    __m256 tbi = _mm256_add_ps(_mm256_mul_ps(br, w2i), _mm256_mul_ps(bi, w2r));
    __m256 tdr = _mm256_sub_ps(_mm256_mul_ps(dr, w2r), _mm256_mul_ps(di, w2i));
    __m256 tdi = _mm256_add_ps(_mm256_mul_ps(dr, w2i), _mm256_mul_ps(di, w2r));
    if (Unit) {
        tbr = _mm256_blend_ps(tbr, br, Unit);
        tbi = _mm256_blend_ps(tbi, bi, Unit);
        tdr = _mm256_blend_ps(tdr, dr, Unit);
        tdi = _mm256_blend_ps(tdi, di, Unit);
    }
    const __m256 e0r = _mm256_add_ps(ar, tbr), e0i = _mm256_add_ps(ai, tbi);
    const __m256 e1r = _mm256_sub_ps(ar, tbr), e1i = _mm256_sub_ps(ai, tbi);
    const __m256 f0r = _mm256_add_ps(cr, tdr), f0i = _mm256_add_ps(ci, tdi);
    const __m256 f1r = _mm256_sub_ps(cr, tdr), f1i = _mm256_sub_ps(ci, tdi);
    const __m256 t0r = _mm256_sub_ps(_mm256_mul_ps(f0r, w1r), _mm256_mul_ps(f0i, w1i));
    const __m256 t0i = _mm256_add_ps(_mm256_mul_ps(f0r, w1i), _mm256_mul_ps(f0i, w1r));
    const __m256 u1r = _mm256_sub_ps(_mm256_mul_ps(f1r, w1r), _mm256_mul_ps(f1i, w1i));
    const __m256 u1i = _mm256_add_ps(_mm256_mul_ps(f1r, w1i), _mm256_mul_ps(f1i, w1r));
    // Multiplication by -i, the negation flipping the sign bit as the scalar one does.
    const __m256 t1r = u1i, t1i = _mm256_xor_ps(u1r, _mm256_set1_ps(-0.0f));
    ar = _mm256_add_ps(e0r, t0r);
    ai = _mm256_add_ps(e0i, t0i);
    cr = _mm256_sub_ps(e0r, t0r);
    ci = _mm256_sub_ps(e0i, t0i);
    br = _mm256_add_ps(e1r, t1r);
    bi = _mm256_add_ps(e1i, t1i);
    dr = _mm256_sub_ps(e1r, t1r);
    di = _mm256_sub_ps(e1i, t1i);
}

template <int R, int Unit>
inline void Radix4Butterflies8(float *d, int32_t g, int32_t s, int32_t k, int32_t tableStride, const float *table) {
    float *pa = d + 2 * (g + k), *pb = pa + 2 * s, *pc = pb + 2 * s, *pe = pc + 2 * s;
    __m256 ar, ai, br, bi, cr, ci, dr, di, w1r, w1i, w2r, w2i;
    Load8<R>(pa, ar, ai);
    Load8<R>(pb, br, bi);
    Load8<R>(pc, cr, ci);
    Load8<R>(pe, dr, di);
    LoadTwiddles8(table + 2 * (2 * k * tableStride), 2 * tableStride, w2r, w2i);
    LoadTwiddles8(table + 2 * (k * tableStride), tableStride, w1r, w1i);
    if (Unit) {
        w1r = _mm256_blend_ps(w1r, _mm256_set1_ps(1.0f), Unit);
        w1i = _mm256_blend_ps(w1i, _mm256_setzero_ps(), Unit);
    }
    Radix4Lanes<Unit>(ar, ai, br, bi, cr, ci, dr, di, w1r, w1i, w2r, w2i);
    Store8<R>(pa, ar, ai);
    Store8<R>(pc, cr, ci);
    Store8<R>(pb, br, bi);
    Store8<R>(pe, dr, di);
}

// From k = 0 (lane 0 then being the unit butterfly) when span >= 8.
template <int R>
int32_t Radix4Run(float *d, int32_t g, int32_t s, int32_t k, int32_t tableStride, const float *table) {
    if (k == 0 && k + 8 <= s) {
        Radix4Butterflies8<R, 0x01>(d, g, s, 0, tableStride, table);
        k = 8;
    }
    for (; k + 8 <= s; k += 8) Radix4Butterflies8<R, 0>(d, g, s, k, tableStride, table);
    return k;
}

// Span 4: the four butterflies of two groups at once, groups g and g + 16.
template <int R>
int32_t Radix4Span4Run(float *d, int32_t g, int32_t end, int32_t tableStride, const float *table) {
    // Lane l takes k = (0, 1, 0, 1, 2, 3, 2, 3)[l]; k = 0 is the unit butterfly.
    auto twiddle = [&](int32_t stride, int32_t part, float unit) {
        const float w1 = table[2 * (1 * stride) + part], w2 = table[2 * (2 * stride) + part];
        const float w3 = table[2 * (3 * stride) + part];
        return _mm256_setr_ps(unit, w1, unit, w1, w2, w3, w2, w3);
    };
    const __m256 w1r = twiddle(tableStride, 0, 1.0f), w1i = twiddle(tableStride, 1, 0.0f);
    const __m256 w2r = twiddle(2 * tableStride, 0, 1.0f), w2i = twiddle(2 * tableStride, 1, 0.0f);
    for (; g + 32 <= end; g += 32) {
        float *p = d + 2 * g, *q = p + 32;
        __m256 ar, ai, br, bi, cr, ci, dr, di;
        Load8From<R>(p, q, ar, ai);
        Load8From<R>(p + 8, q + 8, br, bi);
        Load8From<R>(p + 16, q + 16, cr, ci);
        Load8From<R>(p + 24, q + 24, dr, di);
        Radix4Lanes<0x05>(ar, ai, br, bi, cr, ci, dr, di, w1r, w1i, w2r, w2i);
        Store8To<R>(p, q, ar, ai);
        Store8To<R>(p + 16, q + 16, cr, ci);
        Store8To<R>(p + 8, q + 8, br, bi);
        Store8To<R>(p + 24, q + 24, dr, di);
    }
    return g;
}

template <int R>
int32_t Radix2Run(float *d, int32_t g, int32_t span, int32_t k, int32_t last, int32_t tableStride,
                  const float *table) {
    for (; k + 8 <= last; k += 8) {
        float *pa = d + 2 * (g + k), *pb = pa + 2 * span;
        __m256 ar, ai, br, bi, wr, wi;
        Load8<R>(pa, ar, ai);
        Load8<R>(pb, br, bi);
        LoadTwiddles8(table + 2 * (k * tableStride), tableStride, wr, wi);
        const __m256 tr = _mm256_sub_ps(_mm256_mul_ps(br, wr), _mm256_mul_ps(bi, wi));
        const __m256 ti = _mm256_add_ps(_mm256_mul_ps(br, wi), _mm256_mul_ps(bi, wr));
        Store8<R>(pa, _mm256_add_ps(ar, tr), _mm256_add_ps(ai, ti));
        Store8<R>(pb, _mm256_sub_ps(ar, tr), _mm256_sub_ps(ai, ti));
    }
    return k;
}

}  // namespace

int32_t SplitRadixRunWide(int32_t r, float *d, int32_t base, int32_t n4, int32_t twiddleStep, const float *groups) {
    return r == 0 ? SplitRadixRun<0>(d, base, n4, twiddleStep, groups)
                  : SplitRadixRun<1>(d, base, n4, twiddleStep, groups);
}

int32_t Radix4RunWide(int32_t r, float *d, int32_t g, int32_t span, int32_t k, int32_t tableStride,
                      const float *table) {
    return r == 0 ? Radix4Run<0>(d, g, span, k, tableStride, table) : Radix4Run<1>(d, g, span, k, tableStride, table);
}

int32_t Radix4Span4RunWide(int32_t r, float *d, int32_t g, int32_t end, int32_t tableStride, const float *table) {
    return r == 0 ? Radix4Span4Run<0>(d, g, end, tableStride, table) : Radix4Span4Run<1>(d, g, end, tableStride, table);
}

int32_t Radix2RunWide(int32_t r, float *d, int32_t g, int32_t span, int32_t k, int32_t last, int32_t tableStride,
                      const float *table) {
    return r == 0 ? Radix2Run<0>(d, g, span, k, last, tableStride, table)
                  : Radix2Run<1>(d, g, span, k, last, tableStride, table);
}

int32_t SplitRealRunWide(float *data, int32_t h, int32_t k, float exponentSign, const float *splitSection) {
    // Lane l holds bin k + (0, 1, 4, 5, 2, 3, 6, 7)[l]; the mirrors h - k - 7 .. h - k,
    // loaded the same way, meet their bins when all eight lanes are reversed.
    const __m256i reverse = _mm256_setr_epi32(7, 6, 5, 4, 3, 2, 1, 0);
    const __m256 two = _mm256_set1_ps(2.0f), one = _mm256_set1_ps(1.0f), half = _mm256_set1_ps(0.5f);
    const __m256 minusHalf = _mm256_set1_ps(-0.5f), signs = _mm256_set1_ps(exponentSign);
    const __m256 negate = _mm256_set1_ps(-0.0f);
    for (; k + 7 < h - k - 7; k += 8) {
        __m256 kr, ki, rr, ri, e0, e1;
        Load8<0>(data + 2 * k, kr, ki);
        Load8<0>(data + 2 * (h - k - 7), rr, ri);
        rr = _mm256_permutevar8x32_ps(rr, reverse);
        ri = _mm256_permutevar8x32_ps(ri, reverse);
        Load8<0>(splitSection + 2 * (k - 1), e0, e1);
        const __m256 wr = _mm256_mul_ps(two, e0);
        const __m256 wi = _mm256_mul_ps(signs, _mm256_sub_ps(one, _mm256_mul_ps(two, e1)));
        const __m256 er = _mm256_mul_ps(half, _mm256_add_ps(kr, rr)), ei = _mm256_mul_ps(half, _mm256_sub_ps(ki, ri));
        const __m256 dr = _mm256_sub_ps(kr, rr), di = _mm256_add_ps(ki, ri);
        const __m256 or_ = _mm256_mul_ps(half, di), oi = _mm256_mul_ps(minusHalf, dr);
        const __m256 tr = _mm256_sub_ps(_mm256_mul_ps(wr, or_), _mm256_mul_ps(wi, oi));
        const __m256 ti = _mm256_add_ps(_mm256_mul_ps(wr, oi), _mm256_mul_ps(wi, or_));
        Store8<0>(data + 2 * k, _mm256_add_ps(er, tr), _mm256_add_ps(ei, ti));
        const __m256 outR = _mm256_sub_ps(er, tr), outI = _mm256_xor_ps(_mm256_sub_ps(ei, ti), negate);
        Store8<0>(data + 2 * (h - k - 7), _mm256_permutevar8x32_ps(outR, reverse),
                  _mm256_permutevar8x32_ps(outI, reverse));
    }
    return k;
}

#endif
