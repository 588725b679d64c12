// The tool's own knowledge of the catalogue: its VariantCode table against the library's
// descriptions, the variant names it accepts, the automatic choice, and the codec delay it stores.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <sstream>

#include "catalogue.h"
#include "cli_test_support.h"
#include "codec_session.h"
#include "errors.h"
#include "qar/qar.h"
#include "variant_select.h"

using namespace qarcli;
using namespace qarclitest;

TEST(CliCatalogue, VariantCodeTableAgreesWithLibraryDescriptions)
{
    // Checked first and fatally, so that the loop is known to cover the library's whole catalogue.
    ASSERT_EQ(Catalogue().size(), QAR_CATALOGUE_SIZE);
    for (const Variant& v : Catalogue()) {
        SCOPED_TRACE("entry " + std::to_string(v.index) + " " + v.label());
        EXPECT_EQ(v.inconsistency, "");
        FormatDescription d;
        // Cleared first so that a field the library did not fill would compare as zero and not as
        // leftover stack contents.
        std::memset(&d, 0, sizeof d);
        ASSERT_EQ(CodecGetFormatInfo(v.formatIndex(), &d), QAR_OK);
        EXPECT_EQ(d.fourCc, v.fourCc) << "description and four-character-code call disagree";
        EXPECT_EQ(d.formatTag, QAR_WAVE_FORMAT_TAG);
        std::optional<VariantCodeMeaning> m = InterpretVariantCode(v.variantCode);
        ASSERT_TRUE(m.has_value());
        EXPECT_EQ(d.channelCount, m->channels);
        EXPECT_EQ(d.sampleRate, m->sampleRate);
        // The library's rate is for all channels together, so it is divided before comparing. The
        // tolerance is 1 %: 32 kbit/s per channel allows 32000 ± 320 bit/s, since whole frames
        // rarely give the round nominal figure.
        EXPECT_NEAR(d.bitRate / double(m->channels), m->kbpsPerChannel * 1000.0, m->kbpsPerChannel * 10.0);
        EXPECT_EQ(d.bitsPerFrame[0], v.bitsPerFrame);
    }
}

TEST(CliCatalogue, VariantArgumentAcceptsCodeVariantCodeAndIndex)
{
    struct Case {
        const char* fourCc;
        const char* variantCode;
        const char* index;
        uint32_t expected;
    };
    // VariantCodes are read as hexadecimal with or without 0x, so "8080" means 0x8080, while short
    // numbers such as "12" are catalogue indexes.
    for (const Case& c : {Case{"QARz", "8080", "0", 0x8080}, Case{"QARs", "18060", "7", 0x18060},
                          Case{"QARi", "0x34432", "12", 0x34432}, Case{"JQ03", "34448", "14", 0x34448},
                          Case{"JQ04", "38060", "15", 0x38060}}) {
        SCOPED_TRACE(c.fourCc);
        const Variant& byCode = ParseVariantArgument(c.fourCc);
        EXPECT_EQ(byCode.variantCode, c.expected);
        // Compares addresses, not values: each spelling must lead to the same Variant object, so
        // the parser has to return a reference to a lasting entry and not to a copy.
        EXPECT_EQ(&ParseVariantArgument(c.variantCode), &byCode);
        EXPECT_EQ(&ParseVariantArgument(c.index), &byCode);
    }
    // "QARZ" differs from the valid "QARz" only in case, and "16" is the first index past the end
    // of the 16 entries.
    for (const char* bad : {"QARZ", "12224", "16", "12232", "x", "", "-1", "0x"}) {
        SCOPED_TRACE(bad);
        try {
            ParseVariantArgument(bad);
            // Records the failure without throwing, so the remaining spellings are still tried. An
            // exception other than CliError is not caught here and fails the test.
            ADD_FAILURE() << "accepted";
        } catch (const CliError& e) {
            EXPECT_EQ(e.status(), kExitUsage);
        }
    }
}

