// Array logarithms and exponentials: accuracy over the whole working range,
// results independent of where an element sits in the array, and the limits.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "dsp/batch_math.h"
#include "encoder/processor_check.h"

namespace {

// The forms this machine can run: 0 the 128-bit (or plain) one, 1 the 256-bit one.
std::vector<int32_t> FormsHere() {
    std::vector<int32_t> forms = {0};
    if (HasWideVectors()) forms.push_back(1);
    return forms;
}

int64_t UlpsApart(float a, float b) {
    int32_t x, y;
    std::memcpy(&x, &a, sizeof x);
    std::memcpy(&y, &b, sizeof y);
    return std::llabs(int64_t(x) - int64_t(y));
}

// Every positive normal float in geometric steps, and the exponential's whole
// range in small steps, against the correctly rounded double-precision value.
TEST(DspBatchMath, WithinTwoUlpsOverTheWorkingRange) {
    struct Case {
        const char *name;
        void (*batch)(int32_t, const float *, float *, int32_t);
        double (*reference)(double);
        float first, last, step;
        bool geometric;
    };
    const Case cases[] = {
        {"log", LogOfEach, [](double x) { return std::log(x); }, FLT_MIN, FLT_MAX, 1.0003f, true},
        {"exp", ExpOfEach, [](double x) { return std::exp(x); }, kBatchExpLowest, kBatchExpHighest, 0.0007f, false},
    };
    for (const Case &c : cases) {
        std::vector<float> in, out;
        for (float x = c.first; x < c.last; x = c.geometric ? x * c.step : x + c.step) in.push_back(x);
        in.push_back(c.last);
        out.resize(in.size());
        c.batch(int32_t(in.size()), in.data(), out.data(), 0);
        int64_t worst = 0;
        for (size_t i = 0; i < in.size(); ++i) {
            const int64_t u = UlpsApart(out[i], static_cast<float>(c.reference(in[i])));
            if (u > worst) worst = u;
        }
        EXPECT_LE(worst, 2) << c.name << " over " << in.size() << " values";
    }
}

// The encoder's decisions must not depend on how an array is cut nor on the
// processor: one element at a time, in place, every length of tail and both
// vector widths give the same bits.
TEST(DspBatchMath, SameBitsWhateverTheArrayLengthPlaceAndForm) {
    std::vector<float> in;
    for (int i = 0; i < 45; ++i) in.push_back(std::ldexp(1.0f + 0.37f * float(i % 7), i - 22));
    for (auto batch : {LogOfEach, ExpOfEach}) {
        std::vector<float> whole(in.size());
        batch(int32_t(in.size()), in.data(), whole.data(), 0);
        for (int32_t form : FormsHere()) {
            for (size_t n = 1; n <= in.size(); ++n) {
                std::vector<float> part(in.begin(), in.begin() + long(n));
                batch(int32_t(n), part.data(), part.data(), form);
                ASSERT_EQ(std::memcmp(part.data(), whole.data(), n * sizeof(float)), 0)
                    << "length " << n << " form " << form;
            }
            for (size_t i = 0; i < in.size(); ++i) {
                float one;
                batch(1, &in[i], &one, form);
                ASSERT_EQ(UlpsApart(one, whole[i]), 0) << "element " << i << " form " << form;
            }
        }
    }
}

TEST(DspBatchMath, ExactPointsAndLimits) {
    const float in[6] = {1.0f, 2.0f, 0.5f, 1e-30f, FLT_MAX, FLT_MIN};
    float out[6];
    LogOfEach(6, in, out);
    EXPECT_EQ(out[0], 0.0f);
    EXPECT_NEAR(out[1], 0.693147181f, 1e-7f);
    EXPECT_NEAR(out[2], -0.693147181f, 1e-7f);
    EXPECT_NEAR(out[3], -69.0775528f, 1e-5f);
    EXPECT_NEAR(out[4], 88.7228394f, 1e-5f);
    EXPECT_NEAR(out[5], -87.3365479f, 1e-5f);

    // Arguments beyond the range are limited, so the result stays a normal,
    // finite number instead of overflowing or going subnormal.
    const float args[5] = {0.0f, -1000.0f, 1000.0f, kBatchExpLowest, kBatchExpHighest};
    float e[5];
    ExpOfEach(5, args, e);
    EXPECT_EQ(e[0], 1.0f);
    EXPECT_EQ(e[1], e[3]);
    EXPECT_EQ(e[2], e[4]);
    EXPECT_TRUE(std::isnormal(e[1]));
    EXPECT_TRUE(std::isfinite(e[2]));
}

}  // namespace
