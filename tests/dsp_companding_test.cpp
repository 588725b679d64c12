// Mu-law compressor and expander, the companded quantiser and dequantiser,
// and the two ordering routines of line spectral frequencies.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "dsp/companding.h"
#include "dsp/dequantisers.h"
#include "tables/codec_constants.h"

namespace {

// A gain scale: range is the largest magnitude the compressor lets through, mu sets how strongly
// the curve bends, and step is the width of one quantiser cell measured on the compressed value. A
// step of range / 15 puts the top of the range near index 15.
struct Scale {
    float range, mu, step;
};
// Gain scales of the variants: frame gains, block gains, periodic gains.
const Scale kScales[] = {
    {60000.0f, 1000.0f, 60000.0f / 127.0f}, {4096.0f, 1000.0f, 4096.0f / 15.0f}, {25000.0f, 100.0f, 25000.0f / 15.0f}};

TEST(DspCompand, CompressorClampsToTheRange) {
    for (const Scale &s : kScales) {
        EXPECT_EQ(CompressMuLaw(s.range, s.range, s.mu), s.range);
        EXPECT_EQ(CompressMuLaw(-2.0f * s.range, s.range, s.mu), -s.range);
        EXPECT_EQ(CompressMuLaw(5.0f * s.range, s.range, s.mu), s.range);
        EXPECT_EQ(CompressMuLaw(0.0f, s.range, s.mu), 0.0f);
        // The expander limits its argument as well, so twice the range must expand to the same
        // number as the range itself.
        EXPECT_EQ(ExpandMuLaw(2.0f * s.range, s.range, s.mu), ExpandMuLaw(s.range, s.range, s.mu));
    }
}

TEST(DspCompand, ExpanderInvertsTheCompressor) {
    for (const Scale &s : kScales) {
        // Adding range / 97 in float accumulates rounding, so the walk need not land exactly on
        // the upper end. That end is therefore checked on its own after the loop, with a much
        // tighter tolerance.
        for (float x = -s.range; x <= s.range; x += s.range / 97.0f) {
            const double back = ExpandMuLaw(CompressMuLaw(x, s.range, s.mu), s.range, s.mu);
            EXPECT_NEAR(back, x, 1e-5 * s.range) << x;
        }
        EXPECT_NEAR(ExpandMuLaw(s.range, s.range, s.mu), s.range, 1e-9 * s.range);
        const double fromNegativeZero = ExpandMuLaw(-0.0f, s.range, s.mu);
        EXPECT_EQ(fromNegativeZero, 0.0);
        // The comparison with 0.0 also accepts -0.0, so the sign bit needs its own check.
        EXPECT_FALSE(std::signbit(fromNegativeZero));
    }
}

TEST(DspCompand, QuantiserPicksTheCellAndReconstructsItsMiddle) {
    for (const Scale &s : kScales) {
        int32_t index = -1;
        float value = 0.0f, reciprocal = 0.0f;
        QuantiseCompanded(0.0f, &index, &value, &reciprocal, s.range, s.mu, s.step);
        EXPECT_EQ(index, static_cast<int32_t>(kCompandLowClamp / s.step));
        QuantiseCompanded(-100.0f, &index, &value, &reciprocal, s.range, s.mu, s.step);
        EXPECT_EQ(index, 0) << "negative values fall on the lower clamp";
        int32_t previous = 0;
        for (float x = 0.0f; x <= s.range; x += s.range / 503.0f) {
            QuantiseCompanded(x, &index, &value, &reciprocal, s.range, s.mu, s.step);
            EXPECT_GE(index, previous);
            previous = index;
            const float compressed = CompressMuLaw(x, s.range, s.mu);
            // The compressed gain lies between index * step and (index + 1) * step, with a
            // relative slack of 1e-6 for float rounding. With a step of about 1666.7, index 3
            // covers 5000 to 6666.7.
            EXPECT_LE(index * s.step, compressed * (1.0f + 1e-6f));
            EXPECT_GT((index + 1) * s.step, compressed * (1.0f - 1e-6f));
            // Encoder and decoder reconstruct the same gain from the index.
            EXPECT_FLOAT_EQ(value, DequantiseGainIndex(index, s.step, s.range, s.mu) * kCompandValueScale);
            // The dequantiser of the periodic gain reconstructs the lower edge of the same cell.
            float decoded = -1.0f;
            DequantiseCompanded(index, &decoded, s.step, s.mu, s.range);
            EXPECT_LE(decoded * kCompandValueScale, value);
            EXPECT_FLOAT_EQ(decoded, static_cast<float>(ExpandMuLaw(static_cast<float>(index * s.step), s.range, s.mu)));
            if (index == 0) {
                EXPECT_EQ(decoded, 0.0f) << "index 0 is a gain of zero";
            }
            // The reciprocal belongs to the gain before kCompandValueScale is applied, which is
            // why the product carries that scale as a factor.
            EXPECT_NEAR(reciprocal * value, kCompandReciprocalNumerator * kCompandValueScale, 1e-5);
        }
        EXPECT_LT(previous, static_cast<int32_t>(s.range / s.step) + 1) << "the top of the range stays in the field";
    }
}

TEST(DspCompand, SpreadMinimumGapMovesBothNeighboursOfAClosePair) {
    // Element 0 is the guard; the routine sees elements 0 .. n.
    std::vector<float> spaced = {0.0f, 0.3f, 0.6f, 1.0f, 2.0f};
    const auto before = spaced;
    SpreadMinimumGap(4, spaced.data() + 1, 0.1f);
    EXPECT_EQ(spaced, before);

    std::vector<float> close = {0.0f, 0.5f, 0.52f, 1.0f};
    // The pair is 0.02 apart and lacks 0.08, so each side moves by 0.04, to 0.46 and 0.56.
    SpreadMinimumGap(3, close.data() + 1, 0.1f);
    EXPECT_EQ(close[0], 0.0f);
    EXPECT_FLOAT_EQ(close[1], 0.5f - 0.04f);
    EXPECT_FLOAT_EQ(close[2], 0.52f + 0.04f);
    EXPECT_NEAR(close[2] - close[1], 0.1f, 1e-6f);
    EXPECT_EQ(close[3], 1.0f);

    // Each pair sees the values the previous pair moved; the guard moves too.
    std::vector<float> chain = {0.0f, 0.05f, 0.1f};
    // The first pair becomes -0.025 and 0.075; the second then lacks 0.075 and moves 0.0375 each
    // way. The first pair ends 0.0625 apart, because the single pass does not return to it.
    SpreadMinimumGap(2, chain.data() + 1, 0.1f);
    EXPECT_FLOAT_EQ(chain[0], -0.025f);
    EXPECT_FLOAT_EQ(chain[1], 0.075f - 0.0375f);  // moved by the first pair, then by the second
    EXPECT_FLOAT_EQ(chain[2], 0.1f + 0.0375f);
}

TEST(DspCompand, SortAscendingIncludesTheGuard) {
    std::vector<float> none = {3.0f, 1.0f};
    // A count of zero leaves even a guard larger than its neighbour where it is.
    SortAscending(0, none.data() + 1);
    EXPECT_EQ(none, (std::vector<float>{3.0f, 1.0f}));
    std::vector<float> v = {0.9f, 0.1f, 0.7f, -0.2f, 0.7f, 0.3f};
    // A count of five sorts six values, guard included, and keeps both copies of 0.7.
    SortAscending(5, v.data() + 1);
    EXPECT_EQ(v, (std::vector<float>{-0.2f, 0.1f, 0.3f, 0.7f, 0.7f, 0.9f}));
    SortAscending(5, v.data() + 1);
    EXPECT_EQ(v, (std::vector<float>{-0.2f, 0.1f, 0.3f, 0.7f, 0.7f, 0.9f}));
}

}  // namespace
