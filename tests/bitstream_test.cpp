// The packed frame: bit fields in the ring, the frame budget and interleave
// tables, the field lists of every variant, and packing and unpacking.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <random>
#include <utility>
#include <vector>

#include "api/scratch_arena.h"
#include "api/variant_catalogue.h"
#include "api/variant_config.h"
#include "bitstream/frame_budget.h"
#include "bitstream/frame_layout.h"
#include "bitstream/frame_record.h"

namespace {

// ---------------------------------------------------------------------------
// Set-up of one variant as the encoder and decoder build it at open.

struct ArenaHolder {
    ScratchArena *arena = nullptr;
    // One arena serves all variants a test opens in turn. The destructor releases it even when a
    // fatal assertion leaves the test early.
    ArenaHolder() { CreateScratchArena(&arena, 92000, nullptr); }
    ~ArenaHolder() { ReleaseScratchArena(&arena); }
};

struct Variant {
    VariantConfig config;
    InterleaveTables tables;
    // Indexed by block kind: 0 long, 1 medium, 2 short. The codebook sizes in tableSizes use
    // another order, long, short, medium.
    SubvectorLayout layouts[3];
    PeriodicLayout periodic;
    FrameLayout layout;
};

// The steps depend on each other: the configuration comes from the code, the tables and the field
// layout are built from the configuration, and filler is appended last because it ends every field
// list. A nonzero result from either of the first two steps gives null, which callers have to
// test.
std::unique_ptr<Variant> OpenVariant(ScratchArena *arena, uint32_t code) {
    std::unique_ptr<Variant> v(new Variant());
    if (DeriveVariantConfig(code, &v->config)) return nullptr;
    if (BuildFrameTables(arena, &v->config, &v->tables, v->layouts, &v->periodic)) return nullptr;
    BuildFrameLayout(arena, &v->layout, &v->config);
    AppendFillerFields(&v->layout, v->config.lookup);
    return v;
}

// Takes the codes from the library's own table, so a new row is covered by every test that loops
// over this list.
std::vector<uint32_t> AllVariantCodes() {
    int count = 0;
    const VariantLookup *rows = VariantCodeTable(&count);
    std::vector<uint32_t> codes;
    for (int i = 0; i < count; ++i) codes.push_back(rows[i].variantCode);
    return codes;
}

// Bits per frame of the catalogue row describing the code, or -1 without one.
int32_t CatalogueBits(uint32_t code) {
    // The walk ends at the first index for which CatalogueEntry gives null. The -1 after it lets
    // the caller leave out the comparison for codes that have no catalogue row.
    for (uint32_t entry = 0; CatalogueEntry(entry); ++entry)
        if (CatalogueEntry(entry)->variantCode == code) return static_cast<int32_t>(CatalogueRowOf(entry)->bitsPerFrame);
    return -1;
}

// The exact frame bits of the nominal rate, floored, in integers.
int32_t FloorFrameBits(const VariantConfig &c) {
    // The rate comes from the record of the rate pair and not from the variant's own parameters,
    // since generation 0 variants use records that the pair table does not list.
    const VariantParameters *nominal = ParametersForRatePair(c.sampleRateKhz, c.bitRateKbps);
    const int64_t rateHz = static_cast<int64_t>(c.sampleRate);
    // The channel count is multiplied in before the division, because flooring per channel loses
    // bits. Stereo at 22.05 kHz and 24 kbit/s gives 24000 * 1024 * 2 / 22050 = 2229, while twice
    // the floored mono value of 1114 would be 2228.
    return static_cast<int32_t>(static_cast<int64_t>(nominal->nominalBitRate) * c.longBlockLength * c.channelCount /
                                rateHz);
}

// Filler tops up the floored frame. Code 0x34440 has 3715 bits from its rate plus 8 + 5 filler
// bits, 3728 in all.
int32_t FillerBits(const VariantLookup &row) {
    int32_t bits = 0;
    for (int i = 0; i < row.fillerCount; ++i) bits += row.fillerBits[i];
    return bits;
}

// ---------------------------------------------------------------------------
// The field table of the frame format, written out independently of the
// library's walker: (record word, width) in frame order, filler excluded.

using FieldList = std::vector<std::pair<int32_t, int32_t>>;

// Builds the list for one block kind (0 long, 1 medium, 2 short). The word numbers are literals on
// purpose: taking them from the library would let a shifted record pass unnoticed. The ranges
// adjoin: levels from 620, choices from 652, gains from 684, envelope from 718, pitch from 764,
// periodic indices from 766, their gains from 806.
FieldList ExpectedFields(const VariantConfig &c, int32_t kind) {
    FieldList f;
    const int32_t K = c.channelCount;
    auto subvectors = [&](int32_t first, int32_t n, int32_t bits) {
        std::vector<int32_t> counts(n);
        // The first bits % n subvectors get one bit more. 40 bits over 3 subvectors become 14, 13
        // and 13.
        for (int32_t i = 0; i < n; ++i) counts[i] = bits / n + (i < bits % n ? 1 : 0);
        for (int32_t i = 0; i < n; ++i) {
            // A subvector has two indices, and an odd bit goes to the first: 13 bits are sent as 7
            // and 6. In the frame the two follow each other, while in the record all first indices
            // precede all second ones, hence the offset of n.
            f.push_back({first + i, (counts[i] + 1) / 2});
            f.push_back({first + n + i, counts[i] / 2});
        }
    };
    auto envelope = [&]() {
        for (int32_t ch = 0; ch < K; ++ch) {
            // Each channel owns 23 words, of which the set, the first stage and the splits use the
            // leading ones. With 4 splits that is 6 words, and the second channel still starts at
            // 741.
            f.push_back({718 + 23 * ch, c.lsfSetBits});
            f.push_back({718 + 23 * ch + 1, c.lsfFirstStageBits});
            for (int32_t s = 0; s < c.lsfSplitCount; ++s) f.push_back({718 + 23 * ch + 2 + s, c.lsfSecondStageBits});
        }
    };
    // The type leads the frame because the reader has to know the block kind before it can choose
    // a field list.
    f.push_back({809, 4});
    // Sets with a nominal rate of 6000 spend no bits on the sparse mode, and neither do short
    // frames at any rate.
    const bool sparse = c.parameters->nominalBitRate != 6000.0f;
    if (kind != 2 && sparse) f.push_back({808, 2});
    if (kind == 0) {
        subvectors(0, c.longSubvectorCount, c.longResidualBits);
        for (int32_t ch = 0; ch < K; ++ch)
            for (int32_t k = 0; k < c.longLevelSplitCount; ++k)
                f.push_back({620 + ch * c.longLevelSplitCount + k, c.longLevelBits});
        for (int32_t ch = 0; ch < K; ++ch) f.push_back({652 + ch, 1});
        for (int32_t ch = 0; ch < K; ++ch) f.push_back({684 + ch, c.globalGainBits});
        envelope();
        // The channels share one bit budget and one run of subvectors here, whereas pitch and gain
        // below are sent per channel, in pairs.
        subvectors(766, c.periodicSubvectorCount, K * c.periodicBitsPerChannel);
        for (int32_t ch = 0; ch < K; ++ch) {
            f.push_back({764 + ch, c.pitchBits});
            f.push_back({806 + ch, c.periodicGainBits});
        }
        // Only long frames carry the periodic part, so the two shorter kinds continue with a
        // different list.
        return f;
    }
    const bool medium = kind == 1;
    // Blocks per channel for the chosen kind. The loops below run over channel, then block, and
    // the record words follow the same order.
    const int32_t B = medium ? c.mediumBlocksPerChannel : c.shortBlocksPerChannel;
    const int32_t s = medium ? c.mediumLevelSplitCount : c.shortLevelSplitCount;
    const int32_t levelBits = medium ? c.mediumLevelBits : c.shortLevelBits;
    if (medium)
        subvectors(0, c.mediumSubvectorCount, c.mediumResidualBits);
    else
        subvectors(0, c.shortSubvectorCount, c.shortResidualBits);
    // Levels are numbered by channel, block and split. With 2 medium blocks of 4 splits, split 2
    // of block 1 in channel 1 is word 620 + (1 * 2 + 1) * 4 + 2 = 634.
    for (int32_t ch = 0; ch < K; ++ch)
        for (int32_t j = 0; j < B; ++j)
            for (int32_t k = 0; k < s; ++k) f.push_back({620 + (ch * B + j) * s + k, levelBits});
    for (int32_t ch = 0; ch < K; ++ch)
        for (int32_t j = 0; j < B; ++j) f.push_back({652 + ch * B + j, 1});
    for (int32_t ch = 0; ch < K; ++ch) {
        // A channel has B + 1 gain words, the frame gain followed by one per block. With 16 short
        // blocks channel 1 starts at 684 + 17 = 701 and ends at 717, the last word before the
        // envelope.
        f.push_back({684 + ch * (B + 1), c.globalGainBits});
        for (int32_t j = 1; j <= B; ++j) f.push_back({684 + ch * (B + 1) + j, c.blockGainBits});
    }
    envelope();
    return f;
}

// Frame types grouped by the block kind they select, with -1 filling up the shorter rows. Loops
// over a row have to skip the negative entries.
const int32_t kTypesOfKind[3][5] = {{0, 1, 3, 5, 6}, {4, 7, 8, -1, -1}, {2, -1, -1, -1, -1}};

// ---------------------------------------------------------------------------
// Bit fields in the ring.

int BitAt(const uint8_t *ring, int32_t position) { return ring[position / 8] >> (position % 8) & 1; }

// Starts fields of every width at every bit of the last byte. Three bytes are enough: the longest
// case takes 7 + 16 = 23 bits counted from that byte's start, so no field runs into its own
// beginning.
TEST(BitstreamFields, FieldsCrossingTheRingEndContinueAtByteZero) {
    constexpr uint16_t kRingSize = 3;
    constexpr int32_t kRingBits = 8 * kRingSize;
    const uint16_t patterns[] = {0xFFFF, 0xA5C3, 0x0001, 0x8000, 0x5A5A};
    for (int width = 1; width <= 16; ++width) {
        for (uint8_t offset = 0; offset < 8; ++offset) {
            for (uint16_t pattern : patterns) {
                // The shift is done on an unsigned int, so width 16 gives the mask 0xFFFF without
                // overflowing a 16-bit type.
                const uint16_t value = static_cast<uint16_t>(pattern & ((1u << width) - 1u));
                // Starting from all ones shows both sides of a write: bits below the offset have
                // to survive, and bits above the field have to be cleared.
                uint8_t ring[kRingSize] = {0xFF, 0xFF, 0xFF};
                uint16_t bytePos = kRingSize - 1;
                uint8_t bitOff = offset;
                WriteField(ring, kRingSize, &bytePos, &bitOff, value, width);
                const int32_t start = 8 * (kRingSize - 1) + offset;
                // The cursor wraps with the ring. Offset 7 and width 16 start at bit 23 and end at
                // (23 + 16) % 24 = 15, which is byte 1, bit 7.
                const int32_t end = (start + width) % kRingBits;
                EXPECT_EQ(bytePos, end / 8) << width << " " << int(offset);
                EXPECT_EQ(bitOff, end % 8) << width << " " << int(offset);
                for (int b = 0; b < width; ++b)
                    ASSERT_EQ(BitAt(ring, (start + b) % kRingBits), value >> b & 1)
                        << "width " << width << " offset " << int(offset) << " bit " << b;
                for (int b = 0; b < offset; ++b)
                    EXPECT_EQ(BitAt(ring, 8 * (kRingSize - 1) + b), 1) << "bits before the field are kept";
                // A field that fills its last byte leaves no partial byte to look at. The byte
                // after it keeps its old content until the next write, as the following test
                // shows.
                if ((offset + width) % 8 != 0) {
                    for (int b = end % 8; b < 8; ++b)
                        EXPECT_EQ(BitAt(ring, 8 * (end / 8) + b), 0) << "nothing stale follows the field";
                }

                // Reads from the same start with a cursor of its own, so that both cursors can be
                // compared at the end. The odd start value of the result exposes a read that
                // stores nothing.
                uint16_t readPos = kRingSize - 1;
                uint8_t readOff = offset;
                uint16_t back = 0xDEAD;
                ReadField(ring, kRingSize, &readPos, &readOff, &back, width);
                EXPECT_EQ(back, value) << width << " " << int(offset);
                EXPECT_EQ(readPos, bytePos);
                EXPECT_EQ(readOff, bitOff);
            }
        }
    }
}

TEST(BitstreamFields, FieldEndingOnAByteBoundaryMovesToTheNextByte) {
    struct Case { uint8_t offset; int width; };
    // In every case offset plus width is a multiple of 8, for example 3 + 13 = 16, which moves the
    // cursor two bytes on and back to bit 0.
    const Case cases[] = {{0, 8}, {4, 4}, {7, 1}, {3, 13}, {0, 16}};
    for (const Case &c : cases) {
        uint8_t ring[8];
        std::fill(ring, ring + 8, 0xFF);
        uint16_t bytePos = 2;
        uint8_t bitOff = c.offset;
        WriteField(ring, 8, &bytePos, &bitOff, 0, c.width);
        const uint16_t next = static_cast<uint16_t>(2 + (c.offset + c.width) / 8);
        EXPECT_EQ(bytePos, next);
        EXPECT_EQ(bitOff, 0);
        EXPECT_EQ(ring[next], 0xFF) << "the next byte is not touched yet";
        // Writing a single one bit is enough to see the clearing: the byte held 0xFF, and 0x01
        // means its seven upper bits were wiped.
        WriteField(ring, 8, &bytePos, &bitOff, 1, 1);
        EXPECT_EQ(ring[next], 0x01) << "the next field clears the byte it starts";
    }
}

TEST(BitstreamFields, AValueTooWideIsCutToItsField) {
    uint8_t ring[2] = {0, 0};
    uint16_t bytePos = 0;
    uint8_t bitOff = 0;
    WriteField(ring, 2, &bytePos, &bitOff, 0x1F, 3);
    // Five zero bits complete the byte, so the check below covers all eight bits: 0x1F keeps its
    // low three bits, 0x07, and nothing of bits 3 and 4 spills over.
    WriteField(ring, 2, &bytePos, &bitOff, 0, 5);
    EXPECT_EQ(ring[0], 0x07);
}

TEST(BitstreamFields, UnusableRingsAreNeverTouched) {
    uint8_t guard[16];
    std::fill(guard, guard + 16, 0x5A);
    // The ring lies in the middle of the guard array, so a stray write just before or just after
    // it shows up as a changed 0x5A.
    uint8_t *ring = guard + 4;
    struct Case { uint8_t *ring; uint16_t size; uint16_t bytePos; };
    // A missing ring, an empty ring, a position equal to the size and one far beyond it. A byte
    // position is valid only while it is less than the size.
    const Case cases[] = {{nullptr, 8, 0}, {ring, 0, 0}, {ring, 8, 8}, {ring, 8, 300}};
    for (const Case &c : cases) {
        uint16_t bytePos = c.bytePos;
        uint8_t bitOff = 3;
        WriteField(c.ring, c.size, &bytePos, &bitOff, 0x1234, 16);
        uint16_t value = 99;
        ReadField(c.ring, c.size, &bytePos, &bitOff, &value, 16);
        // A refused read stores zero instead of leaving the old value, and neither call moves the
        // cursor.
        EXPECT_EQ(value, 0);
        EXPECT_EQ(bytePos, c.bytePos);
        EXPECT_EQ(bitOff, 3);
    }
    for (uint8_t byte : guard) EXPECT_EQ(byte, 0x5A);
}

TEST(BitstreamFields, SplitEvenlyGivesTheFirstSubvectorsTheRemainder) {
    uint8_t bits[4];
    int32_t lengths[4];
    // Bits and lengths are spread separately. 58 bits over 4 leave a remainder of 2, and so do the
    // 10 * 3 = 30 values, so in both lists the first two subvectors get one more.
    SplitEvenly(bits, lengths, 4, 58, 10, 3);
    const uint8_t expectedBits[4] = {15, 15, 14, 14};
    const int32_t expectedLengths[4] = {8, 8, 7, 7};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(bits[i], expectedBits[i]);
        EXPECT_EQ(lengths[i], expectedLengths[i]);
    }
}

