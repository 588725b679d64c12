// The tool's float-to-16-bit conversion: the vector form must give each
// sample exactly what the per-sample rule gives, at every length and offset,
// for in-range values, the clipping bounds, rounding ties, zeros, infinities
// and NaNs.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "pcm.h"

namespace qarcli {
namespace {

TEST(CliPcm, AppendedSamplesFollowTheSampleRule)
{
    const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
    const float specials[] = {0.0f,  -0.0f, 1.0f,          -1.0f,         32767.0f / 32768.0f, 32767.5f / 32768.0f,
                              0.5f / 32768.0f, 1.5f / 32768.0f, -0.5f / 32768.0f, -32768.5f / 32768.0f, 1e30f, -1e30f,
                              inf,   -inf,  nan,           1e-40f,        2.5f / 32768.0f,     -2.5f / 32768.0f};
    std::mt19937 rng(17);
    std::uniform_real_distribution<float> u(-1.2f, 1.2f);
    std::uniform_int_distribution<int> pick(0, 9);
    for (size_t length = 0; length <= 40; ++length)
        for (int trial = 0; trial < 20; ++trial) {
            std::vector<float> in(length);
            for (float& x : in) x = pick(rng) < 3 ? specials[size_t(rng()) % (sizeof specials / sizeof *specials)] : u(rng);
            std::vector<int16_t> out = {7, -7};  // appended after what is there
            AppendPcm16(in.data(), in.size(), out);
            ASSERT_EQ(out.size(), length + 2);
            EXPECT_EQ(out[0], 7);
            EXPECT_EQ(out[1], -7);
            for (size_t i = 0; i < length; ++i)
                ASSERT_EQ(out[i + 2], FloatToPcm16(in[i])) << "length " << length << " sample " << i << " value " << in[i];
        }
}

}  // namespace
}  // namespace qarcli
