#include "dsp/fft_kernels.h"

#include "dsp/fft.h"
#include "dsp/fft_kernels_wide.h"

#if defined(__SSE2__) && defined(__x86_64__)
#include <emmintrin.h>
#define QAR_FFT_SSE2 1
#endif

// Both kernels are written for exponent sign -1. The sign +1 transform is the
// same one applied with real and imaginary parts exchanged (swap, transform,
// swap back), which costs nothing when the kernel simply reads the two parts
// at exchanged offsets.
//
// The templates taking `Vector` leave the four-lane paths out when it is
// false: that instance is the plain form, the fallback without SSE2 and the
// one the vector paths must match bit for bit. `Wide` adds the eight-lane
// runs of fft_kernels_wide.cpp in front of the four-lane ones (the 256-bit
// forms, for builds that have them).

#if !defined(QAR_WIDE_KERNELS)
// Never reached: no Wide instance exists in such a build.
inline int32_t SplitRadixRunWide(int32_t, float *, int32_t, int32_t, int32_t, const float *) { return 0; }
inline int32_t Radix4RunWide(int32_t, float *, int32_t, int32_t, int32_t k, int32_t, const float *) { return k; }
inline int32_t Radix4Span4RunWide(int32_t, float *, int32_t g, int32_t, int32_t, const float *) { return g; }
inline int32_t Radix2RunWide(int32_t, float *, int32_t, int32_t, int32_t k, int32_t, int32_t, const float *) {
    return k;
}
inline int32_t SplitRealRunWide(float *, int32_t, int32_t k, float, const float *) { return k; }
#endif

namespace {

// Element i of the transform has its real part at d[2 i + R] and its
// imaginary part at d[2 i + I]: (R, I) = (0, 1) for exponent -1, (1, 0) for +1.
// One base pointer with constant offsets lets the compiler see every access.

#if QAR_FFT_SSE2
// Four butterflies at once, one per lane: four consecutive elements are split
// into a vector of their R parts and one of their I parts, and every lane
// then goes through exactly the scalar butterfly's operations.
template <int R>
inline void Load4(const float *p, __m128 &re, __m128 &im) {
    const __m128 a = _mm_loadu_ps(p), b = _mm_loadu_ps(p + 4);
    const __m128 even = _mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0));
    const __m128 odd = _mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1));
    re = R == 0 ? even : odd;
    im = R == 0 ? odd : even;
}

template <int R>
inline void Store4(float *p, __m128 re, __m128 im) {
    const __m128 even = R == 0 ? re : im, odd = R == 0 ? im : re;
    _mm_storeu_ps(p, _mm_unpacklo_ps(even, odd));
    _mm_storeu_ps(p + 4, _mm_unpackhi_ps(even, odd));
}

// Twiddles (cos, -sin) of four k at `stride` complex entries apart.
inline void LoadTwiddles4(const float *w, int32_t stride, __m128 &wr, __m128 &wi) {
    __m128 a, b;
    if (stride == 1) {
        a = _mm_loadu_ps(w);
        b = _mm_loadu_ps(w + 4);
    } else {
        const __m128 zero = _mm_setzero_ps();
        a = _mm_loadh_pi(_mm_loadl_pi(zero, reinterpret_cast<const __m64 *>(w)),
                         reinterpret_cast<const __m64 *>(w + 2 * stride));
        b = _mm_loadh_pi(_mm_loadl_pi(zero, reinterpret_cast<const __m64 *>(w + 4 * stride)),
                         reinterpret_cast<const __m64 *>(w + 6 * stride));
    }
    wr = _mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0));
    wi = _mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1));
}
#endif

// One split-radix L-shaped butterfly of the decimation in frequency on the
// elements i, i + n4, i + 2 n4, i + 3 n4; the two odd outputs are multiplied
// by (c1 + i s1) and (c3 + i s3).
template <int R, int I>
inline void SplitRadixButterfly(float *d, int32_t i0, int32_t quarter, float c1, float s1, float c3, float s3) {
    const int32_t i1 = i0 + quarter, i2 = i1 + quarter, i3 = i2 + quarter;
    const float x0r = d[i0 + R], x0i = d[i0 + I], x1r = d[i1 + R], x1i = d[i1 + I];
    const float x2r = d[i2 + R], x2i = d[i2 + I], x3r = d[i3 + R], x3i = d[i3 + I];
    d[i0 + R] = x0r + x2r;
    d[i0 + I] = x0i + x2i;
    d[i1 + R] = x1r + x3r;
    d[i1 + I] = x1i + x3i;
    const float r1 = x0r - x2r, q1 = x0i - x2i, r2 = x1r - x3r, q2 = x1i - x3i;
    // (x0 - x2) - i (x1 - x3) and (x0 - x2) + i (x1 - x3).
    const float ar = r1 + q2, ai = q1 - r2;
    const float br = r1 - q2, bi = q1 + r2;
    d[i2 + R] = ar * c1 - ai * s1;
    d[i2 + I] = ar * s1 + ai * c1;
    d[i3 + R] = br * c3 - bi * s3;
    d[i3 + I] = br * s3 + bi * c3;
}