// ---------------------------------------------------------------------------
// Budget and interleave tables of every variant.

TEST(BudgetTables, FieldListsAddUpToTheFrameOfEveryVariant) {
    ArenaHolder holder;
    int count = 0;
    const VariantLookup *rows = VariantCodeTable(&count);
    ASSERT_EQ(count, 18);
    for (int r = 0; r < count; ++r) {
        const uint32_t code = rows[r].variantCode;
        SCOPED_TRACE(testing::Message() << "variant " << std::hex << code);
        std::unique_ptr<Variant> v = OpenVariant(holder.arena, code);
        ASSERT_TRUE(v);
        const int32_t frameBits = FloorFrameBits(v->config);
        const int32_t catalogue = CatalogueBits(code);
        // Not every code needs a catalogue row. Where one exists, its frame size has to equal the
        // floored rate plus the filler.
        if (catalogue >= 0) {
            EXPECT_EQ(frameBits + FillerBits(rows[r]), catalogue);
        }
        const int32_t expected = frameBits + FillerBits(rows[r]);
        for (int kind = 0; kind < 3; ++kind) {
            const FrameLayout &layout = v->layout;
            int32_t sum = 0;
            for (int k = 0; k < layout.fieldCount[kind]; ++k) {
                // Fields travel through WriteField and ReadField as 16-bit values, and a field of
                // width zero would still take up a place in the list.
                EXPECT_GE(layout.widths[kind][k], 1) << "kind " << kind << " field " << k;
                EXPECT_LE(layout.widths[kind][k], 16) << "kind " << kind << " field " << k;
                sum += layout.widths[kind][k];
            }
            EXPECT_EQ(sum, layout.totalBits[kind]) << "kind " << kind;
            // All three kinds have to fill the same number of bits, since a variant's frames have
            // one size whatever block kind they use.
            EXPECT_EQ(sum, expected) << "kind " << kind;
            EXPECT_LE(layout.fieldCount[kind], kMaxFrameFields);

            // Compares widths one by one. Which record word belongs to which field is checked by
            // the packing test, which reads the ring back through this same list.
            const FieldList fields = ExpectedFields(v->config, kind);
            // Fatal, because the loops below index both lists by this count. Filler comes after
            // all the fields of the format.
            ASSERT_EQ(layout.fieldCount[kind], static_cast<int32_t>(fields.size()) + rows[r].fillerCount);
            for (size_t k = 0; k < fields.size(); ++k)
                ASSERT_EQ(layout.widths[kind][k], fields[k].second) << "kind " << kind << " field " << k;
            for (int i = 0; i < rows[r].fillerCount; ++i)
                EXPECT_EQ(layout.widths[kind][fields.size() + i], rows[r].fillerBits[i]);
        }
    }
}

