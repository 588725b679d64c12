#include "encoder/hop_sums.h"

#include "encoder/analysis_kernels_wide.h"

#if defined(__SSE2__) && defined(__x86_64__)
#include <emmintrin.h>
#define QAR_HOP_SUMS_SSE2 1
#endif

namespace {

// --- One hop, the plain way: also the tail of the side-by-side forms --------

struct LagPairChain {
    double s0, s1;
    float previous;  // x_(i-1)
};

inline void LagPairStep(LagPairChain *c, float x, bool first) {
    c->s0 += double(x) * x;
    if (!first) c->s1 += double(c->previous) * x;
    c->previous = x;
}

struct ErrorChain {
    double sum;
    float previous;  // v_(i-1)
};

inline void ErrorStep(ErrorChain *c, float v, double coefficient, bool first) {
    if (!first) {
        const double r = v + coefficient * c->previous;
        c->sum += r * r;
    }
    c->previous = v;
}

#if QAR_HOP_SUMS_SSE2

// Four hops' samples i .. i + 3 (rows a, b, c, d) turned into samples i, i + 1,
// i + 2, i + 3 of the four hops (hop j in lane j).
inline void Transpose(__m128 &a, __m128 &b, __m128 &c, __m128 &d) { _MM_TRANSPOSE4_PS(a, b, c, d); }

// Samples i .. i + 3 of four hops from v = run + i: t[j] holds sample i + j of hop q in lane q.
inline void LoadFourHops(const float *v, int32_t step, __m128 *t) {
    t[0] = _mm_loadu_ps(v);
    t[1] = _mm_loadu_ps(v + step);
    t[2] = _mm_loadu_ps(v + 2 * step);
    t[3] = _mm_loadu_ps(v + 3 * step);
    Transpose(t[0], t[1], t[2], t[3]);
}

inline __m128d Low(__m128 t) { return _mm_cvtps_pd(t); }
inline __m128d High(__m128 t) { return _mm_cvtps_pd(_mm_movehl_ps(t, t)); }

inline void Spill(__m128d v, double *out) { _mm_storeu_pd(out, v); }

// Four hops at once: lane j of pair p is hop 2 p + j.
struct LagPairLanes {
    __m128d s0[2], s1[2], previous[2];
};

// Samples i .. i + 3; the very first sample has no predecessor to pair with.
template <bool First>
inline void LagPairBlock(const float *run, int32_t step, const float *window, int32_t i, LagPairLanes *l) {
    const __m128 w = _mm_loadu_ps(window + i);
    const float *v = run + i;
    __m128 t[4] = {_mm_mul_ps(_mm_loadu_ps(v), w), _mm_mul_ps(_mm_loadu_ps(v + step), w),
                   _mm_mul_ps(_mm_loadu_ps(v + 2 * step), w), _mm_mul_ps(_mm_loadu_ps(v + 3 * step), w)};
    Transpose(t[0], t[1], t[2], t[3]);
    for (int j = 0; j < 4; ++j) {
        const __m128d lo = Low(t[j]), hi = High(t[j]);
        l->s0[0] = _mm_add_pd(l->s0[0], _mm_mul_pd(lo, lo));
        l->s0[1] = _mm_add_pd(l->s0[1], _mm_mul_pd(hi, hi));
        if (!First || j > 0) {
            l->s1[0] = _mm_add_pd(l->s1[0], _mm_mul_pd(l->previous[0], lo));
            l->s1[1] = _mm_add_pd(l->s1[1], _mm_mul_pd(l->previous[1], hi));
        }
        l->previous[0] = lo;
        l->previous[1] = hi;
    }
}

int32_t LagPairsSideBySide(const float *run, int32_t step, const float *window, int32_t length,
                           LagPairChain *chains) {
    LagPairLanes l;
    for (int p = 0; p < 2; ++p) l.s0[p] = l.s1[p] = l.previous[p] = _mm_setzero_pd();
    int32_t i = 0;
    if (length >= 4) {
        LagPairBlock<true>(run, step, window, 0, &l);
        for (i = 4; i + 4 <= length; i += 4) LagPairBlock<false>(run, step, window, i, &l);
    }
    for (int p = 0; p < 2; ++p) {
        double a[2], b[2], c[2];
        Spill(l.s0[p], a);
        Spill(l.s1[p], b);
        Spill(l.previous[p], c);
        for (int j = 0; j < 2; ++j) {
            chains[2 * p + j].s0 = a[j];
            chains[2 * p + j].s1 = b[j];
            chains[2 * p + j].previous = static_cast<float>(c[j]);  // a float widened: exact both ways
        }
    }
    return i;
}

// Four hops: start + the sum of squares, lane j of pair p hop 2 p + j.
int32_t SquaresSideBySide(const float *run, int32_t step, int32_t length, double start, double *sums) {
    __m128d s[2] = {_mm_set1_pd(start), _mm_set1_pd(start)};
    int32_t i = 0;
    for (; i + 4 <= length; i += 4) {
        __m128 t[4];
        LoadFourHops(run + i, step, t);
        for (int j = 0; j < 4; ++j) {
            const __m128d lo = Low(t[j]), hi = High(t[j]);
            s[0] = _mm_add_pd(s[0], _mm_mul_pd(lo, lo));
            s[1] = _mm_add_pd(s[1], _mm_mul_pd(hi, hi));
        }
    }
    Spill(s[0], sums);
    Spill(s[1], sums + 2);
    return i;
}

// Four hops' prediction errors over samples t = 0 .. length (length + 1 of
// them); the term of t pairs v_t with v_(t-1).
int32_t ErrorsSideBySide(const float *run, int32_t step, int32_t samples, const double *coefficients,
                         ErrorChain *chains) {
    __m128d sum[2], previous[2], c[2];
    for (int p = 0; p < 2; ++p) {
        sum[p] = previous[p] = _mm_setzero_pd();
        c[p] = _mm_loadu_pd(coefficients + 2 * p);
    }
    int32_t t0 = 0;
    for (; t0 + 4 <= samples; t0 += 4) {
        __m128 t[4];
        LoadFourHops(run + t0, step, t);
        for (int j = 0; j < 4; ++j) {
            const __m128d lo = Low(t[j]), hi = High(t[j]);
            if (t0 + j > 0) {
                const __m128d r0 = _mm_add_pd(lo, _mm_mul_pd(c[0], previous[0]));
                const __m128d r1 = _mm_add_pd(hi, _mm_mul_pd(c[1], previous[1]));
                sum[0] = _mm_add_pd(sum[0], _mm_mul_pd(r0, r0));
                sum[1] = _mm_add_pd(sum[1], _mm_mul_pd(r1, r1));
            }
            previous[0] = lo;
            previous[1] = hi;
        }
    }
    for (int p = 0; p < 2; ++p) {
        double a[2], b[2];
        Spill(sum[p], a);
        Spill(previous[p], b);
        for (int j = 0; j < 2; ++j) {
            chains[2 * p + j].sum = a[j];
            chains[2 * p + j].previous = static_cast<float>(b[j]);
        }
    }
    return t0;
}

#endif

// Groups of four hops side by side (eight at once keep more sums in flight
// but run out of registers, and measured slower); the rest one at a time.
// `group(first hop, hops in group)` sums the whole hop; the plain form is group(k, 1).
template <typename Group>
void ForEachHopGroup(int32_t k, int32_t count, Group group) {
#if QAR_HOP_SUMS_SSE2
    for (; k + 4 <= count; k += 4) group(k, 4);
#endif
    for (; k < count; ++k) group(k, 1);
}

// The 256-bit forms (when chosen) take groups of eight hops, then one of four,
// `wide(first hop, hops in group)`; returns the first hop left to the others.
#if defined(QAR_WIDE_KERNELS)
template <typename Wide>
int32_t ForEachWideHopGroup(int32_t count, int32_t chosen, Wide wide) {
    int32_t k = 0;
    if (chosen) {
        for (; k + 8 <= count; k += 8) wide(k, 8);
        if (k + 4 <= count) {
            wide(k, 4);
            k += 4;
        }
    }
    return k;
}
#endif

}  // namespace

