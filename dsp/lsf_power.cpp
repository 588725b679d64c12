/*
 * Evaluates the envelope's power response from products over the line spectral frequencies,
 * filling out from both ends at once.
 */
#include "dsp/lsf_power.h"

#include <cmath>

#include "tables/codec_constants.h"

int32_t EvaluateLsfPowerOnGrid(const float *lsf, float *out, int32_t longLength, int32_t n, int32_t p, float *work,
                               const float *cosineTable) {
    // Also keeps n = 0 from reaching the division.
    if (n < 2) return 0;
    // With L = 2048 and n = 256 the stride is 16, so i = 0 reads cos(pi / 512).
    const int32_t stride = 2 * longLength / n;
    for (int32_t m = 1; m <= p; ++m) work[m - 1] = static_cast<float>(kEnvelopeCosineScale * std::cos(double(lsf[m])));
    for (int32_t i = 0; i < n / 2; ++i) {
        // One set of factors serves w and its mirror pi - w, whose cosine is -b.
        const float b = cosineTable[stride * (2 * i + 1)];
        const double c = 2.0 * b;
        double p1 = 1.0, q1 = 1.0, p2 = 1.0, q2 = 1.0;
        // Odd-numbered frequencies feed p1, even-numbered p2; an odd p would drop the last.
        for (int32_t m = 0; m + 1 < p; m += 2) {
            p1 *= c - work[m];
            q1 *= c + work[m];
            p2 *= c - work[m + 1];
            q2 *= c + work[m + 1];
        }
        const float p1s = static_cast<float>(p1 * p1), p2s = static_cast<float>(p2 * p2);
        const float q1s = static_cast<float>(q1 * q1), q2s = static_cast<float>(q2 * q2);
        // Equals p1s (1 + b) + p2s (1 - b).
        out[i] = static_cast<float>((double(p1s) - p2s) * b + p2s + p1s);
        // At -b the factors only flip sign, which squaring removes, while the two weights swap.
        out[n - 1 - i] = static_cast<float>((double(q2s) - q1s) * b + q2s + q1s);
    }
    return 0;
}