TEST(BudgetTables, CountsLengthsAndStridesFitTheirTables) {
    ArenaHolder holder;
    for (uint32_t code : AllVariantCodes()) {
        SCOPED_TRACE(testing::Message() << "variant " << std::hex << code);
        std::unique_ptr<Variant> v = OpenVariant(holder.arena, code);
        ASSERT_TRUE(v);
        const VariantConfig &c = v->config;
        const int32_t K = c.channelCount;
        // These arrays follow the kind order long, medium, short, the same as the layouts of
        // Variant.
        const int32_t counts[3] = {c.longSubvectorCount, c.mediumSubvectorCount, c.shortSubvectorCount};
        const int32_t bits[3] = {c.longResidualBits, c.mediumResidualBits, c.shortResidualBits};
        const int32_t values[3] = {c.longBlockLength * K, c.mediumBlockLength * c.mediumBlockTotal,
                                   c.shortBlockLength * c.shortBlockTotal};
        const int32_t strides[3] = {c.longRowStride, c.mediumRowStride, c.shortRowStride};
        // tableSizes order: [0] long, [1] short, [2] medium.
        const int32_t tableIndex[3] = {0, 2, 1};
        for (int kind = 0; kind < 3; ++kind) {
            SCOPED_TRACE(testing::Message() << "kind " << kind);
            EXPECT_GE(counts[kind], 1);
            EXPECT_LE(counts[kind], kMaxSubvectors);
            // The count is the bits divided by 14 and rounded up, the fewest subvectors that keep
            // each at 14 bits or less. 43 bits need (43 + 13) / 14 = 4.
            EXPECT_EQ(counts[kind], (bits[kind] + 13) / 14);
            const SubvectorLayout &layout = v->layouts[kind];
            int32_t bitSum = 0, lengthSum = 0, longest = 0;
            for (int32_t i = 0; i < counts[kind]; ++i) {
                bitSum += layout.bitCounts[i];
                lengthSum += layout.lengths[i];
                longest = std::max(longest, layout.lengths[i]);
                EXPECT_LE(layout.bitCounts[i], 14) << "two 7-bit indices of a 64-row pair of codebooks";
            }
            EXPECT_EQ(bitSum, bits[kind]);
            EXPECT_EQ(lengthSum, values[kind]);
            EXPECT_GE(strides[kind], longest) << "a row holds the longest subvector";
            EXPECT_LE(strides[kind], 96);
            // Ties the stored table sizes to the stride. In R9 1472 / 64 = 23 values a row for
            // long blocks and 1728 / 64 = 27 for short ones, so mixing up the two index orders
            // would fail here.
            EXPECT_EQ(strides[kind] * 64, c.parameters->tableSizes.count[tableIndex[kind]])
                << "the residual codebooks hold 64 rows of the stride";
        }
        EXPECT_LE(c.periodicSubvectorCount, kMaxPeriodicSubvectors);
        EXPECT_LE(c.periodicDimension * K, 120);
        int32_t periodicLength = 0, periodicBits = 0;
        for (int32_t i = 0; i < c.periodicSubvectorCount; ++i) {
            EXPECT_LE(v->periodic.lengths[i], 24);
            periodicLength += v->periodic.lengths[i];
            periodicBits += v->periodic.bitCounts[i];
        }
        // The periodic subvectors cover the samples of all channels together: 40 samples a channel
        // make 80 in stereo.
        EXPECT_EQ(periodicLength, c.periodicSampleCount * K);
        EXPECT_EQ(periodicBits, c.periodicBits);
        EXPECT_LE(c.periodicRowStride, 24);
        // Record words: 620 residual, 32 levels, 32 choices, 34 gains, 40 periodic indices.
        EXPECT_LE(2 * std::max({counts[0], counts[1], counts[2]}), 620);
        // The stereo variants at 44.1 kHz fill these words completely with every kind: 2 * 16
        // long, 2 * 4 * 4 medium and 2 * 16 * 1 short levels are 32 each. One more split there
        // would run into the choice words at 652.
        EXPECT_LE(K * std::max({c.longLevelSplitCount, c.mediumBlocksPerChannel * c.mediumLevelSplitCount,
                                c.shortBlocksPerChannel * c.shortLevelSplitCount}),
                  32);
        EXPECT_LE(K * c.shortBlocksPerChannel, 32);
        // One frame gain besides the block gains: 2 * (16 + 1) = 34, again the exact size of the
        // range.
        EXPECT_LE(K * (std::max(c.shortBlocksPerChannel, c.mediumBlocksPerChannel) + 1), 34);
        EXPECT_LE(2 * c.periodicSubvectorCount, 40);
        EXPECT_LE(c.lsfSplitCount + 2, 23);
        // The layout's sparse-field rule and the values' rule agree.
        EXPECT_EQ(c.parameters->nominalBitRate != 6000.0f, c.bitRateKbps != 6);
    }
}

