// The 256-bit analysis sums (see analysis_kernels_wide.h). This file alone
// (with search_kernels_wide.cpp) is compiled with AVX2 and without fused
// multiply-adds. Like that file it calls no inline function of a shared header
// and instantiates no shared template, so no AVX2 copy of shared code can
// reach callers on processors without AVX2; the plain tails are written out
// here for that reason.
#include "encoder/analysis_kernels_wide.h"

#if defined(QAR_WIDE_KERNELS)

#if !defined(__AVX2__) || defined(__FMA__)
#error "analysis_kernels_wide.cpp is compiled with -mavx2 and without -mfma"
#endif

#include <immintrin.h>

namespace {

// --- Autocorrelation -------------------------------------------------------------

// Lags 0 .. 4 R - 1, four a register: one broadcast of x[i] and R products a
// sample, so the R chains wait on their additions together instead of one
// group of lags after another.
// The sums of one chunk of widened samples into a, in increasing i.
template <int R>
inline void LagSumsOfChunk(const double *wide, int32_t count, __m256d *a) {
    __m256d s[R];
    for (int r = 0; r < R; ++r) s[r] = a[r];
    for (int32_t i = 0; i < count; ++i) {
        const __m256d xi = _mm256_broadcast_sd(wide + i);
        for (int r = 0; r < R; ++r) s[r] = _mm256_add_pd(s[r], _mm256_mul_pd(xi, _mm256_loadu_pd(wide + i + 4 * r)));
    }
    for (int r = 0; r < R; ++r) a[r] = s[r];
}

template <int R>
void LagSumsOf(const float *x, int32_t length, double *out) {
    constexpr int32_t span = 4 * R;
    const int32_t common = length - (span - 1);
    __m256d a[R];
    for (int r = 0; r < R; ++r) a[r] = _mm256_setzero_pd();
    // The samples widened once a chunk (with the span after it) rather than
    // once for each lag group that reads them; widening is exact.
    constexpr int32_t kChunk = 256;
    alignas(32) double wide[kChunk + span + 4];
    for (int32_t i0 = 0; i0 < common; i0 += kChunk) {
        const int32_t count = common - i0 < kChunk ? common - i0 : kChunk;
        const int32_t needed = count + span - 1;  // x[i0 .. i0 + needed - 1], all below length
        const float *from = x + i0;
        int32_t j = 0;
        for (; j + 4 <= needed; j += 4) _mm256_store_pd(wide + j, _mm256_cvtps_pd(_mm_loadu_ps(from + j)));
        for (; j < needed; ++j) wide[j] = double(from[j]);
        LagSumsOfChunk<R>(wide, count, a);
    }
    for (int r = 0; r < R; ++r) _mm256_storeu_pd(out + 4 * r, a[r]);
    // The shorter lags' last terms, still in increasing i.
    for (int32_t g = 0; g < span - 1; ++g) {
        double s = out[g];
        for (int32_t i = common > 0 ? common : 0; i < length - g; ++i) s += double(x[i]) * x[i + g];
        out[g] = s;
    }
}

// --- Hop sums ----------------------------------------------------------------------

// Samples i .. i + 3 of hops 4 p .. 4 p + 3 (rows), each times w when given,
// turned so that t[j] holds sample i + j of hop 4 p + q in lane q.
template <bool Windowed>
inline void LoadFourHops(const float *v, int32_t step, __m128 w, __m128 *t) {
    for (int q = 0; q < 4; ++q) {
        t[q] = _mm_loadu_ps(v + q * step);
        if (Windowed) t[q] = _mm_mul_ps(t[q], w);
    }
    _MM_TRANSPOSE4_PS(t[0], t[1], t[2], t[3]);
}

template <int P>
struct LagPairLanes {
    __m256d s0[P], s1[P], previous[P];
};

// Samples i .. i + 3 of 4 P hops; the very first sample has no predecessor.
template <int P, bool First>
inline void LagPairBlock(const float *run, int32_t step, const float *window, int32_t i, LagPairLanes<P> *l) {
    const __m128 w = _mm_loadu_ps(window + i);
    __m128 t[P][4];
    for (int p = 0; p < P; ++p) LoadFourHops<true>(run + 4 * p * step + i, step, w, t[p]);
    for (int j = 0; j < 4; ++j)
        for (int p = 0; p < P; ++p) {
            const __m256d x = _mm256_cvtps_pd(t[p][j]);
            l->s0[p] = _mm256_add_pd(l->s0[p], _mm256_mul_pd(x, x));
            if (!First || j > 0) l->s1[p] = _mm256_add_pd(l->s1[p], _mm256_mul_pd(l->previous[p], x));
            l->previous[p] = x;
        }
}

template <int P>
void LagPairsOf(const float *run, int32_t step, const float *window, int32_t length, double *lag0, double *lag1) {
    constexpr int32_t hops = 4 * P;
    LagPairLanes<P> l;
    for (int p = 0; p < P; ++p) l.s0[p] = l.s1[p] = l.previous[p] = _mm256_setzero_pd();
    int32_t i = 0;
    if (length >= 4) {
        LagPairBlock<P, true>(run, step, window, 0, &l);
        for (i = 4; i + 4 <= length; i += 4) LagPairBlock<P, false>(run, step, window, i, &l);
    }
    double previous[hops];
    for (int p = 0; p < P; ++p) {
        _mm256_storeu_pd(lag0 + 4 * p, l.s0[p]);
        _mm256_storeu_pd(lag1 + 4 * p, l.s1[p]);
        _mm256_storeu_pd(previous + 4 * p, l.previous[p]);
    }
    for (int32_t h = 0; h < hops; ++h) {
        const float *v = run + h * step;
        double s0 = lag0[h], s1 = lag1[h];
        float last = static_cast<float>(previous[h]);  // a float widened: exact both ways
        for (int32_t j = i; j < length; ++j) {
            const float x = v[j] * window[j];
            s0 += double(x) * x;
            if (j > 0) s1 += double(last) * x;
            last = x;
        }
        lag0[h] = s0;
        lag1[h] = s1;
    }
}

template <int P>
void SquaresOf(const float *run, int32_t step, int32_t length, double start, double *out) {
    constexpr int32_t hops = 4 * P;
    __m256d s[P];
    for (int p = 0; p < P; ++p) s[p] = _mm256_set1_pd(start);
    int32_t i = 0;
    for (; i + 4 <= length; i += 4) {
        __m128 t[P][4];
        for (int p = 0; p < P; ++p) LoadFourHops<false>(run + 4 * p * step + i, step, _mm_setzero_ps(), t[p]);
        for (int j = 0; j < 4; ++j)
            for (int p = 0; p < P; ++p) {
                const __m256d x = _mm256_cvtps_pd(t[p][j]);
                s[p] = _mm256_add_pd(s[p], _mm256_mul_pd(x, x));
            }
    }
    for (int p = 0; p < P; ++p) _mm256_storeu_pd(out + 4 * p, s[p]);
    for (int32_t h = 0; h < hops; ++h) {
        const float *v = run + h * step;
        double sum = out[h];
        for (int32_t j = i; j < length; ++j) sum += double(v[j]) * v[j];
        out[h] = sum;
    }
}

// Samples t = 0 .. length (length + 1 of them); the term of t pairs v_t with v_(t-1).
template <int P>
void ErrorsOf(const float *run, int32_t step, int32_t length, const double *coefficients, double *out) {
    constexpr int32_t hops = 4 * P;
    const int32_t samples = length + 1;
    __m256d sum[P], previous[P], c[P];
    for (int p = 0; p < P; ++p) {
        sum[p] = previous[p] = _mm256_setzero_pd();
        c[p] = _mm256_loadu_pd(coefficients + 4 * p);
    }
    int32_t t0 = 0;
    for (; t0 + 4 <= samples; t0 += 4) {
        __m128 t[P][4];
        for (int p = 0; p < P; ++p) LoadFourHops<false>(run + 4 * p * step + t0, step, _mm_setzero_ps(), t[p]);
        for (int j = 0; j < 4; ++j)
            for (int p = 0; p < P; ++p) {
                const __m256d v = _mm256_cvtps_pd(t[p][j]);
                if (t0 + j > 0) {
                    const __m256d r = _mm256_add_pd(v, _mm256_mul_pd(c[p], previous[p]));
                    sum[p] = _mm256_add_pd(sum[p], _mm256_mul_pd(r, r));
                }
                previous[p] = v;
            }
    }
    double last[hops];
    for (int p = 0; p < P; ++p) {
        _mm256_storeu_pd(out + 4 * p, sum[p]);
        _mm256_storeu_pd(last + 4 * p, previous[p]);
    }
    for (int32_t h = 0; h < hops; ++h) {
        const float *v = run + h * step;
        double e = out[h];
        float before = static_cast<float>(last[h]);
        for (int32_t j = t0; j < samples; ++j) {
            if (j > 0) {
                const double r = v[j] + coefficients[h] * before;
                e += r * r;
            }
            before = v[j];
        }
        out[h] = e;
    }
}

}  // namespace

