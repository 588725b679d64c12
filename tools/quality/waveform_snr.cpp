/*
 * Walks both signals once in 20 ms steps and sums the energy of the reference and of the error.
 * The totals give the overall ratio, while each segment's clamped decibel value goes into the
 * segmental mean. Silent segments and short tails enter only the totals.
 */
#include "waveform_snr.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "quality_measure.h"

namespace qar::quality {
namespace {

constexpr double kSegmentSeconds = 0.020;  // about as long as speech stays stationary
// The clamps keep a few perfect or hopeless segments from dominating the mean.
constexpr double kSegmentFloorDb = -10.0;
constexpr double kSegmentCeilingDb = 35.0;
constexpr double kSilentMeanSquare = 1e-6;  // -60 dBFS rms

double RatioDb(double signal, double noise)
{
    // Noise is tested first, so silence reproduced as silence counts as perfect rather than as
    // 0/0.
    if (noise <= 0.0) return kPerfectSnrDb;
    if (signal <= 0.0) return -kPerfectSnrDb;
    return std::clamp(10.0 * std::log10(signal / noise), -kPerfectSnrDb, kPerfectSnrDb);
}

}  // namespace

WaveformSnr MeasureWaveformSnr(const float* reference, const float* test, size_t length, int sampleRate)
{
    // 882 samples at 44100 Hz; the minimum of 1 keeps the loop advancing at very low rates.
    const size_t segment = std::max<size_t>(1, static_cast<size_t>(std::lround(kSegmentSeconds * sampleRate)));
    double signalTotal = 0.0, noiseTotal = 0.0, segmentSum = 0.0;
    size_t segments = 0;
    for (size_t start = 0; start < length; start += segment) {
        const size_t end = std::min(length, start + segment);
        double signal = 0.0, noise = 0.0;
        for (size_t i = start; i < end; ++i) {
            const double r = reference[i];
            const double e = static_cast<double>(test[i]) - r;
            signal += r * r;
            noise += e * e;
        }
        signalTotal += signal;
        noiseTotal += noise;
        // A short tail segment says little; it still counts towards the overall SNR.
        if (2 * (end - start) < segment) continue;
        if (signal / static_cast<double>(end - start) < kSilentMeanSquare) continue;
        // An error-free segment, 200 dB from RatioDb, adds just 35 here.
        segmentSum += std::clamp(RatioDb(signal, noise), kSegmentFloorDb, kSegmentCeilingDb);
        ++segments;
    }
    WaveformSnr result;
    result.snrDb = length ? RatioDb(signalTotal, noiseTotal) : std::numeric_limits<double>::quiet_NaN();
    result.segmentalSnrDb = segments ? segmentSum / static_cast<double>(segments)
                                     : std::numeric_limits<double>::quiet_NaN();
    result.segments = segments;
    return result;
}

}  // namespace qar::quality
