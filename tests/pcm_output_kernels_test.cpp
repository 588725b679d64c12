// The packed float-to-PCM conversion against the plain per-sample rule: clip
// to +-32767, NaN to 0, round halves to even; stereo from mid and side in
// double. Random, special and half-way values, every count up to 41.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "api/pcm_conversion.h"
#include "tables/codec_constants.h"

namespace {

// NaN fails both range comparisons and reaches the self-inequality test, which must come before
// the cast because converting NaN to an integer is undefined. std::nearbyint rounds ties to even
// under the default rounding mode, so 2.5 gives 2.
int16_t PlainSample(float value) {
    if (value > 32767.0f) return 32767;
    if (value < -32767.0f) return -32767;
    if (value != value) return 0;
    return static_cast<int16_t>(std::nearbyint(value));
}

float Value(std::mt19937 &rng) {
    const float specials[] = {0.5f,     1.5f,     2.5f,      -0.5f,    -2.5f,    32766.5f,
                              32767.4f, 32767.5f, 32768.0f,  -32767.5f, -32768.0f, -0.0f,
                              1e30f,    -1e30f,   std::numeric_limits<float>::infinity(),
                              -std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN()};
    if (rng() % 4 == 0) return specials[rng() % (sizeof specials / sizeof specials[0])];
    std::uniform_real_distribution<float> wide(-40000.0f, 40000.0f);
    // About a third of these draws are exact ties, which plain uniform values would rarely hit:
    // 12.3 rounds to 12 and becomes 12.5. Floats of this size still hold the half exactly.
    return rng() % 3 == 0 ? std::round(wide(rng)) + 0.5f : wide(rng);
}

}  // namespace

TEST(PcmOutputKernels, PackedConversionMatchesThePlainRule) {
    std::mt19937 rng(21);
    for (int32_t count = 0; count <= 41; ++count)
        for (int trial = 0; trial < 20; ++trial) {
            // Stereo reads count mid values followed by count side values; mono takes the first
            // count. The extra element keeps the vector non-empty at count 0.
            std::vector<float> output(2 * static_cast<size_t>(count) + 1);
            for (float &v : output) v = Value(rng);
            // The spare last element is expected to stay 7, so comparing whole vectors also
            // catches a write just past the end.
            std::vector<int16_t> mono(count + 1, 7), want(count + 1, 7);
            ConvertFloatToPcm(output.data(), mono.data(), count, 1);
            for (int32_t i = 0; i < count; ++i) want[i] = PlainSample(output[i]);
            ASSERT_EQ(mono, want) << "mono, count " << count;
            std::vector<int16_t> stereo(2 * count + 1, 7), wantStereo(2 * count + 1, 7);
            ConvertFloatToPcm(output.data(), stereo.data(), count, 2);
            for (int32_t i = 0; i < count; ++i) {
                const double m = output[i], s = output[count + i];
                // Infinite mid and side of the same sign clip on the left, but their difference is
                // NaN, so the right sample must be 0.
                wantStereo[2 * i] = PlainSample(static_cast<float>((s + m) * kStereoOutputScale));
                wantStereo[2 * i + 1] = PlainSample(static_cast<float>((m - s) * kStereoOutputScale));
            }
            ASSERT_EQ(stereo, wantStereo) << "stereo, count " << count;
        }
}