#if QAR_FFT_SSE2
// The L-shaped butterfly on four lanes of R and I parts: x[0..3] in, y[0..3] out.
inline void SplitRadixButterflyLanes(const __m128 *xr, const __m128 *xi, __m128 c1, __m128 s1, __m128 c3, __m128 s3,
                                     __m128 *yr, __m128 *yi) {
    yr[0] = _mm_add_ps(xr[0], xr[2]);
    yi[0] = _mm_add_ps(xi[0], xi[2]);
    yr[1] = _mm_add_ps(xr[1], xr[3]);
    yi[1] = _mm_add_ps(xi[1], xi[3]);
    const __m128 r1 = _mm_sub_ps(xr[0], xr[2]), q1 = _mm_sub_ps(xi[0], xi[2]);
    const __m128 r2 = _mm_sub_ps(xr[1], xr[3]), q2 = _mm_sub_ps(xi[1], xi[3]);
    const __m128 ar = _mm_add_ps(r1, q2), ai = _mm_sub_ps(q1, r2);
    const __m128 br = _mm_sub_ps(r1, q2), bi = _mm_add_ps(q1, r2);
    yr[2] = _mm_sub_ps(_mm_mul_ps(ar, c1), _mm_mul_ps(ai, s1));
    yi[2] = _mm_add_ps(_mm_mul_ps(ar, s1), _mm_mul_ps(ai, c1));
    yr[3] = _mm_sub_ps(_mm_mul_ps(br, c3), _mm_mul_ps(bi, s3));
    yi[3] = _mm_add_ps(_mm_mul_ps(br, s3), _mm_mul_ps(bi, c3));
}

// Butterflies j .. j + 3 of one block; the first block (j = 0) takes the unit twiddles in lane 0.
template <int R, int I>
inline void SplitRadixButterflies4(float *d, int32_t base, int32_t n4, int32_t j, int32_t twiddleStep,
                                   const float *groups) {
    __m128 g[4];
    for (int32_t t = 0; t < 4; ++t)
        g[t] = j + t == 0 ? _mm_setr_ps(1.0f, 0.0f, 1.0f, 0.0f)
                          : _mm_loadu_ps(groups + 4 * ((j + t) * twiddleStep - 1));
    _MM_TRANSPOSE4_PS(g[0], g[1], g[2], g[3]);
    float *p = d + 2 * (base + j);
    __m128 xr[4], xi[4], yr[4], yi[4];
    for (int32_t q = 0; q < 4; ++q) Load4<R>(p + 2 * q * n4, xr[q], xi[q]);
    SplitRadixButterflyLanes(xr, xi, g[0], g[1], g[2], g[3], yr, yi);
    for (int32_t q = 0; q < 4; ++q) Store4<R>(p + 2 * q * n4, yr[q], yi[q]);
}

// Blocks of eight points (n4 = 2), two blocks at once: lanes (block, j) =
// (0, 0), (0, 1), (1, 0), (1, 1); element q of butterfly j is point j + 2 q.
template <int R, int I>
inline void EightPointButterflies2(float *d, int32_t first, int32_t second, const float *group) {
    const __m128 c1 = _mm_setr_ps(1.0f, group[0], 1.0f, group[0]), s1 = _mm_setr_ps(0.0f, group[1], 0.0f, group[1]);
    const __m128 c3 = _mm_setr_ps(1.0f, group[2], 1.0f, group[2]), s3 = _mm_setr_ps(0.0f, group[3], 0.0f, group[3]);
    float *p = d + 2 * first, *q = d + 2 * second;
    __m128 xr[4], xi[4], yr[4], yi[4];
    for (int32_t k = 0; k < 4; ++k) {
        const __m128 a = _mm_loadu_ps(p + 4 * k), b = _mm_loadu_ps(q + 4 * k);
        const __m128 even = _mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0));
        const __m128 odd = _mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1));
        xr[k] = R == 0 ? even : odd;
        xi[k] = R == 0 ? odd : even;
    }
    SplitRadixButterflyLanes(xr, xi, c1, s1, c3, s3, yr, yi);
    for (int32_t k = 0; k < 4; ++k) {
        const __m128 even = R == 0 ? yr[k] : yi[k], odd = R == 0 ? yi[k] : yr[k];
        _mm_storeu_ps(p + 4 * k, _mm_unpacklo_ps(even, odd));
        _mm_storeu_ps(q + 4 * k, _mm_unpackhi_ps(even, odd));
    }
}

