#include "web_resample.h"

#include <cmath>
#include <cstdint>

namespace qarweb {
namespace {

// Kaiser-windowed sinc, designed for the lower of the two Nyquist frequencies N: flat to
// 0.91 N, at least 90 dB down from N on (so nothing folds back below N), the cut-off
// halfway. The filter's length follows from that transition band by Kaiser's formula.
constexpr double kPassEdge = 0.91;
constexpr double kStopEdge = 1.0;
constexpr double kAttenuationDb = 90.0;
constexpr int kStepsPerSample = 512;  // kernel table resolution, per input sample

double BesselI0(double x)
{
    double sum = 1.0, term = 1.0;
    for (int k = 1; k < 60; ++k) {
        term *= (x / (2.0 * k)) * (x / (2.0 * k));
        sum += term;
        if (term < 1e-17 * sum) break;
    }
    return sum;
}

}  // namespace

std::vector<float> Resample(const std::vector<float>& in, unsigned channels, unsigned inRate, unsigned outRate)
{
    const uint64_t inFrames = in.size() / channels;
    const uint64_t outFrames = static_cast<uint64_t>(std::llround(double(inFrames) * outRate / inRate));
    std::vector<float> out(outFrames * channels, 0.0f);
    if (inFrames == 0 || outFrames == 0) return out;

    // Frequencies in cycles per input sample.
    const double nyquist = 0.5 * (outRate < inRate ? double(outRate) / inRate : 1.0);
    const double fc = 0.5 * (kPassEdge + kStopEdge) * nyquist;
    const double transition = (kStopEdge - kPassEdge) * nyquist;
    const double beta = 0.1102 * (kAttenuationDb - 8.7);
    const double length = (kAttenuationDb - 7.95) / (2.285 * 2.0 * M_PI * transition);
    const double halfWidth = 0.5 * length;  // input samples each side
    const int tableSize = int(std::ceil(halfWidth * kStepsPerSample)) + 2;
    std::vector<double> kernel(tableSize);
    const double i0Beta = BesselI0(beta);
    for (int n = 0; n < tableSize; ++n) {
        const double x = double(n) / kStepsPerSample;
        const double r = x / halfWidth;
        if (r >= 1.0) {
            kernel[n] = 0.0;
            continue;
        }
        const double arg = 2.0 * M_PI * fc * x;
        const double sinc = x == 0.0 ? 1.0 : std::sin(arg) / arg;
        kernel[n] = 2.0 * fc * sinc * BesselI0(beta * std::sqrt(1.0 - r * r)) / i0Beta;
    }

    std::vector<double> acc(channels);
    const int64_t reach = int64_t(std::ceil(halfWidth));
    for (uint64_t k = 0; k < outFrames; ++k) {
        // Output frame k sits at input time k * inRate / outRate, kept exact in integers.
        const uint64_t num = k * inRate;
        const int64_t centre = int64_t(num / outRate);
        const double frac = double(num % outRate) / outRate;
        for (unsigned c = 0; c < channels; ++c) acc[c] = 0.0;
        int64_t first = centre - reach, last = centre + reach + 1;
        if (first < 0) first = 0;
        if (last > int64_t(inFrames) - 1) last = int64_t(inFrames) - 1;
        for (int64_t j = first; j <= last; ++j) {
            const double pos = std::fabs(double(j - centre) - frac) * kStepsPerSample;
            const int64_t i = int64_t(pos);
            if (i + 1 >= tableSize) continue;
            const double t = pos - double(i);
            const double w = kernel[i] + (kernel[i + 1] - kernel[i]) * t;
            const float* frame = &in[size_t(j) * channels];
            for (unsigned c = 0; c < channels; ++c) acc[c] += w * frame[c];
        }
        // The kernel sums to one over the input samples it spans: unity gain at DC either way.
        for (unsigned c = 0; c < channels; ++c) out[k * channels + c] = float(acc[c]);
    }
    return out;
}

}  // namespace qarweb
