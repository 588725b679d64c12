#include "web_resample.h"

#include <cmath>
#include <cstdint>

namespace qarweb {
namespace {

// Kaiser-windowed sinc. The pass band reaches 95 % of the lower Nyquist frequency; 24 zero
// crossings each side and beta 8.6 put the stop band about 85 dB down, past the 16-bit
// quantisation the encoder applies next.
constexpr double kPassFraction = 0.95;
constexpr double kZeroCrossings = 24.0;
constexpr double kBeta = 8.6;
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

    // Cutoff in cycles per input sample: below the output's Nyquist when downsampling.
    const double fc = 0.5 * kPassFraction * (outRate < inRate ? double(outRate) / inRate : 1.0);
    const double halfWidth = kZeroCrossings / (2.0 * fc);  // input samples each side
    const int tableSize = int(std::ceil(halfWidth * kStepsPerSample)) + 2;
    std::vector<double> kernel(tableSize);
    const double i0Beta = BesselI0(kBeta);
    for (int n = 0; n < tableSize; ++n) {
        const double x = double(n) / kStepsPerSample;
        const double r = x / halfWidth;
        if (r >= 1.0) {
            kernel[n] = 0.0;
            continue;
        }
        const double arg = 2.0 * M_PI * fc * x;
        const double sinc = x == 0.0 ? 1.0 : std::sin(arg) / arg;
        kernel[n] = 2.0 * fc * sinc * BesselI0(kBeta * std::sqrt(1.0 - r * r)) / i0Beta;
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
