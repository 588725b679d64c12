// PCM frames in and out: rounding, clipping, and the mid/side mapping of stereo.
#include "api/pcm_conversion.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "tables/codec_constants.h"

namespace {

// The pairs cover both clip limits, ties and non-finite input. 32766.5 lies halfway between two
// integers and goes to the even 32766, while 32767.5 would round to 32768 and so clips to 32767.
// The lower limit is -32767, so -32768 is raised to it.
TEST(PcmConversion, OutputRoundsHalvesToEvenAndClipsSymmetrically) {
    struct Case {
        float value;
        int16_t sample;
    };
    const Case cases[] = {{40000.0f, 32767},
                          {32767.5f, 32767},
                          {32767.0f, 32767},
                          {32766.5f, 32766},
                          {-40000.0f, -32767},
                          {-32767.5f, -32767},
                          {-32768.0f, -32767},
                          {-32766.5f, -32766},
                          {2.5f, 2},
                          {3.5f, 4},
                          {-2.5f, -2},
                          {0.49f, 0},
                          {-0.5f, 0},
                          {1.5f, 2},
                          {std::numeric_limits<float>::quiet_NaN(), 0},
                          {std::numeric_limits<float>::infinity(), 32767}};
    std::vector<float> output;
    for (const Case &c : cases) output.push_back(c.value);
    // No case expects 1234, so a sample that the conversion skips shows up as a mismatch.
    std::vector<int16_t> pcm(output.size(), 1234);
    ConvertFloatToPcm(output.data(), pcm.data(), static_cast<int32_t>(output.size()), 1);
    for (size_t i = 0; i < output.size(); ++i) EXPECT_EQ(pcm[i], cases[i].sample) << output[i];
}

// With 65536 samples, i - 32768 runs through every int16_t value from -32768 to 32767. The lowest
// lies outside the symmetric output range and comes back as -32767.
TEST(PcmConversion, MonoRoundTripKeepsEverySampleButTheLowest) {
    const int32_t L = 65536;
    std::vector<int16_t> pcm(L), back(L);
    for (int32_t i = 0; i < L; ++i) pcm[i] = static_cast<int16_t>(i - 32768);
    // Room for three blocks of L samples: the conversion fills the last one, and the -1 marks
    // reveal a write into the two before it.
    std::vector<float> input(3 * L, -1.0f);
    ConvertPcmToFloat(pcm.data(), input.data(), 1, L);
    for (int32_t i = 0; i < 2 * L; ++i) ASSERT_EQ(input[i], -1.0f) << "older blocks untouched";
    ConvertFloatToPcm(input.data() + 2 * L, back.data(), L, 1);
    EXPECT_EQ(back[0], -32767);
    for (int32_t i = 1; i < L; ++i) ASSERT_EQ(back[i], pcm[i]);
}

TEST(PcmConversion, StereoBecomesMidAndSideInTheNewestBlock) {
    const int32_t L = 4;
    const int16_t pcm[2 * L] = {1000, 1000, 1000, -1000, -32768, 32767, 7, -3};
    std::vector<float> input(6 * L, -1.0f);
    ConvertPcmToFloat(pcm, input.data(), 2, L);
    const float *mid = input.data() + 4 * L, *side = input.data() + 5 * L;
    EXPECT_EQ(mid[0], 2000.0f * kStereoInputScale);
    EXPECT_EQ(side[0], 0.0f);
    EXPECT_EQ(mid[1], 0.0f);
    EXPECT_EQ(side[1], 2000.0f * kStereoInputScale);
    // The frame -32768, 32767 has the sum -1 and the difference -65535, which does not fit in 16
    // bits, so the subtraction needs a wider type.
    EXPECT_EQ(mid[2], -1.0f * kStereoInputScale);
    EXPECT_EQ(side[2], -65535.0f * kStereoInputScale);
    for (int32_t i = 0; i < 4 * L; ++i) EXPECT_EQ(input[i], -1.0f);
}

TEST(PcmConversion, StereoRoundTripRestoresLeftAndRight) {
    const int32_t L = 512;
    std::vector<int16_t> pcm(2 * L), back(2 * L);
    // The remainder lies in 0 to 65534, so the samples stay within -32767 to 32767 and leave out
    // -32768, which clipping would change.
    for (int32_t i = 0; i < 2 * L; ++i) pcm[i] = static_cast<int16_t>((i * 7919) % 65535 - 32767);
    std::vector<float> input(6 * L);
    ConvertPcmToFloat(pcm.data(), input.data(), 2, L);
    // The decoder's output holds mid, then side, of the same frame.
    ConvertFloatToPcm(input.data() + 4 * L, back.data(), L, 2);
    EXPECT_EQ(back, pcm);
    // Mid plus side is twice the left sample times the input scale, so a product of 0.5 brings
    // back the left level; mid minus side does the same for the right.
    EXPECT_EQ(kStereoInputScale * kStereoOutputScale, 0.5f) << "stereo keeps the level of its input";
}

}  // namespace