TEST(CliCatalogue, AutomaticChoiceFollowsInputRateChannelsAndBitRate)
{
    struct Case {
        unsigned rate, channels;
        std::optional<double> kbps;
        uint32_t expected;
    };
    // Without a bit rate the choice follows the input format; a requested rate can override that,
    // as 44100 Hz stereo at 24 kbit/s gives the same variant as 22050 Hz stereo by default.
    const Case cases[] = {
        {44100, 2, std::nullopt, 0x34448}, {48000, 2, std::nullopt, 0x34448}, {96000, 6, std::nullopt, 0x34448},
        {44100, 1, std::nullopt, 0x14448}, {8000, 1, std::nullopt, 0x8080},   {8000, 2, std::nullopt, 0x38080},
        {11025, 1, std::nullopt, 0x1110},  {12000, 2, std::nullopt, 0x31110}, {16000, 2, std::nullopt, 0x31616},
        {32000, 1, std::nullopt, 0x2224},  {22050, 2, std::nullopt, 0x32224}, {44100, 2, 24.0, 0x32224},
        {44100, 1, 6.0, 0x18060},          {8000, 1, 32.0, 0x14432},          {44100, 2, 41.0, 0x34440},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.rate) + " Hz, " + std::to_string(c.channels) + " ch, " +
                     (c.kbps ? std::to_string(*c.kbps) : std::string("default")) + " kbit/s");
        // Compared as text so that a failure shows the codes in the form the tool prints.
        EXPECT_EQ(VariantCodeText(ChooseVariant(c.rate, c.channels, c.kbps).variantCode), VariantCodeText(c.expected));
    }
}

// The header's codec delay is the library's documented two frames; this measures it: an impulse
// must come out of encoder and decoder exactly that many samples later, in every variant.
TEST(CliCatalogue, MeasuredCodecDelayIsTheStoredOne)
{
    SKIP_UNLESS_CODEC_WORKS();
    for (const Variant& v : Catalogue()) {
        SCOPED_TRACE(v.label());
        // Both sessions are created anew for each variant, so no signal carries over from the
        // previous one.
        EncoderSession encoder(v);
        DecoderSession decoder(v);
        const size_t spf = v.samplesPerFrame, ch = v.channels;
        // With 2048-sample frames the impulse is at 2048 + 682 = 2730 and is expected back at 2730
        // + 4096 = 6826, well inside the 6 x 2048 = 12288 samples processed.
        const size_t impulseAt = spf + spf / 3;  // inside a frame, away from block edges
        const size_t frames = 6;
        std::vector<int16_t> in(frames * spf * ch, 0), out(frames * spf * ch, 0);
        for (size_t c = 0; c < ch; ++c) in[impulseAt * ch + c] = 20000;
        std::vector<uint8_t> block(v.blockAlign());
        for (size_t f = 0; f < frames; ++f) {
            // Each block is decoded straight after it is encoded, since the next encode call
            // reuses the buffer. Output frame f therefore lines up with input frame f, and any
            // shift is the codec's delay.
            encoder.encode(&in[f * spf * ch], block.data());
            decoder.decode(block.data(), &out[f * spf * ch]);
        }
        size_t peak = 0;
        // Looks at the first channel only, although the impulse is in all of them. Among equal
        // peaks the earliest wins, and silent output leaves peak at 0, which the check for a
        // non-zero sample catches.
        for (size_t i = 0; i < frames * spf; ++i) {
            if (std::abs(out[i * ch]) > std::abs(out[peak * ch])) peak = i;
        }
        // Converted to signed before subtracting, so that a peak ahead of the impulse gives a
        // negative lag and not a huge unsigned number.
        long measured = long(peak) - long(impulseAt);
        RecordProperty("delay_" + v.fourCcText, std::to_string(measured));
        EXPECT_NE(out[peak * ch], 0) << "no output at all";
        // Quantisation may move the peak by a sample; a wrong delay moves it by whole blocks.
        EXPECT_NEAR(measured, long(v.codecDelay()), 2) << "impulse found at lag " << measured;
    }
}