// Checks that positions[0 .. total) is a permutation of 0 .. total - 1 and
// that the starts are the running sums of the lengths.
void ExpectPermutation(const int32_t *positions, const int32_t *starts, const int32_t *lengths, int32_t n,
                       int32_t total, const char *kind) {
    // Counts how often each position occurs. As there are as many entries as positions, a
    // duplicate also means a gap, and requiring a count of one finds both.
    std::vector<int> seen(total, 0);
    int32_t running = 0;
    for (int32_t j = 0; j < n; ++j) {
        EXPECT_EQ(starts[j], running) << kind << " subvector " << j;
        running += lengths[j];
    }
    // Fatal, since the loops below trust that the list holds exactly total entries.
    ASSERT_EQ(running, total) << kind;
    for (int32_t e = 0; e < total; ++e) {
        // The range checks have to stop the helper before the value is used as an index into the
        // counters.
        ASSERT_GE(positions[e], 0) << kind;
        ASSERT_LT(positions[e], total) << kind;
        ++seen[positions[e]];
    }
    for (int32_t p = 0; p < total; ++p) ASSERT_EQ(seen[p], 1) << kind << " position " << p;
}

TEST(BudgetTables, EveryPositionListIsAPermutation) {
    ArenaHolder holder;
    for (uint32_t code : AllVariantCodes()) {
        SCOPED_TRACE(testing::Message() << "variant " << std::hex << code);
        std::unique_ptr<Variant> v = OpenVariant(holder.arena, code);
        ASSERT_TRUE(v);
        const VariantConfig &c = v->config;
        const InterleaveTables &t = v->tables;
        // A position runs over the coefficients of all channels or blocks laid end to end, so the
        // total is length times channels here and length times all blocks for the shorter kinds. A
        // duplicate would make two subvector entries share one coefficient.
        ExpectPermutation(t.longPositions, t.longStarts, v->layouts[0].lengths, c.longSubvectorCount,
                          c.longBlockLength * c.channelCount, "long");
        ExpectPermutation(t.mediumPositions, t.mediumStarts, v->layouts[1].lengths, c.mediumSubvectorCount,
                          c.mediumBlockLength * c.mediumBlockTotal, "medium");
        ExpectPermutation(t.shortPositions, t.shortStarts, v->layouts[2].lengths, c.shortSubvectorCount,
                          c.shortBlockLength * c.shortBlockTotal, "short");
        ExpectPermutation(t.periodicPositions, t.periodicStarts, v->periodic.lengths, c.periodicSubvectorCount,
                          c.periodicSampleCount * c.channelCount, "periodic");
    }
}

