// Per-coefficient weights of the residual search, from the inverse envelope,
// the reconstructed band levels and the quantised gains, with exponents by
// block length and tonality. Long blocks also lower the weight of what the
// coded periodic component already reproduces.
#ifndef QAR_ENCODER_COEFFICIENT_WEIGHTS_H
#define QAR_ENCODER_COEFFICIENT_WEIGHTS_H

#include <cstdint>

#include "api/scratch_arena.h"
#include "encoder/encoder_state.h"

// W3 in: K_w / envelope; out: the weights. For medium and short blocks W2 is
// rewritten as n absolute block gains per channel. flags: tonalFlag, sparseMode.
// 16384 bytes of scratch. Returns the tuned profile's frame demand (perceptual
// entropy over residual bits), 0 for the reference profile.
float ComputeCoefficientWeights(ScratchArena *arena, float *weights, const float *levels, float *gains,
                                int32_t blockKind, const float *spectrum, const float *periodic,
                                const int32_t *flags, const EncoderState *state);

// How much of a long-block coefficient's weight stays when the coded periodic
// component reproduces it: (d_r + (u - p)^2) / (d_r + u^2), u the coefficient
// of the flattened spectrum (spectrum x ENV, the domain the periodic component
// models), p the periodic component; a ratio above `limit` is exactly 1. The
// encoder's limit is 0: the residual search still codes what the periodic
// part reproduced, since every lowering measured worse.
float PeriodicRatio(float flattened, float periodic, float limit);

// wideKernels: the encoder's choice of 256-bit kernels, which gives the same bits.
void ComputeBlockWeights(const float *levels, float *gains, float *weights, int32_t channels, int32_t blockLength,
                         int32_t blocks, float gainExponent, float weightExponent, int32_t wideKernels = 0);
// levelScale multiplies the levels' exponent (the reference encoder: 1).
void ShapeLongWeights(float *weights, const float *levels, int32_t tonalFlag, int32_t count,
                      int32_t wideKernels = 0, float levelScale = 1.0f);
// The logarithm of ShapeLongWeights' result times gain, without the exponential:
// weights[k] <- alpha ln weights[k] + beta ln levels[k] + logGain (both floored
// as there), for callers that go on in the log domain.
void ShapeLongLogWeights(float *weights, const float *levels, int32_t tonalFlag, float logGain, int32_t count,
                         int32_t wideKernels = 0, float levelScale = 1.0f);
// The exponents ShapeLongWeights raises the envelope (alpha) and the levels (beta) to.
void LongWeightExponents(int32_t tonalFlag, float *alpha, float *beta, float levelScale = 1.0f);

#endif
