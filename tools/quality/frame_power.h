// Short-time power spectra of a reference frame and of the test's deviation from it.
#pragma once

#include <cstddef>
#include <vector>

#include "fft.h"

namespace qar::quality {

class FrameSpectrum {
public:
    // Hann frames of frameLength samples, zero-padded to a power of two.
    explicit FrameSpectrum(size_t frameLength);

    size_t frameLength() const { return frameLength_; }
    size_t fftSize() const { return fft_.size(); }

    // The frame starting at `start` of both signals; samples at `length` and beyond count as
    // zero. Afterwards the powers hold fftSize()/2 + 1 bins each.
    void Analyse(const float* reference, const float* test, size_t length, size_t start);

    // A bin's power is its share of the frame's mean square: a sine of amplitude 1 sums to 0.5.
    const std::vector<double>& referencePower() const { return referencePower_; }
    // Power of the difference of the magnitudes, test minus reference.
    const std::vector<double>& noisePower() const { return noisePower_; }

private:
    size_t frameLength_;
    Fft fft_;
    std::vector<double> window_;
    double powerScale_ = 0.0;
    std::vector<Complex> packed_;
    std::vector<double> referencePower_;
    std::vector<double> noisePower_;
};

}  // namespace qar::quality