// Blocks of four points (n4 = 1), four blocks at once, one a lane.
template <int R, int I>
inline void FourPointButterflies4(float *d, const int32_t *blocks) {
    const __m128 one = _mm_set1_ps(1.0f), zero = _mm_setzero_ps();
    __m128 lo[4], hi[4];  // points 0, 1 and points 2, 3 of each block
    for (int32_t t = 0; t < 4; ++t) {
        lo[t] = _mm_loadu_ps(d + 2 * blocks[t]);
        hi[t] = _mm_loadu_ps(d + 2 * blocks[t] + 4);
    }
    _MM_TRANSPOSE4_PS(lo[0], lo[1], lo[2], lo[3]);  // point 0 offset 0, point 0 offset 1, point 1 ...
    _MM_TRANSPOSE4_PS(hi[0], hi[1], hi[2], hi[3]);
    __m128 xr[4] = {lo[R], lo[2 + R], hi[R], hi[2 + R]}, xi[4] = {lo[I], lo[2 + I], hi[I], hi[2 + I]};
    __m128 yr[4], yi[4];
    SplitRadixButterflyLanes(xr, xi, one, zero, one, zero, yr, yi);
    lo[R] = yr[0];
    lo[I] = yi[0];
    lo[2 + R] = yr[1];
    lo[2 + I] = yi[1];
    hi[R] = yr[2];
    hi[I] = yi[2];
    hi[2 + R] = yr[3];
    hi[2 + I] = yi[3];
    _MM_TRANSPOSE4_PS(lo[0], lo[1], lo[2], lo[3]);
    _MM_TRANSPOSE4_PS(hi[0], hi[1], hi[2], hi[3]);
    for (int32_t t = 0; t < 4; ++t) {
        _mm_storeu_ps(d + 2 * blocks[t], lo[t]);
        _mm_storeu_ps(d + 2 * blocks[t] + 4, hi[t]);
    }
}
#endif

// The butterflies of one block: elements base + j for j < n4, twiddle groups
// at `twiddleStep` groups per j. Group (j * step - 1) holds
// (cos a, -sin a, cos 3a, -sin 3a) for a = 2 pi j / n2; j = 0 needs none.
template <int R, int I, bool Vector, bool Wide>
inline void SplitRadixButterflies(float *d, int32_t base, int32_t n4, int32_t twiddleStep, const float *groups) {
    int32_t j = 0;
    if (Wide) j = SplitRadixRunWide(R, d, base, n4, twiddleStep, groups);
#if QAR_FFT_SSE2
    if (Vector)
        for (; j + 4 <= n4; j += 4) SplitRadixButterflies4<R, I>(d, base, n4, j, twiddleStep, groups);
#endif
    if (j == 0) {
        SplitRadixButterfly<R, I>(d, 2 * base, 2 * n4, 1.0f, 0.0f, 1.0f, 0.0f);
        j = 1;
    }
    const float *g = groups + 4 * (j * twiddleStep - 1);
    for (; j < n4; ++j, g += 4 * twiddleStep)
        SplitRadixButterfly<R, I>(d, 2 * (base + j), 2 * n4, g[0], g[1], g[2], g[3]);
}

