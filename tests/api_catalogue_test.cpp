// Catalogue, format descriptions and the handle checks of the entry points.
#include <gtest/gtest.h>

#include <cstring>

#include "api/variant_catalogue.h"
#include "qar/qar.h"

namespace {

// Reads each description as raw bytes at fixed offsets, so a member that moves within the struct
// fails here even when code using the member names still compiles.
TEST(Catalogue, DescriptionsFollowTheFixedLayout) {
    for (uint16_t entry = 0; entry < QAR_CATALOGUE_SIZE; ++entry) {
        // Both start uninitialised and are later compared over their full size, so the call has to
        // write every byte, padding included. The return codes are asserted first for the same
        // reason.
        FormatDescription a, b;
        ASSERT_EQ(CodecGetFormatInfo(uint16_t(2 * entry), &a), 0);
        ASSERT_EQ(CodecGetFormatInfo(uint16_t(2 * entry + 1), &b), 0);
        EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0) << "indices 2k and 2k+1 describe the same entry";
        const uint8_t *bytes = reinterpret_cast<const uint8_t *>(&a);
        // Values are assembled low byte first from single bytes, which fixes the byte order of the
        // layout and needs no alignment at the offset.
        auto u16 = [&](int off) { return uint16_t(bytes[off] | bytes[off + 1] << 8); };
        auto u32 = [&](int off) {
            return uint32_t(bytes[off]) | uint32_t(bytes[off + 1]) << 8 | uint32_t(bytes[off + 2]) << 16 |
                   uint32_t(bytes[off + 3]) << 24;
        };
        const CatalogueRow *row = CatalogueRowOf(entry);
        EXPECT_EQ(u16(0), 4);
        EXPECT_STREQ(reinterpret_cast<const char *>(bytes + 2), "qar codec 1.0");
        // The 13 characters of the version text and their terminator fill bytes 2 to 15, so the
        // zero run starts right behind them at 16.
        for (int off = 16; off < 36; ++off) EXPECT_EQ(bytes[off], 0) << off;
        EXPECT_EQ(u32(36), row->classCode);
        EXPECT_EQ(u32(40), row->altClassCode);
        EXPECT_EQ(u16(44), row->sampleRate);
        EXPECT_EQ(u16(46), 16);
        EXPECT_EQ(u16(48), row->samplesPerFrame);
        // Entries 0 to 7 are mono and 8 upwards stereo. The name checks at the end of the loop
        // rely on the same split.
        EXPECT_EQ(u16(50), entry >= 8 ? 2 : 1);
        EXPECT_EQ(u16(52), 1);
        EXPECT_EQ(u32(56), row->bitRate);
        EXPECT_EQ(u32(60), row->bitsPerFrame);
        EXPECT_EQ(u32(64), row->bitsPerFrame);
        EXPECT_EQ(u32(68), row->bitsPerFrame);
        EXPECT_EQ(u16(72), 2);
        EXPECT_EQ(u16(332), 2);
        EXPECT_EQ(u16(428), 117);
        float one;
        std::memcpy(&one, bytes + 436, 4);
        EXPECT_EQ(one, 1.0f);
        std::memcpy(&one, bytes + 440, 4);
        EXPECT_EQ(one, 1.0f);
        // Bits per frame agree with the bit rate within one bit.
        double exact = double(row->bitRate) * row->samplesPerFrame / row->sampleRate;
        EXPECT_NEAR(exact, row->bitsPerFrame, 1.0) << entry;
        // The stereo entries say so in their short name.
        EXPECT_EQ(std::strncmp(a.shortName, entry >= 8 ? "q-s" : "q-", entry >= 8 ? 3 : 2), 0);
        EXPECT_NE(std::strstr(a.longName, entry >= 8 ? "(stereo)" : "(mono)"), nullptr);
    }
}

