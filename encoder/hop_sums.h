// Double-precision sums over the overlapping hops of the transient detector.
// Each hop's sum is one chain of additions in increasing sample order, as a
// plain loop forms it; several hops are summed side by side (one hop per
// lane), so the chains run in parallel instead of one after another and the
// results are bit for bit those of the plain loops.
#ifndef QAR_ENCODER_HOP_SUMS_H
#define QAR_ENCODER_HOP_SUMS_H

#include <cstdint>

// Hop k (of count) reads samples v_i = run[k * step + i], i < length. With
// wide set (EncoderState::wideKernels) groups of eight hops take the 256-bit
// forms; the sums are the same either way.

// With x_i = v_i * window[i] (a float product): lag0[k] = sum of x_i x_i over
// i < length, lag1[k] = sum of x_i x_(i+1) over i < length - 1, both from 0.
void SumWindowedLagPairs(const float *run, int32_t step, int32_t count, const float *window, int32_t length,
                         double *lag0, double *lag1, int32_t wide);

// out[k] = start + sum of v_i v_i over i < length.
void SumSquaresFrom(const float *run, int32_t step, int32_t count, int32_t length, double start, double *out,
                    int32_t wide);

// out[k] = sum over i < length of r_i r_i, r_i = v_(i+1) + coefficients[k] v_i, from 0.
void SumPredictionErrors(const float *run, int32_t step, int32_t count, int32_t length, const double *coefficients,
                         double *out, int32_t wide);

#endif