template <int R, int I, bool Vector, bool Wide>
void SmallKernel(float *d, int32_t n, const float *groups) {
    // Split-radix stages, n2 = n, n/2, ..., 4: each combines L-shaped butterflies
    // whose first elements follow the pattern 0, 3 n2, 15 n2, ... at increasing strides.
    for (int32_t n2 = n; n2 >= 4; n2 >>= 1) {
        const int32_t n4 = n2 >> 2;
        const int32_t twiddleStep = n / n2;
        int32_t start = 0, stride = 2 * n2;
        do {
            int32_t base = start;
#if QAR_FFT_SSE2
            // The blocks of the last two stages are too short to fill a vector: their butterflies go side by side.
            if (Vector && n4 == 1) {
                for (; base + 3 * stride < n; base += 4 * stride) {
                    const int32_t blocks[4] = {base, base + stride, base + 2 * stride, base + 3 * stride};
                    FourPointButterflies4<R, I>(d, blocks);
                }
            } else if (Vector && n4 == 2) {
                for (; base + stride < n; base += 2 * stride)
                    EightPointButterflies2<R, I>(d, base, base + stride, groups + 4 * (twiddleStep - 1));
            }
#endif
            for (; base < n; base += stride)
                SplitRadixButterflies<R, I, Vector, Wide>(d, base, n4, twiddleStep, groups);
            start = 2 * stride - n2;
            stride <<= 2;
        } while (start < n - 1);
    }
    // The length-2 butterflies that remain.
    int32_t start = 0, stride = 4;
    do {
        int32_t i = start;
#if QAR_FFT_SSE2
        for (; Vector && i < n; i += stride) {
            const __m128 v = _mm_loadu_ps(d + 2 * i);  // both points, both parts
            const __m128 first = _mm_movelh_ps(v, v), second = _mm_movehl_ps(v, v);
            _mm_storeu_ps(d + 2 * i, _mm_movelh_ps(_mm_add_ps(first, second), _mm_sub_ps(first, second)));
        }
#endif
        for (; i < n; i += stride) {
            const int32_t a = 2 * i, b = a + 2;
            const float ar = d[a + R], ai = d[a + I], br = d[b + R], bi = d[b + I];
            d[a + R] = ar + br;
            d[a + I] = ai + bi;
            d[b + R] = ar - br;
            d[b + I] = ai - bi;
        }
        start = 2 * stride - 2;
        stride <<= 2;
    } while (start < n - 1);
}

// Radix-4 step on bit-reversed data: four transforms of span s become one of
// span 4 s. w2 = W_(2s)^k serves the inner radix-2 pass, w1 = W_(4s)^k and
// w1 x (-i) the outer one.
template <int R, int I>
inline void Radix4Butterflies(float *d, int32_t g, int32_t s, int32_t tableStride, const float *table, int32_t from,
                              int32_t to) {
    for (int32_t k = from; k < to; ++k) {
        const int32_t a = 2 * (g + k), b = a + 2 * s, c = b + 2 * s, e = c + 2 * s;
        float br = d[b + R], bi = d[b + I], dr = d[e + R], di = d[e + I];
        const float ar = d[a + R], ai = d[a + I], cr = d[c + R], ci = d[c + I];
        float w1r = 1.0f, w1i = 0.0f;
        if (k != 0) {
            const float *w2 = table + 2 * (2 * k * tableStride);
            const float w2r = w2[0], w2i = w2[1];
            const float tbr = br * w2r - bi * w2i, tbi = br * w2i + bi * w2r;
            const float tdr = dr * w2r - di * w2i, tdi = dr * w2i + di * w2r;
            br = tbr;
            bi = tbi;
            dr = tdr;
            di = tdi;
            const float *w1 = table + 2 * (k * tableStride);
            w1r = w1[0];
            w1i = w1[1];
        }
        const float e0r = ar + br, e0i = ai + bi, e1r = ar - br, e1i = ai - bi;
        const float f0r = cr + dr, f0i = ci + di, f1r = cr - dr, f1i = ci - di;
        const float t0r = f0r * w1r - f0i * w1i, t0i = f0r * w1i + f0i * w1r;
        const float u1r = f1r * w1r - f1i * w1i, u1i = f1r * w1i + f1i * w1r;
        // Multiplication by -i.
        const float t1r = u1i, t1i = -u1r;
        d[a + R] = e0r + t0r;
        d[a + I] = e0i + t0i;
        d[c + R] = e0r - t0r;
        d[c + I] = e0i - t0i;
        d[b + R] = e1r + t1r;
        d[b + I] = e1i + t1i;
        d[e + R] = e1r - t1r;
        d[e + I] = e1i - t1i;
    }
}

