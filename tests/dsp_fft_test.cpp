// Complex and real FFTs against a direct double-precision DFT, their orderings,
// scaling, round trips and the table cache.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "api/heap.h"
#include "dsp/fft.h"
#include "dsp/fft_kernels.h"

namespace {

constexpr double kPi = 3.14159265358979323846;

// Repeatable noise: the same seed gives the same signal on every run. The unsigned state wraps
// modulo 2^32, and its upper 24 bits are mapped to [-1, 1), so a shifted state of 2^23 gives 0.
std::vector<float> NoiseSignal(int32_t count, uint32_t seed) {
    std::vector<float> v(count);
    uint32_t s = seed * 2654435761u + 1u;
    for (auto &x : v) {
        s = s * 1664525u + 1013904223u;
        x = static_cast<float>((s >> 8) * (1.0 / 16777216.0) * 2.0 - 1.0);
    }
    return v;
}

// X_k = sum x_j e^(s 2 pi i j k / n), interleaved in and out.
std::vector<double> DirectDft(const std::vector<float> &x, int32_t n, int exponentSign) {
    std::vector<double> out(2 * n, 0.0);
    for (int32_t k = 0; k < n; ++k) {
        double re = 0.0, im = 0.0;
        for (int32_t j = 0; j < n; ++j) {
            // Whole turns are removed in integers before the angle is formed, which keeps the
            // arguments of cos and sin below one turn and the reference precise. For n = 8, j = 3,
            // k = 5 the product 15 becomes 7, an angle of 7/8 turn.
            const double angle = exponentSign * 2.0 * kPi * double((int64_t(j) * k) % n) / n;
            const double c = std::cos(angle), s = std::sin(angle);
            re += x[2 * j] * c - x[2 * j + 1] * s;
            im += x[2 * j] * s + x[2 * j + 1] * c;
        }
        out[2 * k] = re;
        out[2 * k + 1] = im;
    }
    return out;
}

// Mirrors the lowest bits of i: with 3 bits, 6 (110) becomes 3 (011). Applying it twice returns i,
// so the same mapping both makes and undoes the bit-reversed order.
int32_t Reverse(int32_t i, int32_t bits) {
    int32_t r = 0;
    for (int32_t b = 0; b < bits; ++b) r |= ((i >> b) & 1) << (bits - 1 - b);
    return r;
}

// Moves each complex point as a pair, real and imaginary part together. v must hold at least 2 *
// 2^bits elements. The template serves the float inputs as well as the double references.
template <typename T>
std::vector<T> BitReversedCopy(const std::vector<T> &v, int32_t bits) {
    std::vector<T> out(v.size());
    const int32_t n = int32_t(1) << bits;
    for (int32_t i = 0; i < n; ++i) {
        out[2 * Reverse(i, bits)] = v[2 * i];
        out[2 * Reverse(i, bits) + 1] = v[2 * i + 1];
    }
    return out;
}

// Largest deviation relative to the reference's norm.
double RelativeError(const float *got, const std::vector<double> &want, size_t count) {
    double err = 0.0, norm = 0.0;
    for (size_t i = 0; i < count; ++i) {
        err = std::fmax(err, std::fabs(got[i] - want[i]));
        norm += want[i] * want[i];
    }
    // Dividing by the norm of the whole spectrum, not by each bin, keeps bins that are close to
    // zero from demanding an impossible relative accuracy. The reference must not be all zeros.
    return err / std::sqrt(norm);
}

// Single-precision accuracy: a few units of 2^-24 times the spectrum's norm.
constexpr double kTolerance = 1e-6;

TEST(Fft, ComplexMatchesDirectDftForEverySizeAndFlagCombination) {
    struct Order {
        int32_t flags;
        bool inputReversed, outputReversed;
    };
    // The first two entries expect the same result: leaving out the order flags means natural
    // order on both sides. The last one has both sides reversed at once.
    const Order orders[] = {{0, false, false},
                            {FftNaturalOrder, false, false},
                            {FftInputBitReversed, true, false},
                            {FftOutputBitReversed, false, true},
                            {FftInputBitReversed | FftOutputBitReversed, true, true}};
    for (int32_t log2n = 1; log2n <= 12; ++log2n) {
        const int32_t n = int32_t(1) << log2n;
        const auto input = NoiseSignal(2 * n, uint32_t(log2n));
        for (int direction = 0; direction < 2; ++direction) {
            const int32_t signFlag = direction ? FftForward : FftNoScale;
            // The direct transform takes n * n steps, nearly 17 million for n = 4096, so it is
            // computed once per direction in natural order and only reordered for each flag
            // combination.
            const auto reference = DirectDft(input, n, direction ? -1 : 1);
            for (const Order &order : orders) {
                std::vector<float> data = order.inputReversed ? BitReversedCopy(input, log2n) : input;
                RunComplexFft(data.data(), log2n, signFlag | order.flags);
                const auto want = order.outputReversed ? BitReversedCopy(reference, log2n) : reference;
                EXPECT_LT(RelativeError(data.data(), want, 2 * n), kTolerance)
                    << "n = " << n << " flags " << (signFlag | order.flags);
            }
        }
    }
}

// Neither transform scales, so running both exponent signs in turn multiplies the signal by n. The
// expected values are formed in double to keep their own rounding out of the comparison.
TEST(Fft, ComplexRoundTripReturnsInputTimesSize) {
    for (int32_t log2n : {1, 2, 3, 9, 10, 11, 12}) {
        const int32_t n = int32_t(1) << log2n;
        const auto input = NoiseSignal(2 * n, 77u + log2n);
        auto data = input;
        RunComplexFft(data.data(), log2n, FftNoScale);
        RunComplexFft(data.data(), log2n, FftForward);
        std::vector<double> want(2 * n);
        for (int32_t i = 0; i < 2 * n; ++i) want[i] = double(input[i]) * n;
        EXPECT_LT(RelativeError(data.data(), want, 2 * n), kTolerance) << "n = " << n;
    }
}

TEST(Fft, ScaleFlagDividesBySizeUnlessCancelled) {
    const int32_t log2n = 6, n = 64;
    const auto input = NoiseSignal(2 * n, 5u);
    auto plain = input, scaled = input, cancelled = input;
    RunComplexFft(plain.data(), log2n, FftForward);
    RunComplexFft(scaled.data(), log2n, FftForward | FftScale);
    // FftNoScale wins over FftScale when both are set. The result must then equal the plain one
    // exactly, since no multiplication should have taken place.
    RunComplexFft(cancelled.data(), log2n, FftForward | FftScale | FftNoScale);
    for (int32_t i = 0; i < 2 * n; ++i) {
        EXPECT_FLOAT_EQ(scaled[i], plain[i] / n);
        EXPECT_EQ(cancelled[i], plain[i]);
    }
}

TEST(Fft, OnePointTransformIsTheIdentity) {
    float data[2] = {3.5f, -1.25f};
    RunComplexFft(data, 0, FftForward);
    EXPECT_EQ(data[0], 3.5f);
    EXPECT_EQ(data[1], -1.25f);
}

// Real bins X_0 .. X_(N/2) in the N + 2 float layout from a direct DFT.
std::vector<double> DirectRealDft(const std::vector<float> &x, int32_t n, int exponentSign) {
    // Real samples become complex points with zero imaginary parts. Of the n resulting bins only 0
    // .. n/2 are kept, because the others are complex conjugates of these for real input. For n =
    // 8 that is 5 bins, or 10 floats.
    std::vector<float> complexInput(2 * n, 0.0f);
    for (int32_t j = 0; j < n; ++j) complexInput[2 * j] = x[j];
    auto full = DirectDft(complexInput, n, exponentSign);
    full.resize(n + 2);
    return full;
}

TEST(Fft, RealMatchesDirectDftForEverySize) {
    for (int32_t log2n = 1; log2n <= 12; ++log2n) {
        const int32_t n = int32_t(1) << log2n;
        auto input = NoiseSignal(n, 100u + log2n);
        for (int direction = 0; direction < 2; ++direction) {
            std::vector<float> data(input);
            // The spectrum needs two floats more than the signal. They start at 123 so that a
            // transform that read them as samples or failed to overwrite them would show up in the
            // comparison.
            data.resize(n + 2, 123.0f);
            RunRealFft(data.data(), log2n, direction ? FftForward : 0);
            const auto want = DirectRealDft(input, n, direction ? -1 : 1);
            EXPECT_LT(RelativeError(data.data(), want, n + 2), kTolerance) << "N = " << n;
            // Bins 0 and N/2 of a real signal have no imaginary part, and these must be exactly
            // zero, not merely within the tolerance.
            EXPECT_EQ(data[1], 0.0f);
            EXPECT_EQ(data[n + 1], 0.0f);
        }
    }
}

TEST(Fft, RealInverseReturnsInputTimesSize) {
    for (int32_t log2n = 1; log2n <= 12; ++log2n) {
        const int32_t n = int32_t(1) << log2n;
        const auto input = NoiseSignal(n, 200u + log2n);
        std::vector<float> data(input);
        data.resize(n + 2);
        RunRealFft(data.data(), log2n, FftForward);
        data[1] = 999.0f;  // floats 1 and N + 1 are not read
        data[n + 1] = -999.0f;
        // Without FftForward the inverse uses the positive exponent, which undoes the forward
        // transform above. Only the first N floats are compared, as they hold the samples again, N
        // times too large.
        RunInverseRealFft(data.data(), log2n, FftNoScale);
        std::vector<double> want(n);
        for (int32_t i = 0; i < n; ++i) want[i] = double(input[i]) * n;
        EXPECT_LT(RelativeError(data.data(), want, n), kTolerance) << "N = " << n;
    }
}

// The inverse must be given the opposite sign to the transform it undoes: flags of 0 mean the
// positive exponent, so FftForward brings the signal back here.
TEST(Fft, RealInverseWithForwardSignUndoesThePositiveExponentTransform) {
    for (int32_t log2n : {2, 5, 12}) {
        const int32_t n = int32_t(1) << log2n;
        const auto input = NoiseSignal(n, 300u + log2n);
        std::vector<float> data(input);
        data.resize(n + 2);
        RunRealFft(data.data(), log2n, 0);
        RunInverseRealFft(data.data(), log2n, FftForward);
        std::vector<double> want(n);
        for (int32_t i = 0; i < n; ++i) want[i] = double(input[i]) * n;
        EXPECT_LT(RelativeError(data.data(), want, n), kTolerance) << "N = " << n;
    }
}

TEST(Fft, RealEdgeCases) {
    // With two samples the bins are just the sum, 3 + 5 = 8, and the difference, 3 - 5 = -2. The
    // two trailing sevens are padding to be overwritten.
    float two[4] = {3.0f, 5.0f, 7.0f, 7.0f};
    RunRealFft(two, 1, FftForward);
    EXPECT_EQ(two[0], 8.0f);
    EXPECT_EQ(two[1], 0.0f);
    EXPECT_EQ(two[2], -2.0f);
    EXPECT_EQ(two[3], 0.0f);

    // 64 samples and 2 floats of padding: the sum, 48, gathers in bin 0, and everything else
    // cancels.
    std::vector<float> constant(66, 0.75f);
    RunRealFft(constant.data(), 6, FftForward);
    EXPECT_FLOAT_EQ(constant[0], 64 * 0.75f);
    for (int32_t i = 1; i < 66; ++i) EXPECT_NEAR(constant[i], 0.0f, 1e-5f) << i;

    std::vector<float> untouched = NoiseSignal(258, 9u);
    const auto before = untouched;
    RunRealFft(untouched.data(), 8, FftForward | FftTablesOnly);
    EXPECT_EQ(untouched, before);
}

TEST(Fft, ResultsAreIdenticalAfterTheTablesAreReleased) {
    for (int32_t log2n : {4, 10, 11, 12}) {
        const int32_t n = int32_t(1) << log2n;
        // 2n + 2 floats are enough for both transforms, and the comparison below takes in the
        // whole buffer, including the part the real transform has no use for.
        const auto input = NoiseSignal(2 * n + 2, 400u + log2n);
        auto first = input, firstReal = input;
        RunComplexFft(first.data(), log2n, FftNoScale);
        RunRealFft(firstReal.data(), log2n, FftForward);
        // Forces the second runs to build their tables again. The comparison is by bits, so a
        // rebuilt table may not differ even in its last place.
        ReleaseFftTables();
        auto second = input, secondReal = input;
        RunComplexFft(second.data(), log2n, FftNoScale);
        RunRealFft(secondReal.data(), log2n, FftForward);
        EXPECT_EQ(0, std::memcmp(first.data(), second.data(), sizeof(float) * first.size())) << n;
        EXPECT_EQ(0, std::memcmp(firstReal.data(), secondReal.data(), sizeof(float) * first.size())) << n;
    }
}

TEST(Fft, TransformsAllocateNothingOnceTheirTablesExist) {
    std::vector<float> data = NoiseSignal(2 * 4096 + 2, 11u);
    // Warms up the table cache for every size before the counters are read. The second loop also
    // uses the reversed output order and the inverse, which must manage with the tables made here.
    for (int32_t log2n = 1; log2n <= 12; ++log2n) {
        RunComplexFft(data.data(), log2n, FftNoScale);
        RunRealFft(data.data(), log2n, FftForward);
    }
    const HeapCounters before = ReadHeapCounters();
    for (int32_t log2n = 1; log2n <= 12; ++log2n) {
        RunComplexFft(data.data(), log2n, FftNoScale);
        RunComplexFft(data.data(), log2n, FftForward | FftOutputBitReversed);
        RunRealFft(data.data(), log2n, FftForward);
        RunInverseRealFft(data.data(), log2n, FftNoScale);
    }
    const HeapCounters after = ReadHeapCounters();
    // Both counters are needed: a block taken and freed within one call could leave the live
    // figure unchanged.
    EXPECT_EQ(after.allocations, before.allocations);
    EXPECT_EQ(after.live, before.live);
}

TEST(Fft, MissingTablesLeaveTheDataUntouched) {
    for (int32_t log2n : {5, 12}) {
        // Cached tables would need no allocation, and the injected failure would never reach the
        // transform, so the cache has to be emptied first.
        ReleaseFftTables();
        const auto input = NoiseSignal(2 * (1 << log2n) + 2, 12u);
        auto complexData = input, realData = input, inverseData = input;
        // The argument says which allocation fails, here the very first. The data copies are made
        // beforehand so that the transform's table request is the one that meets the failure.
        FailAllocationAfter(1);
        RunComplexFft(complexData.data(), log2n, FftForward);
        FailAllocationAfter(1);
        RunRealFft(realData.data(), log2n, FftForward);
        FailAllocationAfter(1);
        RunInverseRealFft(inverseData.data(), log2n, FftNoScale);
        // The twiddle table succeeds, the bit-reversal table fails.
        ReleaseFftTables();
        auto secondTable = input;
        FailAllocationAfter(2);
        RunComplexFft(secondTable.data(), log2n, FftForward);
        // Ends the failure injection before the comparisons and before the next size.
        FailAllocationAfter(0);
        EXPECT_EQ(complexData, input);
        EXPECT_EQ(realData, input);
        EXPECT_EQ(inverseData, input);
        EXPECT_EQ(secondTable, input);
    }
    ReleaseFftTables();
}

TEST(Fft, BitReverseTableAndPermutation) {
    // Every entry is the mirrored index itself, as in table[1] = 16 and table[3] = 24 for 5 bits,
    // not an offset into the interleaved floats.
    const int32_t *table = GetBitReverseTable(5);
    ASSERT_NE(table, nullptr);
    for (int32_t i = 0; i < 32; ++i) EXPECT_EQ(table[i], Reverse(i, 5)) << i;
    for (int32_t log2n : {2, 3, 4, 7, 10, 11, 12}) {
        const auto input = NoiseSignal(2 << log2n, 13u);
        auto data = input;
        ASSERT_TRUE(PermuteBitReversed(data.data(), log2n));
        EXPECT_EQ(data, BitReversedCopy(input, log2n));
    }
}

TEST(Fft, ScaleVectorScalesEveryElement) {
    // The counts lie below, at and above a multiple of eight, so both full blocks and leftovers
    // are met if the work is done in groups. The extra last element must keep its 2.0, which shows
    // that nothing is written past count.
    for (int32_t count : {0, 1, 7, 8, 9, 23}) {
        std::vector<float> v(count + 1, 2.0f);
        ScaleVector(1.5f, v.data(), count);
        for (int32_t i = 0; i < count; ++i) EXPECT_EQ(v[i], 3.0f);
        EXPECT_EQ(v[count], 2.0f);
    }
}

}  // namespace
