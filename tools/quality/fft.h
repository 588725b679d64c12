// Power-of-two complex FFT for the measure's analysis: cross-correlation over whole files and
// short-time spectra. Double precision, because correlation sums over millions of samples.
#pragma once

#include <complex>
#include <cstddef>
#include <vector>

namespace qar::quality {

using Complex = std::complex<double>;

class Fft {
public:
    // size must be a power of two (at least 1).
    explicit Fft(size_t size);

    size_t size() const { return size_; }

    // In place, unscaled: Inverse(Forward(x)) == size() * x.
    void Forward(std::vector<Complex>& data) const;
    void Inverse(std::vector<Complex>& data) const;

private:
    void Transform(std::vector<Complex>& data, bool inverse) const;

    size_t size_;
    std::vector<Complex> twiddles_;  // exp(-2*pi*i*k/size), k < size/2
    std::vector<size_t> bitReversed_;
};

// The smallest power of two >= n (1 for n == 0).
size_t NextPowerOfTwo(size_t n);

}  // namespace qar::quality
