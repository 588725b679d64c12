// Vector routines and elementary functions: walking order, aliasing and precision.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "dsp/vector_math.h"

namespace {

// The second pointer names the last element, b + 2, and the walk goes down from there, so the
// products are 1 * 6, 2 * 5 and 3 * 4.
TEST(DspVectorMath, MultiplyReversedReadsTheSecondOperandBackwards) {
    const float a[3] = {1, 2, 3}, b[3] = {4, 5, 6};
    float out[3];
    MultiplyReversed(3, a, b + 2, out);
    EXPECT_EQ(out[0], 6.0f);
    EXPECT_EQ(out[1], 10.0f);
    EXPECT_EQ(out[2], 12.0f);
}

// The output pointer equals an input pointer in both calls. This holds as long as element i of the
// result depends on element i of the inputs alone.
TEST(DspVectorMath, ElementwiseRoutinesAllowInPlaceUse) {
    float a[5] = {1, -2, 3, -4, 5};
    const float b[5] = {2, 2, 0.5f, -1, 0};
    MultiplyVectors(5, a, b, a);
    const float product[5] = {2, -4, 1.5f, 4, 0};
    for (int i = 0; i < 5; ++i) EXPECT_EQ(a[i], product[i]);
    ScaleCopy(5, -0.5f, a, a);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(a[i], product[i] * -0.5f);
}

TEST(DspVectorMath, CopyAndFillKeepBitPatterns) {
    // A NaN with a payload, 1.0f, negative zero and an all-ones NaN. Float comparison cannot check
    // them, since a NaN never equals itself, so the test compares bytes.
    uint32_t pattern[4] = {0x7fc01234u, 0x3f800000u, 0x80000000u, 0xffffffffu};
    float src[4], dst[5];
    std::memcpy(src, pattern, sizeof src);
    FillWords(5, 0x3dcccccdu, dst);  // 0.1f
    EXPECT_EQ(dst[4], 0.1f);
    CopyFloats(4, src, dst);
    EXPECT_EQ(std::memcmp(dst, pattern, sizeof pattern), 0);
    EXPECT_EQ(dst[4], 0.1f);
    // Zero and negative counts must write nothing, so dst[4] keeps the 0.1f that FillWords left
    // there.
    CopyFloats(0, src, dst + 4);
    CopyFloats(-3, src, dst + 4);
    EXPECT_EQ(dst[4], 0.1f);
    ZeroFloats(0, dst);
    EXPECT_EQ(std::memcmp(dst, pattern, sizeof pattern), 0);
    ZeroFloats(2, dst);
    EXPECT_EQ(dst[0], 0.0f);
    EXPECT_EQ(dst[1], 0.0f);
    EXPECT_EQ(dst[2], -0.0f);
}

TEST(DspVectorMath, DotProductAccumulatesInDouble) {
    // With a count of zero the pointers must not be read, so null is accepted.
    EXPECT_EQ(DotProduct(0, nullptr, nullptr), 0.0);
    // Single-precision accumulation would lose the 1 next to 1e14.
    const float a[3] = {1e7f, 1.0f, -1e7f}, b[3] = {1e7f, 1.0f, 1e7f};
    EXPECT_EQ(DotProduct(3, a, b), 1.0);
    // Short lengths around 6 and 12, together with 100, exercise leftover elements as well as full
    // groups should the loop be unrolled.
    for (int32_t n : {1, 5, 6, 7, 12, 13, 100}) {
        std::vector<float> x(n), y(n);
        long double want = 0.0L;
        for (int32_t i = 0; i < n; ++i) {
            x[i] = std::sin(0.37f * i) * 1000.0f;
            y[i] = std::cos(0.11f * i) + 0.25f;
            want += static_cast<long double>(x[i]) * y[i];
        }
        EXPECT_NEAR(DotProduct(n, x.data(), y.data()), static_cast<double>(want), 1e-9 * n * 1000.0) << n;
    }
}

TEST(DspVectorMath, Exp2IsExactOnIntegersAndAccurateBetween) {
    EXPECT_EQ(Exp2(-3.0), 0.125);
    EXPECT_EQ(Exp2(0.0), 1.0);
    EXPECT_EQ(Exp2(30.0), 1073741824.0);
    EXPECT_EQ(Exp2(-30.0), 1.0 / 1073741824.0);
    for (double x = -30.0; x <= 30.0; x += 0.37) EXPECT_NEAR(Exp2(x) / std::exp2(x), 1.0, 1e-15) << x;
}

TEST(DspVectorMath, PowerExtendsItsRangeInStepsOf31) {
    // The result 2^40 is a power of two and so exact in float. Exponents of 40 and -40 lie beyond
    // a single step of 31 in either direction.
    EXPECT_EQ(Power(2.0, 40.0), 1099511627776.0f);
    EXPECT_EQ(Power(2.0, -40.0), 1.0f / 1099511627776.0f);
    EXPECT_EQ(Power(4.0, 0.5), 2.0f);
    EXPECT_EQ(Power(1.0, 0.4), 1.0f);
    // The largest case, 1e7^2.5, is about 2^58. The bound of 2e-7 leaves room for little more than
    // the rounding of the float result.
    for (double a : {1e-6, 0.3, 1.7, 250.0, 32767.0, 1e7})
        for (double b : {-0.5, -0.1, 0.4, 1.0, 2.5})
            EXPECT_NEAR(Power(a, b) / std::pow(a, b), 1.0, 2e-7) << a << "^" << b;
    EXPECT_EQ(Power(0.0, 0.4), 0.0f);  // the limit, not a stuck loop
}

TEST(DspVectorMath, Logarithms) {
    EXPECT_EQ(NaturalLog(1.0f), 0.0f);
    EXPECT_FLOAT_EQ(NaturalLog(std::exp(2.5f)), 2.5f);
    EXPECT_EQ(Log2(1024.0), 10.0);
    EXPECT_DOUBLE_EQ(Log2(3.0), std::log(3.0) / std::log(2.0));
}

}  // namespace