#if QAR_FFT_SSE2
// k .. k + 3 with k >= 1: all four take twiddles.
template <int R, int I>
inline void Radix4Butterflies4(float *d, int32_t g, int32_t s, int32_t k, int32_t tableStride, const float *table) {
    float *pa = d + 2 * (g + k), *pb = pa + 2 * s, *pc = pb + 2 * s, *pe = pc + 2 * s;
    __m128 ar, ai, br, bi, cr, ci, dr, di, w1r, w1i, w2r, w2i;
    Load4<R>(pa, ar, ai);
    Load4<R>(pb, br, bi);
    Load4<R>(pc, cr, ci);
    Load4<R>(pe, dr, di);
    LoadTwiddles4(table + 2 * (2 * k * tableStride), 2 * tableStride, w2r, w2i);
    LoadTwiddles4(table + 2 * (k * tableStride), tableStride, w1r, w1i);
    const __m128 tbr = _mm_sub_ps(_mm_mul_ps(br, w2r), _mm_mul_ps(bi, w2i));
    const __m128 tbi = _mm_add_ps(_mm_mul_ps(br, w2i), _mm_mul_ps(bi, w2r));
    const __m128 tdr = _mm_sub_ps(_mm_mul_ps(dr, w2r), _mm_mul_ps(di, w2i));
    const __m128 tdi = _mm_add_ps(_mm_mul_ps(dr, w2i), _mm_mul_ps(di, w2r));
    const __m128 e0r = _mm_add_ps(ar, tbr), e0i = _mm_add_ps(ai, tbi);
    const __m128 e1r = _mm_sub_ps(ar, tbr), e1i = _mm_sub_ps(ai, tbi);
    const __m128 f0r = _mm_add_ps(cr, tdr), f0i = _mm_add_ps(ci, tdi);
    const __m128 f1r = _mm_sub_ps(cr, tdr), f1i = _mm_sub_ps(ci, tdi);
    const __m128 t0r = _mm_sub_ps(_mm_mul_ps(f0r, w1r), _mm_mul_ps(f0i, w1i));
    const __m128 t0i = _mm_add_ps(_mm_mul_ps(f0r, w1i), _mm_mul_ps(f0i, w1r));
    const __m128 u1r = _mm_sub_ps(_mm_mul_ps(f1r, w1r), _mm_mul_ps(f1i, w1i));
    const __m128 u1i = _mm_add_ps(_mm_mul_ps(f1r, w1i), _mm_mul_ps(f1i, w1r));
    // Multiplication by -i, the negation flipping the sign bit as the scalar one does.
    const __m128 t1r = u1i, t1i = _mm_xor_ps(u1r, _mm_set1_ps(-0.0f));
    Store4<R>(pa, _mm_add_ps(e0r, t0r), _mm_add_ps(e0i, t0i));
    Store4<R>(pc, _mm_sub_ps(e0r, t0r), _mm_sub_ps(e0i, t0i));
    Store4<R>(pb, _mm_add_ps(e1r, t1r), _mm_add_ps(e1i, t1i));
    Store4<R>(pe, _mm_sub_ps(e1r, t1r), _mm_sub_ps(e1i, t1i));
}
#endif

#if QAR_FFT_SSE2
// The first radix-4 step (span 1: groups of four adjacent points, k = 0 only,
// so no twiddles on b and d and the unit on the outer pass): four groups at
// once, one a lane.
template <int R, int I>
inline void Radix4FirstStep4(float *d, int32_t g) {
    float *p = d + 2 * g;
    __m128 lo[4], hi[4];  // points a, b and points c, d of each group
    for (int32_t t = 0; t < 4; ++t) {
        lo[t] = _mm_loadu_ps(p + 8 * t);
        hi[t] = _mm_loadu_ps(p + 8 * t + 4);
    }
    _MM_TRANSPOSE4_PS(lo[0], lo[1], lo[2], lo[3]);
    _MM_TRANSPOSE4_PS(hi[0], hi[1], hi[2], hi[3]);
    const __m128 ar = lo[R], ai = lo[I], br = lo[2 + R], bi = lo[2 + I];
    const __m128 cr = hi[R], ci = hi[I], dr = hi[2 + R], di = hi[2 + I];
    const __m128 w1r = _mm_set1_ps(1.0f), w1i = _mm_setzero_ps();
    const __m128 e0r = _mm_add_ps(ar, br), e0i = _mm_add_ps(ai, bi), e1r = _mm_sub_ps(ar, br), e1i = _mm_sub_ps(ai, bi);
    const __m128 f0r = _mm_add_ps(cr, dr), f0i = _mm_add_ps(ci, di), f1r = _mm_sub_ps(cr, dr), f1i = _mm_sub_ps(ci, di);
    const __m128 t0r = _mm_sub_ps(_mm_mul_ps(f0r, w1r), _mm_mul_ps(f0i, w1i));
    const __m128 t0i = _mm_add_ps(_mm_mul_ps(f0r, w1i), _mm_mul_ps(f0i, w1r));
    const __m128 u1r = _mm_sub_ps(_mm_mul_ps(f1r, w1r), _mm_mul_ps(f1i, w1i));
    const __m128 u1i = _mm_add_ps(_mm_mul_ps(f1r, w1i), _mm_mul_ps(f1i, w1r));
    const __m128 t1r = u1i, t1i = _mm_xor_ps(u1r, _mm_set1_ps(-0.0f));
    lo[R] = _mm_add_ps(e0r, t0r);   // a
    lo[I] = _mm_add_ps(e0i, t0i);
    hi[R] = _mm_sub_ps(e0r, t0r);   // c
    hi[I] = _mm_sub_ps(e0i, t0i);
    lo[2 + R] = _mm_add_ps(e1r, t1r);  // b
    lo[2 + I] = _mm_add_ps(e1i, t1i);
    hi[2 + R] = _mm_sub_ps(e1r, t1r);  // d
    hi[2 + I] = _mm_sub_ps(e1i, t1i);
    _MM_TRANSPOSE4_PS(lo[0], lo[1], lo[2], lo[3]);
    _MM_TRANSPOSE4_PS(hi[0], hi[1], hi[2], hi[3]);
    for (int32_t t = 0; t < 4; ++t) {
        _mm_storeu_ps(p + 8 * t, lo[t]);
        _mm_storeu_ps(p + 8 * t + 4, hi[t]);
    }
}
#endif

