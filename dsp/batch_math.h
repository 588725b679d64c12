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
// out may equal in.
void LogOfEach(int32_t n, const float *in, float *out);

// out[i] = e^in[i] for i < n, within 2 units in the last place; arguments are
// first limited to [kBatchExpLowest, kBatchExpHighest], so the result is always
// a normal finite number. out may equal in.
void ExpOfEach(int32_t n, const float *in, float *out);

constexpr float kBatchExpLowest = -87.0f;   // e^-87 = 1.6e-38, just above the smallest normal
constexpr float kBatchExpHighest = 88.0f;   // e^88 = 1.65e38, just below the largest float

#endif
