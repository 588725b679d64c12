/*
 * Compares the FFT with a directly summed transform, then runs the inverse on the same buffer to
 * show that a round trip returns the input multiplied by the size. The other cases cover sizes and
 * buffers that must be refused and the rounding up to a power of two.
 */
#include "fft.h"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>

namespace qar::quality {
namespace {

std::vector<Complex> NaiveDft(const std::vector<Complex>& x)
{
    const size_t n = x.size();
    std::vector<Complex> out(n);
    // Reducing k * i modulo n keeps the angle within one turn, so large products cost no
    // precision: for n = 512, 511 * 511 leaves 1.
    for (size_t k = 0; k < n; ++k)
        for (size_t i = 0; i < n; ++i) out[k] += x[i] * std::polar(1.0, -2.0 * M_PI * double(k * i % n) / double(n));
    return out;
}

TEST(Fft, MatchesTheDirectTransformAndInvertsScaledBySize)
{
    for (size_t size : {1u, 2u, 4u, 8u, 64u, 512u}) {
        std::vector<Complex> x(size);
        for (size_t i = 0; i < size; ++i) x[i] = Complex(std::sin(0.37 * i + 1.0), std::cos(1.3 * i * i));
        const std::vector<Complex> expected = NaiveDft(x);
        std::vector<Complex> y = x;
        const Fft fft(size);
        fft.Forward(y);
        for (size_t k = 0; k < size; ++k) EXPECT_NEAR(std::abs(y[k] - expected[k]), 0.0, 1e-9 * size) << size << " " << k;
        fft.Inverse(y);
        for (size_t i = 0; i < size; ++i) EXPECT_NEAR(std::abs(y[i] / double(size) - x[i]), 0.0, 1e-12) << size;
    }
}

TEST(Fft, RejectsSizesThatAreNotPowersOfTwoAndMismatchedInput)
{
    EXPECT_THROW(Fft(0), std::invalid_argument);
    EXPECT_THROW(Fft(12), std::invalid_argument);
    std::vector<Complex> wrong(8);
    // 16 is a valid size, so the exception has to come from Forward's check of the buffer length.
    EXPECT_THROW(Fft(16).Forward(wrong), std::invalid_argument);
}

TEST(Fft, NextPowerOfTwo)
{
    const size_t cases[][2] = {{0, 1}, {1, 1}, {2, 2}, {3, 4}, {1024, 1024}, {1025, 2048}};
    for (const auto& c : cases) EXPECT_EQ(NextPowerOfTwo(c[0]), c[1]) << c[0];
}

}  // namespace
}  // namespace qar::quality