template <int R, int I, bool Vector, bool Wide>
inline void Radix4Group(float *d, int32_t g, int32_t s, int32_t tableStride, const float *table) {
    int32_t k = 0;
    if (Wide) k = Radix4RunWide(R, d, g, s, k, tableStride, table);
    if (k == 0) {
        Radix4Butterflies<R, I>(d, g, s, tableStride, table, 0, 1);  // k = 0 takes no twiddles
        k = 1;
    }
#if QAR_FFT_SSE2
    for (; Vector && k + 4 <= s; k += 4) Radix4Butterflies4<R, I>(d, g, s, k, tableStride, table);
#endif
    Radix4Butterflies<R, I>(d, g, s, tableStride, table, k, s);
}

template <int R, int I, bool Vector, bool Wide>
void LargeKernel(float *d, int32_t n, const float *table) {
    // The first ten stages stay inside blocks of 1024 points (8 KB), so each
    // block is finished while it sits in the cache.
    const int32_t blockPoints = n < 1024 ? n : 1024;
    int32_t span = 1;
    for (int32_t block = 0; block < n; block += blockPoints) {
        for (span = 1; 4 * span <= blockPoints; span *= 4) {
            const int32_t tableStride = n / (4 * span);
            int32_t g = block;
#if QAR_FFT_SSE2
            if (Vector && span == 1)
                for (; g + 16 <= block + blockPoints; g += 16) Radix4FirstStep4<R, I>(d, g);
#endif
            if (Wide && span == 4) g = Radix4Span4RunWide(R, d, g, block + blockPoints, tableStride, table);
            for (; g < block + blockPoints; g += 4 * span)
                Radix4Group<R, I, Vector, Wide>(d, g, span, tableStride, table);
        }
    }
    // Radix-2 stages over the whole array, in chunks of 256 butterflies.
    constexpr int32_t kChunk = 256;
    for (; span < n; span *= 2) {
        const int32_t tableStride = n / (2 * span);
        for (int32_t g = 0; g < n; g += 2 * span) {
            for (int32_t chunk = 0; chunk < span; chunk += kChunk) {
                const int32_t last = chunk + kChunk < span ? chunk + kChunk : span;
                int32_t k = chunk;
                if (Wide) k = Radix2RunWide(R, d, g, span, k, last, tableStride, table);
#if QAR_FFT_SSE2
                for (; Vector && k + 4 <= last; k += 4) {
                    float *pa = d + 2 * (g + k), *pb = pa + 2 * span;
                    __m128 ar, ai, br, bi, wr, wi;
                    Load4<R>(pa, ar, ai);
                    Load4<R>(pb, br, bi);
                    LoadTwiddles4(table + 2 * (k * tableStride), tableStride, wr, wi);
                    const __m128 tr = _mm_sub_ps(_mm_mul_ps(br, wr), _mm_mul_ps(bi, wi));
                    const __m128 ti = _mm_add_ps(_mm_mul_ps(br, wi), _mm_mul_ps(bi, wr));
                    Store4<R>(pa, _mm_add_ps(ar, tr), _mm_add_ps(ai, ti));
                    Store4<R>(pb, _mm_sub_ps(ar, tr), _mm_sub_ps(ai, ti));
                }
#endif
                for (; k < last; ++k) {
                    const int32_t a = 2 * (g + k), b = a + 2 * span;
                    const float *w = table + 2 * (k * tableStride);
                    const float wr = w[0], wi = w[1];
                    const float ar = d[a + R], ai = d[a + I], br = d[b + R], bi = d[b + I];
                    const float tr = br * wr - bi * wi, ti = br * wi + bi * wr;
                    d[a + R] = ar + tr;
                    d[a + I] = ai + ti;
                    d[b + R] = ar - tr;
                    d[b + I] = ai - ti;
                }
            }
        }
    }
}