int32_t EvaluateLsfEnvelope16Wide(const double *x, double scale, float *out, const float *table, int32_t n) {
    // Four bins a register, each lane the scalar products in the same order.
    const __m256d one = _mm256_set1_pd(1.0), s = _mm256_set1_pd(scale);
    __m256d oddRoots[8], evenRoots[8];  // x1, x3, ..., x15 and x2, x4, ..., x16
    for (int k = 0; k < 8; ++k) {
        oddRoots[k] = _mm256_set1_pd(x[2 * k]);
        evenRoots[k] = _mm256_set1_pd(x[2 * k + 1]);
    }
    int32_t i = 0;
    for (; i + 4 <= n / 2; i += 4) {
        const float *t = table + 4 * i + 2;
        const __m256d gamma = _mm256_cvtps_pd(_mm_setr_ps(t[0], t[4], t[8], t[12]));
        const __m256d v = _mm256_mul_pd(s, gamma);
        __m256d even = _mm256_mul_pd(one, _mm256_sub_pd(v, oddRoots[0]));
        __m256d odd = _mm256_mul_pd(one, _mm256_sub_pd(v, evenRoots[0]));
        __m256d evenMirror = _mm256_mul_pd(one, _mm256_add_pd(v, oddRoots[0]));
        __m256d oddMirror = _mm256_mul_pd(one, _mm256_add_pd(v, evenRoots[0]));
        for (int k = 1; k < 8; ++k) {
            even = _mm256_mul_pd(even, _mm256_sub_pd(v, oddRoots[k]));
            odd = _mm256_mul_pd(odd, _mm256_sub_pd(v, evenRoots[k]));
            evenMirror = _mm256_mul_pd(evenMirror, _mm256_add_pd(v, oddRoots[k]));
            oddMirror = _mm256_mul_pd(oddMirror, _mm256_add_pd(v, evenRoots[k]));
        }
        const __m256d up = _mm256_add_pd(one, gamma), down = _mm256_sub_pd(one, gamma);
        const __m256d front = _mm256_add_pd(_mm256_mul_pd(_mm256_mul_pd(even, even), up),
                                            _mm256_mul_pd(_mm256_mul_pd(odd, odd), down));
        const __m256d back = _mm256_add_pd(_mm256_mul_pd(_mm256_mul_pd(evenMirror, evenMirror), down),
                                           _mm256_mul_pd(_mm256_mul_pd(oddMirror, oddMirror), up));
        _mm_storeu_ps(out + i, _mm256_cvtpd_ps(front));
        // Bins n - 1 - i .. n - 4 - i: the four reversed.
        const __m128 b = _mm256_cvtpd_ps(back);
        _mm_storeu_ps(out + n - 4 - i, _mm_shuffle_ps(b, b, _MM_SHUFFLE(0, 1, 2, 3)));
    }
    return i;
}

