// Where the harmonic values of long blocks sit, and their reconstruction from
// signed codebook pairs.
#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <vector>

#include "api/heap.h"
#include "api/scratch_arena.h"
#include "dsp/harmonics.h"
#include "tables/codec_constants.h"

namespace {

// Seven pitch bits give indices 0 to 127, five give 0 to 31. The codebook shape is fixed at 64
// rows with a stride of 24, so a 6-bit mask picks a row and bit 64 is left for the sign, which the
// decoding test below relies on.
HarmonicConfig MakeConfig(int32_t rateKhz, int32_t bitRate, int32_t length, int32_t d, int32_t pitchBits,
                          int32_t logGrid, int32_t channels = 1) {
    HarmonicConfig c{};
    c.sampleRateKhz = rateKhz;
    c.bitRateKbps = bitRate;
    c.longBlockLength = length;
    c.dimension = d;
    c.pitchMaxIndex = (1 << pitchBits) - 1;
    c.logGrid = logGrid;
    c.codebookRows = 64;
    c.subvectorCount = 2;
    c.rowStride = 24;
    c.channelCount = channels;
    return c;
}

// The variants' settings, plus synthetic rates at which few values fill wide windows.
const HarmonicConfig kConfigs[] = {
    MakeConfig(8, 8, 512, 24, 7, 1),    MakeConfig(11, 10, 512, 24, 7, 1),  MakeConfig(16, 16, 1024, 40, 7, 0),
    MakeConfig(22, 24, 1024, 40, 7, 0), MakeConfig(22, 32, 1024, 40, 7, 0), MakeConfig(44, 48, 2048, 40, 7, 0),
    MakeConfig(2, 8, 512, 6, 7, 1),     MakeConfig(1, 8, 256, 60, 5, 0),
};

// The bins of one channel's values from the spacing and width alone.
std::vector<int32_t> ExpectedBins(const HarmonicConfig &c, float spacing, int32_t width) {
    std::vector<int32_t> bins;
    // h bins lie below a centre and e above it: width 4 gives 2 and 1, width 3 gives 1 and 1. For
    // width 0, (0 - 1) / 2 truncates towards zero in C++, so a window still holds its centre bin,
    // just as for width 1.
    const int32_t h = width / 2, e = (width - 1) / 2;
    for (int32_t b = 0; b < h; ++b) bins.push_back(b);
    for (int32_t j = 1; j <= c.dimension; ++j) {
        const int32_t centre = static_cast<int32_t>(static_cast<float>(j) * spacing + kHarmonicCentreRound);
        for (int32_t b = centre - h; b <= centre + e; ++b) bins.push_back(b);
    }
    // Each of the d windows adds at least one bin, so the list already has d entries or more. The
    // resize therefore cuts it and never pads it with zeros that would read as bin 0.
    bins.resize(c.dimension);
    // One past the last bin marks a value that has no place in the block; the placement test below
    // drops such values.
    for (auto &b : bins) {
        if (b < 0 || b >= c.longBlockLength) b = c.longBlockLength;
    }
    return bins;
}

TEST(DspHarmonic, SpacingFollowsThePitchGrids) {
    for (const HarmonicConfig &c : kConfigs) {
        const float binsPerKhz = float(c.longBlockLength) / float(c.sampleRateKhz);
        float previous = 0.0f;
        for (int32_t p = 0; p <= c.pitchMaxIndex; ++p) {
            const float f = FundamentalSpacing(&c, p);
            // Since previous starts at 0, this also requires index 0 to give a spacing above zero.
            EXPECT_GT(f, previous) << "spacing grows with the index";
            previous = f;
            if (!c.logGrid) {
                EXPECT_EQ(f * kPitchGridScale, std::trunc(f * kPitchGridScale)) << "on the quarter-bin grid";
            }
        }
        const float lowest = FundamentalSpacing(&c, 0), highest = FundamentalSpacing(&c, c.pitchMaxIndex);
        if (c.logGrid) {
            EXPECT_NEAR(lowest, kPitchLogLowest * binsPerKhz, 1e-4 * lowest);
            // The bins-per-kHz factor cancels in the ratio, so this checks the span of the grid
            // independently of rate and block length.
            EXPECT_NEAR(highest / lowest, std::exp2(kPitchLogOctaves), 1e-4);
        } else {
            // Rounding to the grid can move the end points off their nominal values, hence a
            // tolerance of one grid step.
            EXPECT_NEAR(lowest, kPitchLinearLowest * binsPerKhz, kPitchGridStep);
            EXPECT_NEAR(highest, kPitchLinearSpan * kPitchLinearLowest * binsPerKhz, kPitchGridStep);
        }
    }
}

TEST(DspHarmonic, WindowWidthGrowsWithRateAndSpacing) {
    struct Case {
        int32_t rate, bitRate;
        float factor;
    };
    const Case cases[] = {{8, 8, 2.0f}, {11, 10, 3.0f}, {16, 16, 3.0f}, {22, 24, 4.0f}, {44, 48, 8.0f}};
    for (const Case &k : cases) {
        // Dimension and block length stay at 40 and 1024 for all rates, so the factor alone
        // separates the cases. The width is truncated: factor 2 and a spacing of 70 give 5.47,
        // hence 5.
        const HarmonicConfig c = MakeConfig(k.rate, k.bitRate, 1024, 40, 7, 0);
        for (int32_t p = 0; p <= c.pitchMaxIndex; p += 9) {
            const float f = FundamentalSpacing(&c, p);
            EXPECT_EQ(HarmonicWindowWidth(&c, p), static_cast<int32_t>(k.factor * 40.0f * f / 1024.0f)) << k.rate;
        }
    }
    // 22 kHz at 32 kbit/s: the narrow rule with factor 2 and rounding.
    const HarmonicConfig c = MakeConfig(22, 32, 1024, 40, 7, 0);
    for (int32_t p = 0; p <= c.pitchMaxIndex; p += 9) {
        const float f = FundamentalSpacing(&c, p);
        // Multiplying by f turns the A / f term into a constant, so before rounding the width is
        // (A + B * f) * 80 / 1024. It grows linearly with the spacing but does not start from
        // zero.
        const float width = (kHarmonicWidthA / f + kHarmonicWidthB) * 2.0f * 40.0f * f / 1024.0f + kHarmonicCentreRound;
        EXPECT_EQ(HarmonicWindowWidth(&c, p), static_cast<int32_t>(width));
    }
}

TEST(DspHarmonic, BinsFollowTheWindowsAroundEachHarmonic) {
    std::set<int32_t> widths;
    for (const HarmonicConfig &c : kConfigs) {
        for (int32_t p = 0; p <= c.pitchMaxIndex; ++p) {
            const float f = FundamentalSpacing(&c, p);
            const int32_t w = HarmonicWindowWidth(&c, p);
            widths.insert(w);
            // No expected bin is negative, so an entry that HarmonicBins leaves unwritten shows up
            // as -7.
            std::vector<int32_t> bins(c.dimension, -7);
            HarmonicBins(&c, p, bins.data());
            EXPECT_EQ(bins, ExpectedBins(c, f, w)) << "rate " << c.sampleRateKhz << " index " << p;
        }
    }
    EXPECT_TRUE(widths.count(0) && widths.count(1) && widths.count(4)) << "the cases below were reached";
}

TEST(DspHarmonic, NarrowWindowsPlaceOneValuePerCentre) {
    // With width 0 or 1 no low bins come before the first centre, so value j - 1 belongs to
    // harmonic j.
    const HarmonicConfig &c = kConfigs[0];
    int32_t checked = 0;
    for (int32_t p = 0; p <= c.pitchMaxIndex; ++p) {
        if (HarmonicWindowWidth(&c, p) > 1) continue;
        ++checked;
        std::vector<int32_t> bins(c.dimension);
        HarmonicBins(&c, p, bins.data());
        const float f = FundamentalSpacing(&c, p);
        for (int32_t j = 1; j <= c.dimension; ++j) {
            const int32_t centre = static_cast<int32_t>(j * f + kHarmonicCentreRound);
            EXPECT_EQ(bins[j - 1], centre < c.longBlockLength ? centre : c.longBlockLength);
        }
    }
    // Without this the test would also pass if the loop had skipped all indices.
    EXPECT_GT(checked, 0);
}

TEST(DspHarmonic, SixValuesInWindowsOfFour) {
    const HarmonicConfig &c = kConfigs[6];  // d = 6
    int32_t checked = 0;
    for (int32_t p = 0; p <= c.pitchMaxIndex; ++p) {
        if (HarmonicWindowWidth(&c, p) != 4) continue;
        ++checked;
        int32_t bins[6];
        HarmonicBins(&c, p, bins);
        const int32_t c1 = static_cast<int32_t>(FundamentalSpacing(&c, p) + kHarmonicCentreRound);
        // At width 4 the two low bins and the four bins around the first centre use up all six
        // values, so the second harmonic gets none.
        const int32_t want[6] = {0, 1, c1 - 2, c1 - 1, c1, c1 + 1};
        for (int32_t i = 0; i < 6; ++i) EXPECT_EQ(bins[i], want[i]) << p;
    }
    EXPECT_GT(checked, 0);
}

TEST(DspHarmonic, PlacementWritesOnlyInsideEachChannel) {
    // The loop variable is a copy, so setting two channels leaves kConfigs as it was.
    for (HarmonicConfig c : {kConfigs[2], kConfigs[7]}) {
        c.channelCount = 2;
        const int32_t L = c.longBlockLength, d = c.dimension;
        const int32_t pitches[2] = {3, c.pitchMaxIndex};
        // Starting from 7 proves that bins without a value are cleared to zero, while the 64 extra
        // floats must keep their 7.
        std::vector<float> values(2 * d), out(2 * L + 64, 7.0f);
        // Distinct nonzero values make a swapped channel or a wrong order visible.
        for (int32_t i = 0; i < 2 * d; ++i) values[i] = 1.0f + i;
        PlaceHarmonics(&c, pitches, values.data(), out.data());
        for (int32_t i = 2 * L; i < 2 * L + 64; ++i) EXPECT_EQ(out[i], 7.0f) << "beyond the last channel";
        for (int32_t ch = 0; ch < 2; ++ch) {
            std::vector<int32_t> bins(d);
            HarmonicBins(&c, pitches[ch], bins.data());
            std::vector<float> want(L, 0.0f);
            for (int32_t i = 0; i < d; ++i)
                if (bins[i] < L) want[bins[i]] = values[ch * d + i];
            EXPECT_EQ(std::vector<float>(out.begin() + ch * L, out.begin() + (ch + 1) * L), want) << ch;
        }
    }
}

TEST(DspHarmonic, DecodedComponentsComeFromSignedRowPairs) {
    ScratchArena *arena = nullptr;
    ASSERT_EQ(CreateScratchArena(&arena, 4096, nullptr), 0);
    HarmonicConfig c = MakeConfig(16, 16, 1024, 20, 7, 0, 2);
    const int32_t N = c.codebookRows, stride = c.rowStride, total = 40;
    // Rows 0 to 63 belong to the A indices and rows 64 to 127 to the B indices. Subvectors are 20
    // long, so the last 4 floats of each 24-float row go unread.
    std::vector<float> codebook(2 * N * stride);
    for (size_t i = 0; i < codebook.size(); ++i) codebook[i] = std::sin(0.7f * i);
    const int32_t lengths[2] = {20, 20};
    std::vector<int32_t> positions(total);
    // 7 and 40 share no factor, so each position occurs once. The sequence starts 3, 10, 17 and
    // spreads both subvectors over both channels.
    for (int32_t i = 0; i < total; ++i) positions[i] = (7 * i + 3) % total;  // a permutation
    // Word i pairs with word 2 + i. Subvector 0 uses A row 5 negated and B row 40 (table row 104);
    // subvector 1 uses A row 17 and B row 63 negated (table row 127).
    const int32_t words[4] = {5 | 64, 17, 40, 63 | 64};                      // A indices, then B indices
    const int32_t pitches[2] = {10, 100};
    std::vector<float> values(total, 0.0f);
    // The cursor runs on across subvectors, so the second one starts at positions[20], which is
    // 23.
    int32_t cursor = 0;
    for (int32_t i = 0; i < 2; ++i) {
        const int32_t a = words[i], b = words[2 + i];
        const float sa = (a & 64) ? -0.5f : 0.5f, sb = (b & 64) ? -0.5f : 0.5f;
        for (int32_t k = 0; k < lengths[i]; ++k)
            values[positions[cursor++]] =
                sa * codebook[(a & (N - 1)) * stride + k] + sb * codebook[(N + (b & (N - 1))) * stride + k];
    }
    std::vector<float> want(2 * 1024), got(2 * 1024, 3.0f);
    PlaceHarmonics(&c, pitches, values.data(), want.data());
    // Decoding may borrow from the arena, but it must hand everything back and leave the heap
    // alone.
    uint8_t *const top = arena->top;
    const HeapCounters heapBefore = ReadHeapCounters();
    DecodeHarmonicComponents(arena, &c, pitches, words, lengths, positions.data(), codebook.data(), got.data());
    EXPECT_EQ(ReadHeapCounters().allocations, heapBefore.allocations);
    EXPECT_EQ(arena->top, top);
    EXPECT_EQ(got, want);
    ReleaseScratchArena(&arena);
}

}  // namespace