template <bool Vector, bool Wide>
void SplitReal(float *data, int32_t h, int32_t sign, const float *splitSection) {
    // X_k = E_k + w^k O_k with E_k = (Z_k + conj Z_(h-k)) / 2, O_k = -i (Z_k - conj Z_(h-k)) / 2,
    // w = e^(-s pi i / h) for sign s; and X_(h-k) = conj(E_k - w^k O_k).
    // Split entry t holds (cos(pi t / h) / 2, (1 - sin(pi t / h)) / 2).
    const float exponentSign = sign > 0 ? -1.0f : 1.0f;
    int32_t k = 1;
    if (Wide) k = SplitRealRunWide(data, h, k, exponentSign, splitSection);
#if QAR_FFT_SSE2
    if (Vector) {
        // Bins k .. k + 3 with their mirrors h - k - 3 .. h - k, while the two runs stay apart.
        const __m128 two = _mm_set1_ps(2.0f), one = _mm_set1_ps(1.0f), half = _mm_set1_ps(0.5f);
        const __m128 minusHalf = _mm_set1_ps(-0.5f), signs = _mm_set1_ps(exponentSign), negate = _mm_set1_ps(-0.0f);
        for (; k + 3 < h - k - 3; k += 4) {
            __m128 kr, ki, rr, ri, e0, e1;
            Load4<0>(data + 2 * k, kr, ki);
            Load4<0>(data + 2 * (h - k - 3), rr, ri);
            rr = _mm_shuffle_ps(rr, rr, _MM_SHUFFLE(0, 1, 2, 3));  // lane j: bin h - (k + j)
            ri = _mm_shuffle_ps(ri, ri, _MM_SHUFFLE(0, 1, 2, 3));
            Load4<0>(splitSection + 2 * (k - 1), e0, e1);
            const __m128 wr = _mm_mul_ps(two, e0);
            const __m128 wi = _mm_mul_ps(signs, _mm_sub_ps(one, _mm_mul_ps(two, e1)));
            const __m128 er = _mm_mul_ps(half, _mm_add_ps(kr, rr)), ei = _mm_mul_ps(half, _mm_sub_ps(ki, ri));
            const __m128 dr = _mm_sub_ps(kr, rr), di = _mm_add_ps(ki, ri);
            const __m128 or_ = _mm_mul_ps(half, di), oi = _mm_mul_ps(minusHalf, dr);
            const __m128 tr = _mm_sub_ps(_mm_mul_ps(wr, or_), _mm_mul_ps(wi, oi));
            const __m128 ti = _mm_add_ps(_mm_mul_ps(wr, oi), _mm_mul_ps(wi, or_));
            Store4<0>(data + 2 * k, _mm_add_ps(er, tr), _mm_add_ps(ei, ti));
            const __m128 outR = _mm_sub_ps(er, tr), outI = _mm_xor_ps(_mm_sub_ps(ei, ti), negate);
            Store4<0>(data + 2 * (h - k - 3), _mm_shuffle_ps(outR, outR, _MM_SHUFFLE(0, 1, 2, 3)),
                      _mm_shuffle_ps(outI, outI, _MM_SHUFFLE(0, 1, 2, 3)));
        }
    }
#endif
    for (; 2 * k < h; ++k) {
        float *zk = data + 2 * k;
        float *zr = data + 2 * (h - k);
        const float *entry = splitSection + 2 * (k - 1);
        const float wr = 2.0f * entry[0];
        const float wi = exponentSign * (1.0f - 2.0f * entry[1]);
        const float er = 0.5f * (zk[0] + zr[0]), ei = 0.5f * (zk[1] - zr[1]);
        // O = -i (D) / 2 with D = Z_k - conj Z_(h-k).
        const float dr = zk[0] - zr[0], di = zk[1] + zr[1];
        const float or_ = 0.5f * di, oi = -0.5f * dr;
        const float tr = wr * or_ - wi * oi, ti = wr * oi + wi * or_;
        zk[0] = er + tr;
        zk[1] = ei + ti;
        zr[0] = er - tr;
        zr[1] = -(ei - ti);
    }
    if (h >= 2) {
        // The middle bin pairs with itself: X_(h/2) = Re Z + w^(h/2) Im Z, w^(h/2) = -s i.
        float *mid = data + h;
        mid[1] = exponentSign * mid[1];
    }
}

