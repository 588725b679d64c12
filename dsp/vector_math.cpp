#include "dsp/vector_math.h"

#include <cmath>
#include <cstring>

void CopyFloats(int32_t n, const float *src, float *dst) {
    if (n <= 0) return;
    std::memmove(dst, src, sizeof(float) * static_cast<std::size_t>(n));  // bit patterns kept, NaNs too
}

void ZeroFloats(int32_t n, float *dst) {
    for (int32_t i = 0; i < n; ++i) dst[i] = 0.0f;
}

void FillWords(int32_t n, uint32_t value, void *dst) {
    uint32_t *words = static_cast<uint32_t *>(dst);
    for (int32_t i = 0; i < n; ++i) words[i] = value;
}

void MultiplyVectors(int32_t n, const float *a, const float *b, float *out) {
    for (int32_t i = 0; i < n; ++i) out[i] = b[i] * a[i];
}

void MultiplyReversed(int32_t n, const float *a, const float *b, float *out) {
    for (int32_t i = 0; i < n; ++i) out[i] = b[-i] * a[i];
}

void ScaleCopy(int32_t n, float gain, const float *src, float *dst) {
    for (int32_t i = 0; i < n; ++i) dst[i] = src[i] * gain;
}

double DotProduct(int32_t n, const float *a, const float *b) {
    // Products of two floats are exact in double; the additions run in a fixed
    // order so every build reaches the same quantiser decisions.
    double sum = 0.0;
    int32_t i = 0;
    for (; i + 6 <= n; i += 6) {
        sum += double(a[i]) * b[i];
        sum += double(a[i + 1]) * b[i + 1];
        sum += double(a[i + 2]) * b[i + 2];
        sum += double(a[i + 3]) * b[i + 3];
        sum += double(a[i + 4]) * b[i + 4];
        sum += double(a[i + 5]) * b[i + 5];
    }
    for (; i < n; ++i) sum += double(a[i]) * b[i];
    return sum;
}

namespace {
// f x 2^n with 2^|n| formed exactly.
double ApplyPowerOfTwo(double f, int n) {
    const double scale = std::ldexp(1.0, n >= 0 ? n : -n);
    return n >= 0 ? f * scale : f / scale;
}
}  // namespace

double Exp2(double x) {
    if (!(std::fabs(x) < 1e6)) return std::exp2(x);  // infinities and NaN, far outside the working range
    const double n = std::nearbyint(x);
    const double f = std::exp2(x - n);
    return ApplyPowerOfTwo(f, static_cast<int>(n));
}

float Power(double a, double b) {
    const double c = b * std::log2(a);
    // Beyond +-200 the single-precision result is infinity or zero whatever the steps;
    // this also keeps the loops below finite for infinite or NaN exponents.
    if (!(std::fabs(c) < 200.0)) return static_cast<float>(std::exp2(c));
    double nearest = std::nearbyint(c);
    double f = static_cast<float>(std::exp2(c - nearest));
    // Range extension in steps of 2^31, so exponents beyond the integer power's range stay exact.
    const double step = std::ldexp(1.0, 31);
    while (nearest > 31.0) {
        f *= step;
        nearest -= 31.0;
    }
    while (nearest < -31.0) {
        f /= step;
        nearest += 31.0;
    }
    return static_cast<float>(ApplyPowerOfTwo(f, static_cast<int>(nearest)));
}

float NaturalLog(float x) { return static_cast<float>(std::log(static_cast<double>(x))); }

double Log2(double x) { return std::log2(x); }
