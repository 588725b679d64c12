/*
 * Quantises values on a mu-law curve and rebuilds them from their indices, and also spaces out and
 * sorts short lists in place. Quantising compresses the value, truncates it to a step index, then
 * expands a point inside that cell, so the encoder gets the rebuilt value along with the index.
 * The list routines step back one element from v, so v[-1] must be valid and may be rewritten.
 */
#include "dsp/companding.h"

#include <cmath>

#include "dsp/vector_math.h"
#include "tables/codec_constants.h"

// Maps [-range, range] onto itself, with finer resolution near zero. With range 1 and mu 255, x =
// 15/255 gives log2(16) / log2(256) = 0.5. A zero range or mu would divide by zero.
float CompressMuLaw(float x, float range, float mu) {
    double clamped = x;
    if (clamped > range)
        clamped = range;
    else if (clamped < -range)
        clamped = -range;
    const double y =
        double(range) * std::log2(1.0 + double(mu) * std::fabs(clamped) / range) / std::log2(1.0 + double(mu));
    return static_cast<float>(clamped < 0.0 ? -y : y);
}

double ExpandMuLaw(float y, float range, float mu) {
    double clamped = y;
    if (clamped > range)
        clamped = range;
    else if (clamped < -range)
        clamped = -range;
    const double sign = clamped < 0.0 ? -1.0 : 1.0;  // a negative zero counts as positive
    const double magnitude = Exp2(std::log2(1.0 + double(mu)) * std::fabs(clamped) / range) - 1.0;
    return magnitude * sign * range / mu;
}

void QuantiseCompanded(float x, int32_t *indexOut, float *valueOut, float *reciprocalOut, float range, float mu,
                       float step) {
    float d = CompressMuLaw(x, range, mu);
    // The floor applies in the compressed domain, before the index is taken.
    if (d < kCompandLowClamp) d = kCompandLowClamp;
    const int32_t index = static_cast<int32_t>(std::trunc(double(d) / step));
    const float argument = static_cast<float>(double(step) * (double(index) + kCompandMidpoint));
    // The reciprocal below is taken from this v, before kCompandValueScale is applied.
    const double v = ExpandMuLaw(argument, range, mu);
    *indexOut = index;
    *valueOut = static_cast<float>(v * kCompandValueScale);
    *reciprocalOut = static_cast<float>(kCompandReciprocalNumerator / (v + kCompandReciprocalGuard));
}

// Uses its own midpoint constant and no value scale, unlike QuantiseCompanded.
void DequantiseCompanded(int32_t index, float *valueOut, float step, float mu, float range) {
    const float argument = static_cast<float>(double(step) * (double(index) + kDequantiseMidpoint));
    *valueOut = static_cast<float>(ExpandMuLaw(argument, range, mu));
}

void SpreadMinimumGap(int32_t n, float *v, float gap) {
    float *e = v - 1;  // e[0] is the guard
    for (int32_t i = 1; i <= n; ++i) {
        if (e[i] - gap < e[i - 1]) {
            // Both neighbours move by the same share of the shortfall, so their sum is kept. With
            // gap 10, the pair 100 and 104 falls short by 6. The moved e[i] then feeds the next
            // comparison.
            const float c = kSpreadShare * (e[i - 1] - e[i] + gap);
            e[i - 1] -= c;
            e[i] += c;
        }
    }
}

// Bubble sort over n + 1 elements, guard included, so n passes are enough; sorted input ends after
// one.
void SortAscending(int32_t n, float *v) {
    float *e = v - 1;
    for (int32_t pass = 0; pass < n; ++pass) {
        bool swapped = false;
        for (int32_t i = 0; i < n; ++i) {
            if (e[i] > e[i + 1]) {
                const float t = e[i];
                e[i] = e[i + 1];
                e[i + 1] = t;
                swapped = true;
            }
        }
        if (!swapped) break;
    }
}
