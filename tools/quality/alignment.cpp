#include "alignment.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "fft.h"
#include "frame_window.h"

namespace qar::quality {

Alignment FindAlignment(SignalSource& reference, SignalSource& test, size_t maxLag)
{
    Alignment result;
    const size_t refLength = reference.frames();
    const size_t testLength = test.frames();
    if (refLength == 0 || testLength == 0) {
        result.strength = std::numeric_limits<double>::quiet_NaN();
        return result;
    }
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
    FrameWindow ref(reference), tst(test);
    double refEnergy = 0.0, testEnergy = 0.0;
    for (size_t c = 0; c < static_cast<size_t>(reference.channels()); ++c) {
        ref.restart(0);
        tst.restart(0);
        for (size_t start = 0; start < refLength; start += block) {
            // Reference block as the real part, test segment [start - lag, start + block + lag)
            // as the imaginary part; one transform, separated by conjugate symmetry.
            std::fill(packed.begin(), packed.end(), Complex(0.0, 0.0));
            const size_t refEnd = std::min(refLength, start + block);
            ref.drop(start);
            ref.fill(refEnd);
            for (size_t i = start; i < std::min(refEnd, ref.end()); ++i) {
                const double r = ref.at(i, c);
                packed[i - start].real(r);
                refEnergy += r * r;
            }
            const long segmentStart = static_cast<long>(start) - static_cast<long>(lag);
            // Test samples enter the energy once, as the segment's new part passes.
            const size_t testSeenBefore = tst.end();
            tst.drop(segmentStart > 0 ? static_cast<size_t>(segmentStart) : 0);
            tst.fill(start + block + lag);
            for (size_t f = testSeenBefore; f < tst.end(); ++f) testEnergy += static_cast<double>(tst.at(f, c)) * tst.at(f, c);
            for (size_t j = 0; j < block + 2 * lag; ++j) {
                const long t = segmentStart + static_cast<long>(j);
                if (t >= 0 && static_cast<size_t>(t) < std::min(testLength, tst.end())) {
                    packed[j].imag(tst.at(static_cast<size_t>(t), c));
                }
            }
            fft.Forward(packed);
            for (size_t k = 0; k < size; ++k) {
                const Complex z = packed[k];
                const Complex mirror = std::conj(packed[(size - k) % size]);
                const Complex refPart = 0.5 * (z + mirror);
                const Complex tstPart = Complex(0.0, -0.5) * (z - mirror);
                crossSpectrum[k] += std::conj(refPart) * tstPart;
            }
        }
        // What lies beyond the last segment still counts towards the test's energy.
        const size_t testSeenBefore = tst.end();
        for (size_t upTo = testSeenBefore; upTo < testLength;) {
            tst.drop(upTo);
            tst.fill(upTo + 65536);
            if (tst.end() <= upTo) break;
            for (size_t f = upTo; f < tst.end(); ++f) testEnergy += static_cast<double>(tst.at(f, c)) * tst.at(f, c);
            upTo = tst.end();
        }
    }
    fft.Inverse(crossSpectrum);

    // Index lag + d holds the sum of reference[n] * test[n + d], times the transform size.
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
    result.delay = best;
    const double energies = std::sqrt(refEnergy * testEnergy);
    result.strength = energies > 0.0 ? bestValue / static_cast<double>(size) / energies
                                     : std::numeric_limits<double>::quiet_NaN();
    return result;
}

long FindDelay(const Planar& reference, const Planar& test, size_t maxLag)
{
    if (reference.empty() || test.empty()) return 0;
    auto interleave = [](const Planar& planar) {
        std::vector<float> out(planar.size() * planar[0].size());
        for (size_t i = 0; i < planar[0].size(); ++i)
            for (size_t c = 0; c < planar.size(); ++c) out[i * planar.size() + c] = planar[c][i];
        return out;
    };
    const std::vector<float> ref = interleave(reference), tst = interleave(test);
    MemorySource refSource(ref, 1, static_cast<int>(reference.size()));
    MemorySource testSource(tst, 1, static_cast<int>(test.size()));
    return FindAlignment(refSource, testSource, maxLag).delay;
}

}  // namespace qar::quality