// Two indices per entry put the last valid index of sixteen entries at 2 * 15 + 1 = 31, so 32 is
// the first one outside.
TEST(Catalogue, IndexBeyondTheCatalogueIsRejected) {
    FormatDescription d;
    // The 0xAB fill makes sure that zeros found afterwards were written by the failing call.
    std::memset(&d, 0xAB, sizeof d);
    EXPECT_EQ(CodecGetFormatInfo(32, &d), QAR_ERROR_OPEN_FAILED);
    const uint8_t *bytes = reinterpret_cast<const uint8_t *>(&d);
    for (size_t i = 0; i < sizeof d; ++i) ASSERT_EQ(bytes[i], 0);
    // A non-null start value shows that a failed open stores null itself. The value is a marker
    // and is not dereferenced here.
    CodecHandle *h = reinterpret_cast<CodecHandle *>(1);
    EXPECT_EQ(CodecOpenEncoder(32, &h), QAR_ERROR_OPEN_FAILED);
    EXPECT_EQ(h, nullptr);
    h = reinterpret_cast<CodecHandle *>(1);
    EXPECT_EQ(CodecOpenDecoder(33, &h), QAR_ERROR_OPEN_FAILED);
    EXPECT_EQ(h, nullptr);
}

TEST(Catalogue, FourCharacterCodes) {
    using Call = ResultCode (*)(uint32_t *, uint16_t *);
    // The calls stand in catalogue order: position i is compared with the description at index 2 *
    // i, so a reordered catalogue needs both arrays reordered too.
    const Call calls[16] = {CodecFourCcQARz, CodecFourCcQARy, CodecFourCcQARx, CodecFourCcQARw,
                            CodecFourCcQARv, CodecFourCcQARu, CodecFourCcQARt, CodecFourCcQARs,
                            CodecFourCcQARr, CodecFourCcQARq, CodecFourCcQARk, CodecFourCcQARj,
                            CodecFourCcQARi, CodecFourCcQARL, CodecFourCcJQ03, CodecFourCcJQ04};
    const char *names[16] = {"QARz", "QARy", "QARx", "QARw", "QARv", "QARu", "QARt", "QARs",
                             "QARr", "QARq", "QARk", "QARj", "QARi", "QARL", "JQ03", "JQ04"};
    for (int i = 0; i < 16; ++i) {
        uint32_t code = 0;
        uint16_t tag = 0;
        EXPECT_EQ(calls[i](&code, &tag), 0);
        EXPECT_EQ(tag, 117);
        // The first character sits in the lowest byte: "QARz" is 0x7A524151, with 0x51 for Q at
        // the bottom.
        char text[5] = {char(code & 0xFF), char(code >> 8 & 0xFF), char(code >> 16 & 0xFF), char(code >> 24), 0};
        EXPECT_STREQ(text, names[i]);
        FormatDescription d;
        CodecGetFormatInfo(uint16_t(2 * i), &d);
        EXPECT_EQ(d.fourCc, code);
    }
}

TEST(Catalogue, EveryVariantCodeHasBandTablesAndConsistentLengths) {
    int count = 0;
    const VariantLookup *rows = VariantCodeTable(&count);
    ASSERT_EQ(count, 18);
    for (int i = 0; i < count; ++i) {
        const VariantParameters &p = *rows[i].parameters;
        BandTableChoice bands;
        // Shorter block lengths are not stored but derived: 2048 samples with 4 medium and 16
        // short blocks give 512 and 128.
        ASSERT_EQ(SelectBandTables(rows[i].sampleRateKhz, rows[i].generation, p.longBlockLength,
                                   p.longBlockLength / p.mediumBlocksPerChannel,
                                   p.longBlockLength / p.shortBlocksPerChannel, &bands),
                  0)
            << std::hex << rows[i].variantCode;
        // Every split covers the same number of bands, so a band count that leaves a remainder
        // would have levels without a codebook dimension to match.
        EXPECT_EQ(bands.longBandCount % p.longLevelSplitCount, 0);
        EXPECT_EQ(bands.mediumBandCount % p.mediumLevelSplitCount, 0);
        EXPECT_EQ(bands.shortBandCount % p.shortLevelSplitCount, 0);
        // An edge entry is the upper end of its band, so the last one has to close the block
        // exactly.
        EXPECT_EQ(bands.longEdges[bands.longBandCount - 1], p.longBlockLength);
        EXPECT_EQ(p.lsfOrder % 2, 0);
        EXPECT_LE(p.lsfOrder, 20);
        // The present sets use the limit up: 2^6 + 2^4 = 64 + 16 = 80 rows.
        EXPECT_LE((1 << p.lsfFirstStageBits) + (1 << p.lsfSecondStageBits), 80);
        EXPECT_LE(p.lsfSetBits, 1);
    }
    EXPECT_EQ(FindVariant(0x12224), nullptr);
    // Both codes point to R5 and differ in filler alone, 3 bits against none.
    EXPECT_EQ(FindVariant(0x32224)->parameters, FindVariant(0x32232)->parameters);
}

