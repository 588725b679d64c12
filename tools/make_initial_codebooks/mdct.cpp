/*
 * Computes a sine-windowed MDCT by writing the cosine sum as the real part of a complex FFT of
 * twice the coefficient count, with one twiddle before it and one after. MakeMdctPlan builds the
 * tables once for a length, and ComputeMdct only reads them, so one plan serves many blocks.
 */
#include "mdct.h"

#include <cmath>

namespace {
constexpr double kPi = 3.14159265358979323846;
}

MdctPlan MakeMdctPlan(int n) {
    MdctPlan plan;
    plan.n = n;
    const int size = 2 * n;
    plan.window.resize(size);
    plan.pre.resize(size);
    for (int i = 0; i < size; ++i) {
        plan.window[i] = std::sin(kPi * (i + 0.5) / size);
        plan.pre[i] = std::polar(1.0, -kPi * i / size);
    }
    const double n0 = 0.5 + n / 2.0;
    plan.post.resize(n);
    for (int k = 0; k < n; ++k) plan.post[k] = std::polar(1.0, -kPi * n0 * (k + 0.5) / n);
    plan.roots.resize(size / 2);
    for (int i = 0; i < size / 2; ++i) plan.roots[i] = std::polar(1.0, -2.0 * kPi * i / size);
    // n must be a power of two: only then do the butterfly spans end exactly at size and is the
    // bit reversal a permutation. For size 8, index 1 (001) goes to 4 (100).
    int bits = 0;
    while ((1 << bits) < size) ++bits;
    plan.reversed.resize(size);
    for (int i = 0; i < size; ++i) {
        int r = 0;
        for (int b = 0; b < bits; ++b)
            if (i & (1 << b)) r |= 1 << (bits - 1 - b);
        plan.reversed[i] = r;
    }
    return plan;
}

void ComputeMdct(const MdctPlan &plan, const float *x, double *out) {
    const int size = 2 * plan.n;
    std::vector<std::complex<double>> y(size);
    for (int i = 0; i < size; ++i) y[plan.reversed[i]] = plan.pre[i] * (plan.window[i] * double(x[i]));
    for (int span = 2; span <= size; span *= 2) {
        const int half = span / 2, step = size / span;
        for (int start = 0; start < size; start += span)
            for (int j = 0; j < half; ++j) {
                const std::complex<double> t = plan.roots[j * step] * y[start + j + half];
                y[start + j + half] = y[start + j] - t;
                y[start + j] += t;
            }
    }
    for (int k = 0; k < plan.n; ++k) out[k] = (plan.post[k] * y[k]).real();
}
