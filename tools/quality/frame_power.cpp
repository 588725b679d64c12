#include "frame_power.h"

#include <algorithm>
#include <cmath>

namespace qar::quality {

FrameSpectrum::FrameSpectrum(size_t frameLength)
    : frameLength_(frameLength), fft_(NextPowerOfTwo(frameLength)), window_(frameLength), packed_(fft_.size()),
      referencePower_(fft_.size() / 2 + 1), noisePower_(fft_.size() / 2 + 1)
{
    double windowEnergy = 0.0;
    for (size_t n = 0; n < frameLength; ++n) {
        window_[n] = 0.5 - 0.5 * std::cos(2.0 * M_PI * static_cast<double>(n) / static_cast<double>(frameLength));
        windowEnergy += window_[n] * window_[n];
    }
    // Parseval over the zero-padded transform; one-sided bins carry both halves.
    powerScale_ = 2.0 / (static_cast<double>(fft_.size()) * windowEnergy);
}

void FrameSpectrum::Analyse(const float* reference, const float* test, size_t length, size_t start)
{
    std::fill(packed_.begin(), packed_.end(), Complex(0.0, 0.0));
    const size_t end = std::min(length, start + frameLength_);
    // Both real frames go through one complex transform, separated by conjugate symmetry.
    for (size_t i = start; i < end; ++i)
        packed_[i - start] = Complex(window_[i - start] * reference[i], window_[i - start] * test[i]);
    fft_.Forward(packed_);
    const size_t size = fft_.size();
    for (size_t k = 0; k <= size / 2; ++k) {
        const Complex z = packed_[k];
        const Complex mirror = std::conj(packed_[(size - k) % size]);
        const double ref = std::abs(0.5 * (z + mirror));
        const double tst = std::abs(Complex(0.0, -0.5) * (z - mirror));
        referencePower_[k] = powerScale_ * ref * ref;
        // Magnitudes only: phase changes and sub-sample shifts that a resampler or a transform
        // codec leaves are not heard as noise.
        noisePower_[k] = powerScale_ * (tst - ref) * (tst - ref);
    }
}

}  // namespace qar::quality
