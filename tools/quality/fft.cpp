/*
 * Computes forward and inverse Fourier transforms in place, with tables built once per size. The
 * constructor prepares the roots of unity and the bit-reversed index order; both directions then
 * share one butterfly routine that only reads them, and so one object can serve many buffers of
 * its size.
 */
#include "fft.h"

#include <cmath>
#include <stdexcept>

namespace qar::quality {

size_t NextPowerOfTwo(size_t n)
{
    size_t p = 1;
    while (p < n) p <<= 1;
    return p;
}

Fft::Fft(size_t size) : size_(size)
{
    // A power of two has a single bit set, so 8 & 7 is 0 while 6 & 5 is 4. Zero would pass that
    // test and is refused separately.
    if (size == 0 || (size & (size - 1)) != 0) throw std::invalid_argument("FFT size must be a power of two");
    twiddles_.resize(size / 2);
    const double step = -2.0 * M_PI / static_cast<double>(size);
    for (size_t k = 0; k < size / 2; ++k) twiddles_[k] = std::polar(1.0, step * static_cast<double>(k));
    bitReversed_.resize(size);
    unsigned bits = 0;
    while ((size_t{1} << bits) < size) ++bits;
    // Mirrors the low bits of each index: with size 8, index 3 (011) maps to 6 (110).
    for (size_t i = 0; i < size; ++i) {
        size_t r = 0;
        for (unsigned b = 0; b < bits; ++b)
            if (i & (size_t{1} << b)) r |= size_t{1} << (bits - 1 - b);
        bitReversed_[i] = r;
    }
}

void Fft::Forward(std::vector<Complex>& data) const { Transform(data, false); }

void Fft::Inverse(std::vector<Complex>& data) const { Transform(data, true); }

void Fft::Transform(std::vector<Complex>& data, bool inverse) const
{
    if (data.size() != size_) throw std::invalid_argument("FFT input has the wrong size");
    // Each pair is swapped only from its lower index; swapping from both would undo the
    // reordering.
    for (size_t i = 0; i < size_; ++i)
        if (i < bitReversed_[i]) std::swap(data[i], data[bitReversed_[i]]);
    for (size_t half = 1; half < size_; half <<= 1) {
        // Shorter butterflies step through the same table in larger strides: for size 8 the
        // strides are 4, 2 and 1.
        const size_t stride = size_ / (2 * half);
        for (size_t start = 0; start < size_; start += 2 * half) {
            for (size_t k = 0; k < half; ++k) {
                Complex w = twiddles_[k * stride];
                if (inverse) w = std::conj(w);
                Complex& a = data[start + k];
                Complex& b = data[start + k + half];
                // The product is saved first and b is written before a, because both results need
                // the old values.
                const Complex t = b * w;
                b = a - t;
                a += t;
            }
        }
    }
}

}  // namespace qar::quality