// Position of entry k of subvector j under plain interleaving X = j + k n.
int32_t PlainPosition(int32_t j, int32_t k, int32_t n, int32_t groups, int32_t groupLength) {
    // Consecutive values of X go round the groups first and then one step along them. Entry 2 of
    // subvector 3 with n = 5, two groups and a group length of 1024 has X = 13, so it is element 6
    // of group 1, position 1030.
    const int32_t x = j + k * n;
    return (x % groups) * groupLength + x / groups;
}

TEST(BudgetTables, MonoNeverRotatesAndStereoAlternatesChannels) {
    ArenaHolder holder;
    for (uint32_t code : AllVariantCodes()) {
        SCOPED_TRACE(testing::Message() << "variant " << std::hex << code);
        std::unique_ptr<Variant> v = OpenVariant(holder.arena, code);
        ASSERT_TRUE(v);
        const VariantConfig &c = v->config;
        const InterleaveTables &t = v->tables;
        const int32_t nL = c.longSubvectorCount, nP = c.periodicSubvectorCount;
        const int32_t L = c.longBlockLength, NP = c.periodicSampleCount;
        for (int32_t j = 0; j < nL; ++j) {
            const int32_t *entries = t.longPositions + t.longStarts[j];
            const int32_t length = v->layouts[0].lengths[j];
            // With an odd n, stepping X by n changes its parity each time, so plain interleaving
            // already alternates between two channels. An even n would keep a subvector in one
            // channel, and that case needs the rotation checked in the other branch. That branch
            // stops one entry before the first length, which keeps it inside subvectors that are
            // one entry shorter.
            if (c.channelCount == 1 || nL % 2 == 1) {
                for (int32_t k = 0; k < length; ++k)
                    ASSERT_EQ(entries[k], PlainPosition(j, k, nL, c.channelCount, L)) << j << " " << k;
            } else {
                // Successive entries of a rotated subvector take the two channels in turn.
                for (int32_t k = 1; k + 1 < v->layouts[0].lengths[0]; ++k)
                    ASSERT_NE(entries[k] / L, entries[k - 1] / L) << j << " " << k;
            }
        }
        for (int32_t j = 0; j < nP; ++j) {
            const int32_t *entries = t.periodicPositions + t.periodicStarts[j];
            // Same rule for the periodic subvectors, with the samples of one channel as the group
            // length.
            if (c.channelCount == 1 || nP % 2 == 1) {
                for (int32_t k = 0; k < v->periodic.lengths[j]; ++k)
                    ASSERT_EQ(entries[k], PlainPosition(j, k, nP, c.channelCount, NP)) << j << " " << k;
            }
        }
        // A block kind with an odd subvector count is interleaved plainly.
        struct Kind { int32_t n; const int32_t *positions, *starts, *lengths; int32_t groups, length; };
        // For the shorter kinds a group is one block of one channel, so the number of groups is
        // the block total over all channels.
        const Kind kinds[2] = {
            {c.mediumSubvectorCount, t.mediumPositions, t.mediumStarts, v->layouts[1].lengths, c.mediumBlockTotal,
             c.mediumBlockLength},
            {c.shortSubvectorCount, t.shortPositions, t.shortStarts, v->layouts[2].lengths, c.shortBlockTotal,
             c.shortBlockLength}};
        for (const Kind &kind : kinds) {
            // Even counts are left to the permutation test, because the plain formula is not
            // expected to hold for them.
            if (kind.n % 2 == 0) continue;
            for (int32_t j = 0; j < kind.n; ++j)
                for (int32_t k = 0; k < kind.lengths[j]; ++k)
                    ASSERT_EQ(kind.positions[kind.starts[j] + k],
                              PlainPosition(j, k, kind.n, kind.groups, kind.length));
        }
    }
}