void LagSumsWide(const float *x, int32_t length, int32_t lags, double *out) {
    switch ((lags + 3) / 4) {
        case 1: LagSumsOf<1>(x, length, out); break;
        case 2: LagSumsOf<2>(x, length, out); break;
        case 3: LagSumsOf<3>(x, length, out); break;
        case 4: LagSumsOf<4>(x, length, out); break;
        case 5: LagSumsOf<5>(x, length, out); break;
        default: LagSumsOf<6>(x, length, out); break;
    }
}

void SumWindowedLagPairsWide(const float *run, int32_t step, int32_t hops, const float *window, int32_t length,
                             double *lag0, double *lag1) {
    if (hops == 8) LagPairsOf<2>(run, step, window, length, lag0, lag1);
    else LagPairsOf<1>(run, step, window, length, lag0, lag1);
}

void SumSquaresFromWide(const float *run, int32_t step, int32_t hops, int32_t length, double start, double *out) {
    if (hops == 8) SquaresOf<2>(run, step, length, start, out);
    else SquaresOf<1>(run, step, length, start, out);
}

void SumPredictionErrorsWide(const float *run, int32_t step, int32_t hops, int32_t length,
                             const double *coefficients, double *out) {
    if (hops == 8) ErrorsOf<2>(run, step, length, coefficients, out);
    else ErrorsOf<1>(run, step, length, coefficients, out);
}

#endif
