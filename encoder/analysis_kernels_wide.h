// The 256-bit (AVX2) forms of the encoder's double-precision analysis sums:
// the envelope's autocorrelation and the transient detector's hop sums. They
// share the search kernels' build rule (a source of their own compiled for
// AVX2 on x86-64 builds only, QAR_WIDE_KERNELS) and their run-time choice
// (EncoderState::wideKernels). Every sum is the same chain of additions, in
// the same order, as its plain form; the lanes only run several chains at
// once, so the results are bit for bit those of the 128-bit and plain forms.
#ifndef QAR_ENCODER_ANALYSIS_KERNELS_WIDE_H
#define QAR_ENCODER_ANALYSIS_KERNELS_WIDE_H

#include <cstdint>

// The most lags one pass of LagSumsWide forms.
constexpr int32_t kWideMaxLags = 24;

#if defined(QAR_WIDE_KERNELS)
// out[g] = the sum of x[i] x[i + g] over i < length - g, in increasing i, for
// g < lags (1 .. kWideMaxLags), all in one pass over x. Needs length >= lags
// rounded up to a multiple of four; out has room for that many sums.
void LagSumsWide(const float *x, int32_t length, int32_t lags, double *out);

// The hop sums of hop_sums.h for exactly `hops` hops (4 or 8) starting at run.
void SumWindowedLagPairsWide(const float *run, int32_t step, int32_t hops, const float *window, int32_t length,
                             double *lag0, double *lag1);
void SumSquaresFromWide(const float *run, int32_t step, int32_t hops, int32_t length, double start, double *out);
void SumPredictionErrorsWide(const float *run, int32_t step, int32_t hops, int32_t length,
                             const double *coefficients, double *out);

// The order-16 envelope of EvaluateLsfEnvelope from the scaled cosines
// x[0..15] of the 16 frequencies (v = scale * gamma against them): bins i and
// n - 1 - i for i < n / 2, four of each a pass; returns the first i left to
// the caller.
int32_t EvaluateLsfEnvelope16Wide(const double *x, double scale, float *out, const float *table, int32_t n);
#endif

#endif