TEST(BudgetTables, RejectsUnknownRatePairsAndChannelFlags) {
    ArenaHolder holder;
    std::unique_ptr<InterleaveTables> t(new InterleaveTables());
    // One valid record is passed in all cases, so the rate pair and the channel flag alone decide
    // the result.
    const VariantParameters *p = FindVariant(0x32224)->parameters;
    struct Case { int32_t khz, kbps, stereo, expected; };
    // The flag accepts 0 and 1. The last four cases use rates that each occur in some valid pair,
    // or a sample rate that occurs in none, so that both numbers have to match together.
    const Case cases[] = {{22, 24, 1, 0}, {22, 24, 0, 0}, {22, 24, 2, 1}, {22, 24, -1, 1},
                          {44, 24, 1, 1}, {22, 32, 1, 1}, {8, 10, 0, 1}, {12, 24, 0, 1}};
    for (const Case &c : cases) {
        int32_t bits[3] = {0, 0, 0}, strides[3] = {0, 0, 0};
        // The arena works as a stack, so an unchanged top means that whatever the call took has
        // been returned, after a refusal as well as after success.
        const uint8_t *topBefore = holder.arena->top;
        // The tables are passed as long, short, medium, unlike the kind order used in the rest of
        // these tests.
        EXPECT_EQ(ComputeFrameBudget(holder.arena, c.khz, c.kbps, c.stereo, t->longPositions, t->shortPositions,
                                     t->mediumPositions, t->periodicPositions, t->longStarts, t->shortStarts,
                                     t->mediumStarts, t->periodicStarts, &bits[0], &bits[1], &bits[2],
                                     &strides[0], &strides[1], &strides[2], p, 1),
                  c.expected)
            << c.khz << "/" << c.kbps << "/" << c.stereo;
        EXPECT_EQ(holder.arena->top, topBefore) << "the scratch is given back on every path";
    }
}

TEST(BudgetTables, GenerationZeroMonoTakesTheNominalRateOfItsRatePair) {
    ArenaHolder holder;
    // 44.1 kHz at 40 kbit/s: 40000 x 2048 / 44100 = 1857.6, floored, plus 7 filler bits.
    std::unique_ptr<Variant> v = OpenVariant(holder.arena, 0x14440);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->layout.totalBits[0], 1864);
    // The four generation 0 codes have records of their own, R1 to R4, while the pair lookup leads
    // to generation 1 records. For 0x2224 the bits are 24000 * 1024 / 22050 = 1114 plus 2 of
    // filler.
    for (uint32_t code : {0x1110u, 0x1616u, 0x2224u, 0x8080u}) {
        std::unique_ptr<Variant> g0 = OpenVariant(holder.arena, code);
        ASSERT_TRUE(g0);
        const VariantParameters *pair = ParametersForRatePair(g0->config.sampleRateKhz, g0->config.bitRateKbps);
        const int32_t bits = static_cast<int32_t>(static_cast<int64_t>(pair->nominalBitRate) *
                                                  g0->config.longBlockLength / static_cast<int64_t>(g0->config.sampleRate));
        EXPECT_EQ(g0->layout.totalBits[0], bits + FillerBits(*g0->config.lookup)) << std::hex << code;
    }
}

// ---------------------------------------------------------------------------
// Packing and unpacking frames.

constexpr uint16_t kRingSize = 600;  // holds one frame of the widest variant (4464 bits) with room to spare

void FillRecord(const FieldList &fields, int32_t frameType, std::mt19937 &random, FrameRecord *record) {
    *record = FrameRecord();
    for (const auto &field : fields) {
        // Random values stay below two to the width, since a wider one would be cut on packing and
        // could not compare equal.
        const uint32_t limit = 1u << field.second;
        record->words[field.first] = static_cast<int32_t>(random() % limit);
    }
    // Set last, because the loop has also drawn a random value for the type field.
    record->words[kRecordFrameType] = frameType;
}

