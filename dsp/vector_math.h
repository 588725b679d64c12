// Small routines on float arrays and elementary functions. Their walking
// order and precision are fixed, because their results feed quantiser
// decisions that must come out the same in every build.
#ifndef QAR_DSP_VECTOR_MATH_H
#define QAR_DSP_VECTOR_MATH_H

#include <cstdint>

void CopyFloats(int32_t n, const float *src, float *dst);
void ZeroFloats(int32_t n, float *dst);
void FillWords(int32_t n, uint32_t value, void *dst);
void MultiplyVectors(int32_t n, const float *a, const float *b, float *out);
// out[i] = b[-i] * a[i]: b points at the last element of its run.
void MultiplyReversed(int32_t n, const float *a, const float *b, float *out);
void ScaleCopy(int32_t n, float gain, const float *src, float *dst);
double DotProduct(int32_t n, const float *a, const float *b);
double Exp2(double x);
float Power(double a, double b);
float NaturalLog(float x);
double Log2(double x);

#endif