TEST(Entry, MiscellaneousCalls) {
    EXPECT_EQ(CodecGetLibraryId(), 9513u);
    uint8_t flag = 0;
    EXPECT_EQ(CodecQueryCapability(77, &flag), 0);
    EXPECT_EQ(flag, 1);
    // Starts nonzero so that the zero below proves the output is written although the call returns
    // a nonzero code.
    uint32_t value = 5;
    EXPECT_EQ(CodecQueryExtension(&value), 6175);
    EXPECT_EQ(value, 0u);
    uint32_t count = 0;
    uint16_t width = 0;
    const void *table = nullptr;
    EXPECT_EQ(CodecGetTable(3, &count, &width, &table), 9628);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(table, nullptr);
    EXPECT_EQ(CodecGetTable(4, &count, &width, &table), 0);
    EXPECT_EQ(count, 4u);
    EXPECT_EQ(width, 32);
    // The cast to 32-bit words depends on the width of 32 checked just before. The first word
    // repeats the library id.
    EXPECT_EQ(static_cast<const uint32_t *>(table)[0], 9513u);
    CodecNoOperation();
}

TEST(Entry, HandleChecksGiveTheirCodesAndTouchNothing) {
    // The kind is a valid encoder and the magic is wrong. The encoder and decoder calls then agree
    // on the bad-magic code, which shows that the magic is tested before the kind.
    CodecHandle fake = {0x1234, QAR_KIND_ENCODER, nullptr};
    StreamBuffer stream = {};
    EXPECT_EQ(CodecEncodeFrame(&fake, &stream), QAR_ERROR_BAD_MAGIC);
    EXPECT_EQ(CodecDecodeFrame(&fake, &stream), QAR_ERROR_BAD_MAGIC);
    EXPECT_EQ(CodecEncodeFrame(nullptr, &stream), QAR_ERROR_BAD_MAGIC);
    EXPECT_EQ(CodecDecodeFrame(nullptr, &stream), QAR_ERROR_BAD_MAGIC);
    CodecHandle *p = &fake;
    EXPECT_EQ(CodecCloseEncoder(&p), QAR_ERROR_BAD_MAGIC);
    EXPECT_EQ(CodecCloseDecoder(&p), QAR_ERROR_BAD_MAGIC);
    // A refused close leaves the caller's pointer as it was.
    EXPECT_EQ(p, &fake);
    // From here the magic is right and the kind decides. The last member stays null, so these
    // handles serve for refused calls and not for coding a frame.
    CodecHandle encoderLike = {QAR_HANDLE_MAGIC, QAR_KIND_ENCODER, nullptr};
    CodecHandle decoderLike = {QAR_HANDLE_MAGIC, QAR_KIND_DECODER, nullptr};
    EXPECT_EQ(CodecDecodeFrame(&encoderLike, &stream), QAR_ERROR_NOT_DECODER);
    EXPECT_EQ(CodecEncodeFrame(&decoderLike, &stream), QAR_ERROR_NOT_ENCODER);
    p = &encoderLike;
    EXPECT_EQ(CodecCloseDecoder(&p), QAR_ERROR_NOT_DECODER);
    p = &decoderLike;
    EXPECT_EQ(CodecCloseEncoder(&p), QAR_ERROR_NOT_ENCODER);
    // Closing distinguishes null from a bad magic, unlike the frame calls above, and treats a null
    // handle and a null pointer to a handle alike.
    CodecHandle *null = nullptr;
    EXPECT_EQ(CodecCloseEncoder(&null), QAR_ERROR_NULL_HANDLE);
    EXPECT_EQ(CodecCloseDecoder(&null), QAR_ERROR_NULL_HANDLE);
    EXPECT_EQ(CodecCloseEncoder(nullptr), QAR_ERROR_NULL_HANDLE);
    // A live encoder handle with a null stream is refused, not dereferenced.
    EXPECT_EQ(CodecEncodeFrame(&encoderLike, nullptr), QAR_ERROR_BAD_MAGIC);
    EXPECT_EQ(CodecDecodeFrame(&decoderLike, nullptr), QAR_ERROR_BAD_MAGIC);
}

}  // namespace