TEST(BitstreamFrames, PackThenUnpackRestoresEveryFieldOfEveryVariant) {
    ArenaHolder holder;
    // A fixed seed makes a failure repeat with the same records.
    std::mt19937 random(20240611u);
    // The ring is shared by all variants and not cleared between them, so each frame is written
    // over the remains of earlier ones.
    std::vector<uint8_t> ring(kRingSize, 0);
    for (uint32_t code : AllVariantCodes()) {
        SCOPED_TRACE(testing::Message() << "variant " << std::hex << code);
        std::unique_ptr<Variant> v = OpenVariant(holder.arena, code);
        ASSERT_TRUE(v);
        const VariantConfig &c = v->config;
        const int32_t totalRate = c.channelCount * c.bitRateKbps;
        // These totals are the stereo variants at 32, 40 and 48 kbit/s a channel. For them the
        // unpacker reports a sparse mode of zero whatever the frame carries.
        const bool sparseForced = totalRate == 64 || totalRate == 80 || totalRate == 96;
        // Start close to the end of the ring at an odd bit, so frames wrap.
        uint16_t writePos = kRingSize - 7, readPos = writePos;
        uint8_t writeOff = 5, readOff = 5;
        for (int round = 0; round < 3; ++round) {
            for (int kind = 0; kind < 3; ++kind) {
                const FieldList fields = ExpectedFields(c, kind);
                for (int32_t frameType : kTypesOfKind[kind]) {
                    if (frameType < 0) continue;
                    SCOPED_TRACE(testing::Message() << "type " << frameType << " round " << round);
                    FrameRecord record;
                    FillRecord(fields, frameType, random, &record);
                    // Taken before packing, since PackFrame moves the cursor it is given.
                    const int32_t startBit = 8 * writePos + writeOff;
                    const uint8_t *topBefore = holder.arena->top;
                    PackFrame(holder.arena, &record, ring.data(), &writePos, &writeOff, kRingSize, &v->layout, &c);
                    EXPECT_EQ(holder.arena->top, topBefore);
                    const int32_t endBit = (startBit + v->layout.totalBits[kind]) % (8 * kRingSize);
                    ASSERT_EQ(8 * writePos + writeOff, endBit) << "the cursor moves by the frame's bits";

                    // The fields sit in the ring in the order of the field table.
                    uint16_t pos = readPos;
                    // A second pair of cursors walks the fields, so that readPos and readOff still
                    // stand at the frame's start for UnpackFrame.
                    uint8_t off = readOff;
                    for (size_t k = 0; k < fields.size(); ++k) {
                        uint16_t value = 0;
                        ReadField(ring.data(), kRingSize, &pos, &off, &value, fields[k].second);
                        ASSERT_EQ(value, record.words[fields[k].first]) << "field " << k;
                    }
                    for (int i = 0; i < c.lookup->fillerCount; ++i) {
                        // Starts at one so that the zero expected below must come from the ring.
                        uint16_t value = 1;
                        ReadField(ring.data(), kRingSize, &pos, &off, &value, c.lookup->fillerBits[i]);
                        EXPECT_EQ(value, 0) << "filler " << i;
                    }

                    FrameRecord decoded = FrameRecord();
                    const int32_t typeRead = UnpackFrame(holder.arena, &decoded, ring.data(), &readPos, &readOff,
                                                         kRingSize, &v->layout, &c);
                    EXPECT_EQ(holder.arena->top, topBefore);
                    ASSERT_EQ(typeRead, frameType);
                    // Equal cursors mean the unpacker has passed the filler too. Otherwise every
                    // following frame would be read from the wrong bit.
                    ASSERT_EQ(readPos, writePos);
                    ASSERT_EQ(readOff, writeOff);
                    FrameRecord expected = record;
                    // The block kind is not a field of the frame. The unpacker derives it from the
                    // type, so the packed record does not hold it and it is filled in here.
                    expected.words[kRecordBlockKind] = kind;
                    if (sparseForced) expected.words[kRecordSparseMode] = 0;
                    for (int w = 0; w < kRecordWordCount; ++w)
                        ASSERT_EQ(decoded.words[w], expected.words[w]) << "word " << w;
                }
            }
        }
    }
}

std::unique_ptr<Variant> OpenOrFail(ScratchArena *arena, uint32_t code) {
    std::unique_ptr<Variant> v = OpenVariant(arena, code);
    // A fatal assertion cannot be used in a function that returns a value, so this one only
    // records the failure and the callers assert on the pointer themselves.
    EXPECT_TRUE(v) << std::hex << code;
    return v;
}

