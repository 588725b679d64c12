#include "alignment.h"

#include <algorithm>

#include "fft.h"

namespace qar::quality {

long FindDelay(const Planar& reference, const Planar& test, size_t maxLag)
{
    if (reference.empty() || test.empty()) return 0;
    const size_t refLength = reference[0].size();
    const size_t testLength = test[0].size();
    if (refLength == 0 || testLength == 0) return 0;
    const size_t lag = std::min(maxLag, std::max(refLength, testLength) - 1);
    const long maxPositive = static_cast<long>(std::min(lag, testLength - 1));
    const long maxNegative = static_cast<long>(std::min(lag, refLength - 1));

    // The reference goes in blocks; each is correlated with the test segment that reaches
    // `lag` samples beyond it on both sides, and the cross-spectra add up. Memory then grows
    // with the search range, not with the length of the files. A transform of at least
    // block + 2 * lag points keeps every lag searched free of wrap-around.
    const Fft fft(NextPowerOfTwo(std::max<size_t>(4 * lag + 1, 1024)));
    const size_t size = fft.size();
    const size_t block = size - 2 * lag;
    std::vector<Complex> crossSpectrum(size, Complex(0.0, 0.0));
    std::vector<Complex> packed(size);
    for (size_t c = 0; c < reference.size(); ++c) {
        for (size_t start = 0; start < refLength; start += block) {
            // Reference block as the real part, test segment [start - lag, start + block + lag)
            // as the imaginary part; one transform, separated by conjugate symmetry.
            std::fill(packed.begin(), packed.end(), Complex(0.0, 0.0));
            const size_t refEnd = std::min(refLength, start + block);
            for (size_t i = start; i < refEnd; ++i) packed[i - start].real(reference[c][i]);
            const long segmentStart = static_cast<long>(start) - static_cast<long>(lag);
            for (size_t j = 0; j < block + 2 * lag; ++j) {
                const long t = segmentStart + static_cast<long>(j);
                if (t >= 0 && t < static_cast<long>(testLength)) packed[j].imag(test[c][static_cast<size_t>(t)]);
            }
            fft.Forward(packed);
            for (size_t k = 0; k < size; ++k) {
                const Complex z = packed[k];
                const Complex mirror = std::conj(packed[(size - k) % size]);
                const Complex ref = 0.5 * (z + mirror);
                const Complex tst = Complex(0.0, -0.5) * (z - mirror);
                crossSpectrum[k] += std::conj(ref) * tst;
            }
        }
    }
    fft.Inverse(crossSpectrum);

    // Index lag + d holds the sum of reference[n] * test[n + d].
    auto correlation = [&](long d) { return crossSpectrum[static_cast<size_t>(static_cast<long>(lag) + d)].real(); };
    long best = 0;
    double bestValue = correlation(0);
    for (long distance = 1; distance <= std::max(maxPositive, maxNegative); ++distance) {
        if (distance <= maxPositive && correlation(distance) > bestValue) {
            best = distance;
            bestValue = correlation(distance);
        }
        if (distance <= maxNegative && correlation(-distance) > bestValue) {
            best = -distance;
            bestValue = correlation(-distance);
        }
    }
    return best;
}

}  // namespace qar::quality