void SumWindowedLagPairs(const float *run, int32_t step, int32_t count, const float *window, int32_t length,
                         double *lag0, double *lag1, int32_t wide) {
    int32_t first = 0;
#if defined(QAR_WIDE_KERNELS)
    first = ForEachWideHopGroup(count, wide, [&](int32_t k, int32_t hops) {
        SumWindowedLagPairsWide(run + k * step, step, hops, window, length, lag0 + k, lag1 + k);
    });
#else
    (void)wide;
#endif
    ForEachHopGroup(first, count, [&](int32_t k, int32_t hops) {
        LagPairChain chains[4];
        int32_t i = 0;
        for (int32_t h = 0; h < hops; ++h) chains[h] = LagPairChain{0.0, 0.0, 0.0f};
#if QAR_HOP_SUMS_SSE2
        if (hops == 4) i = LagPairsSideBySide(run + k * step, step, window, length, chains);
#endif
        for (int32_t h = 0; h < hops; ++h) {
            const float *v = run + (k + h) * step;
            for (int32_t j = i; j < length; ++j) LagPairStep(&chains[h], v[j] * window[j], j == 0);
            lag0[k + h] = chains[h].s0;
            lag1[k + h] = chains[h].s1;
        }
    });
}

void SumSquaresFrom(const float *run, int32_t step, int32_t count, int32_t length, double start, double *out,
                    int32_t wide) {
    int32_t first = 0;
#if defined(QAR_WIDE_KERNELS)
    first = ForEachWideHopGroup(count, wide, [&](int32_t k, int32_t hops) {
        SumSquaresFromWide(run + k * step, step, hops, length, start, out + k);
    });
#else
    (void)wide;
#endif
    ForEachHopGroup(first, count, [&](int32_t k, int32_t hops) {
        double sums[4];
        int32_t i = 0;
        for (int32_t h = 0; h < hops; ++h) sums[h] = start;
#if QAR_HOP_SUMS_SSE2
        if (hops == 4) i = SquaresSideBySide(run + k * step, step, length, start, sums);
#endif
        for (int32_t h = 0; h < hops; ++h) {
            const float *v = run + (k + h) * step;
            double s = sums[h];
            for (int32_t j = i; j < length; ++j) s += double(v[j]) * v[j];
            out[k + h] = s;
        }
    });
}

void SumPredictionErrors(const float *run, int32_t step, int32_t count, int32_t length, const double *coefficients,
                         double *out, int32_t wide) {
    const int32_t samples = length + 1;
    int32_t first = 0;
#if defined(QAR_WIDE_KERNELS)
    first = ForEachWideHopGroup(count, wide, [&](int32_t k, int32_t hops) {
        SumPredictionErrorsWide(run + k * step, step, hops, length, coefficients + k, out + k);
    });
#else
    (void)wide;
#endif
    ForEachHopGroup(first, count, [&](int32_t k, int32_t hops) {
        ErrorChain chains[4];
        int32_t t = 0;
        for (int32_t h = 0; h < hops; ++h) chains[h] = ErrorChain{0.0, 0.0f};
#if QAR_HOP_SUMS_SSE2
        if (hops == 4) t = ErrorsSideBySide(run + k * step, step, samples, coefficients + k, chains);
#endif
        for (int32_t h = 0; h < hops; ++h) {
            const float *v = run + (k + h) * step;
            for (int32_t j = t; j < samples; ++j) ErrorStep(&chains[h], v[j], coefficients[k + h], j == 0);
            out[k + h] = chains[h].sum;
        }
    });
}