// Exponent +1 reads the real and imaginary parts at exchanged offsets.
template <bool Large, bool Vector, bool Wide = false>
void RunKernel(float *data, int32_t n, int32_t sign, const float *kernelSection) {
    if (n < 2) return;
    if (Large) {
        if (sign > 0) LargeKernel<0, 1, Vector, Wide>(data, n, kernelSection);
        else LargeKernel<1, 0, Vector, Wide>(data, n, kernelSection);
    } else {
        if (sign > 0) SmallKernel<0, 1, Vector, Wide>(data, n, kernelSection);
        else SmallKernel<1, 0, Vector, Wide>(data, n, kernelSection);
    }
}

}  // namespace

void FftKernelSmall(float *data, int32_t n, int32_t sign, const float *kernelSection) {
    RunKernel<false, true>(data, n, sign, kernelSection);
}

void FftKernelLarge(float *data, int32_t n, int32_t sign, const float *kernelSection) {
    RunKernel<true, true>(data, n, sign, kernelSection);
}

void SplitRealSpectrum(float *data, int32_t h, int32_t sign, const float *splitSection) {
    SplitReal<true, false>(data, h, sign, splitSection);
}

void FftKernelSmallPlain(float *data, int32_t n, int32_t sign, const float *kernelSection) {
    RunKernel<false, false>(data, n, sign, kernelSection);
}

void FftKernelLargePlain(float *data, int32_t n, int32_t sign, const float *kernelSection) {
    RunKernel<true, false>(data, n, sign, kernelSection);
}

void SplitRealSpectrumPlain(float *data, int32_t h, int32_t sign, const float *splitSection) {
    SplitReal<false, false>(data, h, sign, splitSection);
}

#if defined(QAR_WIDE_KERNELS)
void FftKernelSmallWide(float *data, int32_t n, int32_t sign, const float *kernelSection) {
    RunKernel<false, true, true>(data, n, sign, kernelSection);
}

void FftKernelLargeWide(float *data, int32_t n, int32_t sign, const float *kernelSection) {
    RunKernel<true, true, true>(data, n, sign, kernelSection);
}

void SplitRealSpectrumWide(float *data, int32_t h, int32_t sign, const float *splitSection) {
    SplitReal<true, true>(data, h, sign, splitSection);
}
#endif

void MergeRealSpectrum(float *data, int32_t m, int32_t flags, const float *mergeSection) {
    const int32_t h = int32_t(1) << m;
    // Merge entry t holds e^(-pi i t / h); FftForward uses it as it is, the default its conjugate.
    const float exponentSign = (flags & FftForward) ? 1.0f : -1.0f;
    for (int32_t k = 1; 2 * k < h; ++k) {
        float *s = data + 2 * k;
        float *r = data + 2 * (h - k);
        const float *entry = mergeSection + 2 * k;
        const float wr = entry[0], wi = exponentSign * entry[1];  // e^(-+pi i k / h) as needed
        const float ar = s[0] + r[0], ai = s[1] - r[1];           // S + conj R
        const float dr = s[0] - r[0], di = s[1] + r[1];           // S - conj R
        // i w D
        const float pr = wr * dr - wi * di, pi = wr * di + wi * dr;
        const float qr = -pi, qi = pr;
        s[0] = ar + qr;
        s[1] = ai + qi;
        r[0] = ar - qr;
        r[1] = -(ai - qi);
    }
    if (h >= 2) {
        float *mid = data + h;
        mid[0] = 2.0f * mid[0];
        mid[1] = (flags & FftForward) ? 2.0f * mid[1] : -2.0f * mid[1];
    }
}
