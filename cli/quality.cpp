#include "quality.h"

#include <algorithm>
#include <cmath>

namespace qarcli {
namespace {

constexpr double kSegmentSeconds = 0.020;  // about a syllable's stationarity; the usual choice
constexpr double kSegmentFloorDb = -10.0;  // clamps keep a few bad or perfect segments from dominating
constexpr double kSegmentCeilingDb = 35.0;
// -60 dBFS mean square: quieter reference segments are treated as silence.
constexpr double kSilentMeanSquare = 32768.0 * 32768.0 * 1e-6;

double Db(double signal, double noise)
{
    if (noise <= 0.0) return kPerfectSnrDb;
    if (signal <= 0.0) return -kPerfectSnrDb;
    return 10.0 * std::log10(signal / noise);
}

}  // namespace

QualityFigures MeasureQuality(const int16_t* reference, const int16_t* decoded, size_t frames, unsigned channels,
                              unsigned sampleRate)
{
    QualityFigures q{0.0, 0.0, 0};
    const size_t segment = std::max<size_t>(1, static_cast<size_t>(std::lround(kSegmentSeconds * sampleRate)));
    double signalTotal = 0.0, noiseTotal = 0.0, segmentSum = 0.0;
    for (size_t start = 0; start < frames; start += segment) {
        size_t end = std::min(frames, start + segment);
        double signal = 0.0, noise = 0.0;
        for (size_t i = start * channels; i < end * channels; ++i) {
            double r = reference[i];
            double e = r - decoded[i];
            signal += r * r;
            noise += e * e;
        }
        signalTotal += signal;
        noiseTotal += noise;
        if (signal / double((end - start) * channels) < kSilentMeanSquare) continue;
        segmentSum += std::clamp(Db(signal, noise), kSegmentFloorDb, kSegmentCeilingDb);
        ++q.segmentsCounted;
    }
    q.snrDb = Db(signalTotal, noiseTotal);
    q.segmentalSnrDb = q.segmentsCounted ? segmentSum / q.segmentsCounted : 0.0;
    return q;
}

}  // namespace qarcli