TEST(BitstreamFrames, MissingFrameConsumesOnlyItsFourBits) {
    ArenaHolder holder;
    std::unique_ptr<Variant> v = OpenOrFail(holder.arena, 0x31616);
    ASSERT_TRUE(v);
    std::mt19937 random(7u);
    for (uint8_t offset = 0; offset < 8; ++offset) {
        uint8_t ring[300] = {};
        // Two bytes before the end of the ring, so the frame after the four bits wraps for every
        // offset.
        uint16_t writePos = 298;
        uint8_t writeOff = offset;
        // Type 15 marks a missing frame. It is written by hand, and a complete long frame is
        // packed directly behind it.
        WriteField(ring, sizeof ring, &writePos, &writeOff, 15, 4);
        FrameRecord record;
        FillRecord(ExpectedFields(v->config, 0), 0, random, &record);
        PackFrame(holder.arena, &record, ring, &writePos, &writeOff, sizeof ring, &v->layout, &v->config);

        uint16_t readPos = 298;
        uint8_t readOff = offset;
        FrameRecord decoded = FrameRecord();
        EXPECT_EQ(UnpackFrame(holder.arena, &decoded, ring, &readPos, &readOff, sizeof ring, &v->layout,
                              &v->config),
                  15);
        // Only four bits may be consumed. Skipping a whole frame length would lose the real frame
        // that follows.
        EXPECT_EQ(8 * readPos + readOff, (8 * 298 + offset + 4) % (8 * 300));
        EXPECT_EQ(decoded.words[kRecordFrameType], 15);
        EXPECT_EQ(decoded.words[0], 0) << "a missing frame decodes no fields";
        // The next frame starts right after the four bits.
        EXPECT_EQ(UnpackFrame(holder.arena, &decoded, ring, &readPos, &readOff, sizeof ring, &v->layout,
                              &v->config),
                  0);
        EXPECT_EQ(readPos, writePos);
        EXPECT_EQ(readOff, writeOff);
        // One residual word is enough here, as the packing test compares whole records. Reading
        // from a wrong bit would also upset the type and the cursor checked above.
        EXPECT_EQ(decoded.words[5], record.words[5]);
    }
}

TEST(BitstreamFrames, TypesNineToFourteenReadAsShortFrames) {
    ArenaHolder holder;
    std::unique_ptr<Variant> v = OpenOrFail(holder.arena, 0x34448);
    ASSERT_TRUE(v);
    std::mt19937 random(9u);
    std::vector<uint8_t> ring(kRingSize, 0);
    for (uint16_t type = 9; type <= 14; ++type) {
        FrameRecord record;
        // Packed as a regular short frame, so that its fields and length are right and the type
        // bits alone are changed afterwards.
        FillRecord(ExpectedFields(v->config, kBlockShort), kFrameShort, random, &record);
        uint16_t writePos = 3;
        uint8_t writeOff = 6;
        PackFrame(holder.arena, &record, ring.data(), &writePos, &writeOff, kRingSize, &v->layout, &v->config);
        // Replace the FrameType in place: bits 6, 7 of byte 3 and 0, 1 of byte 4.
        ring[3] = static_cast<uint8_t>((ring[3] & 0x3F) | (type & 3) << 6);
        // The field starts at bit 6 of byte 3, so its two low bits are the top of that byte and
        // its two high bits the bottom of the next. Type 9, binary 1001, puts 0x40 into byte 3 and
        // 2 into byte 4.
        ring[4] = static_cast<uint8_t>((ring[4] & 0xFC) | type >> 2);
        uint16_t readPos = 3;
        uint8_t readOff = 6;
        FrameRecord decoded = FrameRecord();
        // The call returns the short type and not the number found in the ring. The word
        // comparison below requires the same of the stored type.
        EXPECT_EQ(UnpackFrame(holder.arena, &decoded, ring.data(), &readPos, &readOff, kRingSize, &v->layout,
                              &v->config),
                  kFrameShort);
        EXPECT_EQ(readPos, writePos);
        EXPECT_EQ(readOff, writeOff);
        record.words[kRecordBlockKind] = kBlockShort;
        for (int w = 0; w < kRecordWordCount; ++w) ASSERT_EQ(decoded.words[w], record.words[w]) << type << " " << w;
    }
}

TEST(BitstreamFrames, SparseFlagPresenceAndForcedZero) {
    ArenaHolder holder;
    struct Case { uint32_t code; bool carried; bool decodedAsSent; };
    // Three situations: the 6 kbit/s codes have no sparse field, the 44.1 kHz stereo codes carry
    // it but decode it as zero, and the others return what was sent. 0x14448 and 0x34448 share a
    // record, so the channel count makes the difference there.
    const Case cases[] = {{0x18060, false, false}, {0x38060, false, false}, {0x34432, true, false},
                          {0x34440, true, false}, {0x34448, true, false}, {0x14448, true, true},
                          {0x32224, true, true}, {0x8080, true, true}};
    std::vector<uint8_t> ring(kRingSize, 0);
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "variant " << std::hex << c.code);
        std::unique_ptr<Variant> v = OpenOrFail(holder.arena, c.code);
        ASSERT_TRUE(v);
        for (int kind = 0; kind < 3; ++kind) {
            std::vector<int16_t> words(kMaxFrameFields);
            const int32_t n = ListFrameFields(&v->config, kind, words.data(), nullptr);
            // The search ends at n because the vector has room for the longest list and the words
            // behind the listed fields mean nothing.
            const bool hasFlag = std::find(words.begin(), words.begin() + n, kRecordSparseMode) != words.begin() + n;
            EXPECT_EQ(hasFlag, c.carried && kind != kBlockShort) << "kind " << kind;
            if (kind == kBlockShort) continue;
            FrameRecord record = FrameRecord();
            record.words[kRecordFrameType] = kTypesOfKind[kind][0];
            // 3 is the largest value of the two-bit field, so losing either bit would show.
            record.words[kRecordSparseMode] = c.carried ? 3 : 0;
            uint16_t writePos = 0, readPos = 0;
            uint8_t writeOff = 0, readOff = 0;
            PackFrame(holder.arena, &record, ring.data(), &writePos, &writeOff, kRingSize, &v->layout, &v->config);
            FrameRecord decoded = FrameRecord();
            // 77 does not fit the field, so finding 0 or 3 afterwards proves that the unpacker
            // sets this word even for variants whose frames lack it.
            decoded.words[kRecordSparseMode] = 77;
            UnpackFrame(holder.arena, &decoded, ring.data(), &readPos, &readOff, kRingSize, &v->layout, &v->config);
            EXPECT_EQ(decoded.words[kRecordSparseMode], c.decodedAsSent ? 3 : 0) << "kind " << kind;
        }
    }
}

}  // namespace
