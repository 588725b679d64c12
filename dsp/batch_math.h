// Natural logarithms and exponentials of whole arrays in single precision,
// for the encoder's analysis and weights, where one value costs a library call
// per coefficient otherwise. Written as plain element-by-element loops that the
// compiler turns into packed code: every element takes the same operations in
// the same order whether it lands in a packed register or in the scalar tail,
// so the results do not depend on the array length or the build.
#ifndef QAR_DSP_BATCH_MATH_H
#define QAR_DSP_BATCH_MATH_H

#include <cstdint>

// out[i] = ln in[i] for i < n, within 2 units in the last place of the exact
// value. Inputs must be positive normal numbers (the callers floor them);
// out may equal in. `wide` asks for the 256-bit form where the build has it
// (the encoder's processor check decides); the bits are the same either way.
void LogOfEach(int32_t n, const float *in, float *out, int32_t wide = 0);

// out[i] = e^in[i] for i < n, within 2 units in the last place; arguments are
// first limited to [kBatchExpLowest, kBatchExpHighest], so the result is always
// a normal finite number. out may equal in.
void ExpOfEach(int32_t n, const float *in, float *out, int32_t wide = 0);

constexpr float kBatchExpLowest = -87.0f;   // e^-87 = 1.6e-38, just above the smallest normal
constexpr float kBatchExpHighest = 88.0f;   // e^88 = 1.65e38, just below the largest float

// The reductions are the classic single-precision ones: the logarithm splits
// x = m * 2^e with m in [sqrt(1/2), sqrt(2)) and sums a polynomial in m - 1;
// the exponential splits x = k ln 2 + r with |r| <= ln 2 / 2 and scales a
// polynomial in r by 2^k built in the exponent bits. ln 2 is split in two
// parts (0.693359375 has few bits, so k times it is exact) to keep r exact.
constexpr float kBatchLn2High = 0.693359375f;
constexpr float kBatchLn2Low = -2.12194440e-4f;
constexpr float kBatchHalfSqrt2 = 0.707106781186547524f;
constexpr float kBatchLog2e = 1.44269504088896341f;
// Polynomial coefficients, highest power first.
constexpr float kBatchLogPoly[9] = {7.0376836292e-2f,  -1.1514610310e-1f, 1.1676998740e-1f,
                                    -1.2420140846e-1f, 1.4249322787e-1f,  -1.6668057665e-1f,
                                    2.0000714765e-1f,  -2.4999993993e-1f, 3.3333331174e-1f};
constexpr float kBatchExpPoly[6] = {1.9875691500e-4f, 1.3981999507e-3f, 8.3334519073e-3f,
                                    4.1665795894e-2f, 1.6666665459e-1f, 5.0000001201e-1f};

#endif
