// Keeps docs/variant-parameters.md in step with the parameter records: the test builds
// every variant as the set-up does, renders the document and compares it with
// the checked-in file. With QAR_UPDATE_DOCS=1 in the environment it rewrites
// the file instead.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "api/scratch_arena.h"
#include "api/variant_catalogue.h"
#include "api/variant_config.h"
#include "bitstream/frame_budget.h"
#include "bitstream/frame_layout.h"
#include "bitstream/frame_record.h"

namespace {

// The macro must expand to a string literal, since the path is joined to it at compile time. The
// file is then found from the source tree, whatever directory the test binary runs in.
const char *const kDocPath = QAR_TEST_SOURCE_DIR "/../docs/variant-parameters.md";

// All that one variant's section is rendered from. The three layouts stand in the order long,
// medium, short, the same order as the block kind index in RenderBits, so the two must change
// together.
struct BuiltVariant {
    VariantConfig config;
    InterleaveTables tables;
    SubvectorLayout layouts[3];
    PeriodicLayout periodic;
    FrameLayout layout;
};

// The values index both kPartNames and the bit sums in RenderBits, so their order is the column
// order of the table. kPartCount must stay last, as it sizes both arrays.
enum Part { kHeader, kEnvelope, kLevels, kGains, kPeriodic, kResidual, kFiller, kPartCount };
const char *const kPartNames[kPartCount] = {"header", "envelope (LSF)", "levels", "gains",
                                            "periodic", "residual", "filler"};

// Sorts a record word into its part by upper bounds, which works only while the record offsets
// ascend in the order tested: levels, gains, LSF, pitch. The filler mark and the two header words
// are tested first, because the ranges below would otherwise claim them. A word equal to
// kRecordLevelIndices is already a level, and anything from kRecordPitchIndices up counts as
// periodic.
Part PartOfWord(int32_t word) {
    if (word == kNoRecordWord) return kFiller;
    if (word == kRecordFrameType || word == kRecordSparseMode) return kHeader;
    if (word < kRecordLevelIndices) return kResidual;
    if (word < kRecordGainIndices) return kLevels;
    if (word < kRecordLsfRecords) return kGains;
    if (word < kRecordPitchIndices) return kEnvelope;
    return kPeriodic;
}

// Upper case without prefix or padding: 26 gives "1A". A 32-bit code takes at most eight digits,
// so the buffer cannot overflow.
std::string Hex(uint32_t code) {
    char text[16];
    std::snprintf(text, sizeof text, "%X", code);
    return text;
}

// %g keeps six significant digits and drops trailing zeros: 44100 stays "44100" and 0.50 becomes
// "0.5", but 1234567 would become "1.23457e+06". A change beyond the sixth digit therefore does
// not show in the document.
std::string Number(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", value);
    return text;
}

void RenderParameters(std::ostringstream &out, const VariantParameters &p) {
    struct Row { const char *name; double value; };
    auto D = [](double value) { return value; };
    // The list is kept by hand: a field added to VariantParameters reaches the document only when
    // it gets a row here.
    const Row rows[] = {
        {"nominalBitRate", D(p.nominalBitRate)}, {"longBlockLength", D(p.longBlockLength)},
        {"lagWindowWidth", D(p.lagWindowWidth)}, {"shortBlocksPerChannel", D(p.shortBlocksPerChannel)},
        {"mediumBlocksPerChannel", D(p.mediumBlocksPerChannel)}, {"globalGainBits", D(p.globalGainBits)},
        {"globalGainPeak", D(static_cast<double>(p.globalGainPeak))}, {"blockGainBits", D(p.blockGainBits)},
        {"blockGainPeak", D(p.blockGainPeak)}, {"globalGainMu", D(p.globalGainMu)}, {"lsfOrder", D(p.lsfOrder)},
        {"lsfSetBits", D(p.lsfSetBits)}, {"lsfFirstStageBits", D(p.lsfFirstStageBits)},
        {"lsfSecondStageBits", D(p.lsfSecondStageBits)}, {"lsfSplitCount", D(p.lsfSplitCount)},
        {"longLevelSplitCount", D(p.longLevelSplitCount)}, {"shortLevelSplitCount", D(p.shortLevelSplitCount)},
        {"mediumLevelSplitCount", D(p.mediumLevelSplitCount)}, {"longLevelBits", D(p.longLevelBits)},
        {"shortLevelBits", D(p.shortLevelBits)}, {"mediumLevelBits", D(p.mediumLevelBits)}, {"pitchBits", D(p.pitchBits)},
        {"periodicCandidates", D(p.periodicCandidates)}, {"periodicBitsPerChannel", D(p.periodicBitsPerChannel)},
        {"periodicSampleCount", D(p.periodicSampleCount)}, {"periodicGainBits", D(p.periodicGainBits)},
        {"periodicGainMu", D(p.periodicGainMu)}, {"longCandidates", D(p.longCandidates)},
        {"shortCandidates", D(p.shortCandidates)}, {"mediumCandidates", D(p.mediumCandidates)}};
    out << "| parameter | value |\n|---|---|\n";
    for (const Row &row : rows) out << "| `" << row.name << "` | " << Number(row.value) << " |\n";
    // An array does not fit the name and value rows, so its seven counts share one cell.
    out << "| `tableSizes` | ";
    for (int i = 0; i < 7; ++i) out << (i ? ", " : "") << p.tableSizes.count[i];
    out << " |\n\n";
}

void RenderBits(std::ostringstream &out, const BuiltVariant &v) {
    out << "| block kind | fields |";
    for (const char *name : kPartNames) out << " " << name << " |";
    out << " total |\n|---|---|";
    // Runs one past the parts for the total column: with seven parts it writes eight cells, which
    // with the two already written match the ten headings.
    for (int i = 0; i <= kPartCount; ++i) out << "---|";
    out << "\n";
    const char *const kinds[3] = {"long", "medium", "short"};
    for (int kind = 0; kind < 3; ++kind) {
        // Every position starts as filler, so a field that ListFrameFields leaves unwritten, such
        // as one appended to the layout from the variant's row, is counted in the filler column.
        std::vector<int16_t> words(kMaxFrameFields, kNoRecordWord);
        ListFrameFields(&v.config, kind, words.data(), nullptr);
        int32_t bits[kPartCount] = {};
        // Word k and width k must describe the same field. Two level fields of 5 and 4 bits, for
        // instance, add up to 9 under levels.
        for (int k = 0; k < v.layout.fieldCount[kind]; ++k) bits[PartOfWord(words[k])] += v.layout.widths[kind][k];
        out << "| " << kinds[kind] << " | " << v.layout.fieldCount[kind] << " |";
        for (int32_t b : bits) out << " " << b << " |";
        // The total comes from the layout and is not summed from the columns, so the row shows
        // both figures side by side.
        out << " " << v.layout.totalBits[kind] << " |\n";
    }
    out << "\n";
}

void RenderSubvectors(std::ostringstream &out, const BuiltVariant &v) {
    const VariantConfig &c = v.config;
    // Gives 0 for a block kind without subvectors.
    auto longest = [](const int32_t *lengths, int32_t n) {
        int32_t most = 0;
        for (int32_t i = 0; i < n; ++i) most = lengths[i] > most ? lengths[i] : most;
        return most;
    };
    out << "| | long | medium | short | periodic |\n|---|---|---|---|---|\n";
    out << "| residual or vector bits | " << c.longResidualBits << " | " << c.mediumResidualBits << " | "
        << c.shortResidualBits << " | " << c.periodicBits << " |\n";
    out << "| subvectors | " << c.longSubvectorCount << " | " << c.mediumSubvectorCount << " | "
        << c.shortSubvectorCount << " | " << c.periodicSubvectorCount << " |\n";
    out << "| longest subvector | " << longest(v.layouts[0].lengths, c.longSubvectorCount) << " | "
        << longest(v.layouts[1].lengths, c.mediumSubvectorCount) << " | "
        << longest(v.layouts[2].lengths, c.shortSubvectorCount) << " | "
        << longest(v.periodic.lengths, c.periodicSubvectorCount) << " |\n";
    out << "| row stride | " << c.longRowStride << " | " << c.mediumRowStride << " | " << c.shortRowStride
        << " | " << c.periodicRowStride << " |\n\n";
}

std::string RenderDocument(ScratchArena *arena) {
    std::ostringstream out;
    out << "# Variant parameters\n\n"
           "The reference behind docs/variants.md, which tells how to choose a variant and what its\n"
           "names mean. One section per VariantCode: its parameter record, the bits of a frame of each\n"
           "block kind by what they carry, and the residual and periodic subvectors. Header is the\n"
           "FrameType and, where present, the sparse flag; periodic includes the pitch and periodic gain\n"
           "indices. Strides are those of the float codebooks (64 rows each).\n\n"
           "This file is generated by the test `BudgetDocs.VariantTableIsCurrent`\n"
           "(tests/variant_doc_test.cpp), which fails when it is out of date. To regenerate it, run the\n"
           "test binary with `QAR_UPDATE_DOCS=1` in the environment:\n\n"
           "    QAR_UPDATE_DOCS=1 qar_tests --gtest_filter='BudgetDocs.*'\n\n";
    int count = 0;
    const VariantLookup *rows = VariantCodeTable(&count);
    for (int r = 0; r < count; ++r) {
        const VariantLookup &row = rows[r];
        // A fresh object for each row keeps one variant's tables from carrying over into the next.
        std::unique_ptr<BuiltVariant> v(new BuiltVariant());
        // The order matters: the tables are built from the configuration, and || skips them when
        // deriving it has returned nonzero.
        if (DeriveVariantConfig(row.variantCode, &v->config) ||
            BuildFrameTables(arena, &v->config, &v->tables, v->layouts, &v->periodic))
            return "variant " + Hex(row.variantCode) + " does not build\n";
        // The filler widths come from the lookup row and are appended to a finished layout, so
        // this must precede AppendFillerFields, and both must precede RenderBits.
        BuildFrameLayout(arena, &v->layout, &v->config);
        AppendFillerFields(&v->layout, &row);

        out << "## " << Hex(row.variantCode) << "\n\n"
            << (row.channelCount == 2 ? "Stereo" : "Mono") << ", generation " << int(row.generation) << ", "
            << Number(row.sampleRate) << " Hz, " << row.bitRateKbps << " kbit/s per channel. ";
        bool described = false;
        // The catalogue ends at the first index without an entry. There is no break on a match,
        // because several entries may name the same variant code.
        for (uint32_t entry = 0; CatalogueEntry(entry); ++entry) {
            if (CatalogueEntry(entry)->variantCode != row.variantCode) continue;
            // Exactly four characters are copied below, so the code needs no terminating zero.
            const char *fourCc = CatalogueEntry(entry)->fourCc;
            out << "Catalogue entry " << entry << " (\"" << std::string(fourCc, 4) << "\"), "
                << CatalogueRowOf(entry)->bitsPerFrame << " bits per frame.";
            described = true;
        }
        if (!described) out << "No catalogue row describes it.";
        out << " Filler:";
        if (row.fillerCount == 0) out << " none";
        for (int i = 0; i < row.fillerCount; ++i) out << (i ? ", then " : " ") << int(row.fillerBits[i]) << " bits";
        out << ".";
        // Records are compared by address, not by content: two equal copies do not count as
        // shared. Variants that do share one name each other in both sections.
        std::string sharing;
        for (int o = 0; o < count; ++o)
            if (o != r && rows[o].parameters == row.parameters) sharing += (sharing.empty() ? "" : ", ") + Hex(rows[o].variantCode);
        if (!sharing.empty()) out << " Shares its parameter record with " << sharing << ".";
        out << "\n\n";
        RenderParameters(out, *row.parameters);
        RenderBits(out, *v);
        RenderSubvectors(out, *v);
    }
    return out.str();
}

TEST(BudgetDocs, VariantTableIsCurrent) {
    ScratchArena *arena = nullptr;
    ASSERT_EQ(CreateScratchArena(&arena, 92000, nullptr), 0);
    // One arena serves all variants in turn. The returned string owns its text, so the arena can
    // be released before the comparison.
    const std::string document = RenderDocument(arena);
    ReleaseScratchArena(&arena);

    const char *update = std::getenv("QAR_UPDATE_DOCS");
    // Unset, empty and "0" all mean compare; any other value, even "no", rewrites the file.
    if (update && *update && std::string(update) != "0") {
        // Binary mode here and in the reader below keeps line ends as they are, since the
        // comparison is byte for byte.
        std::ofstream file(kDocPath, std::ios::binary);
        ASSERT_TRUE(file) << "cannot write " << kDocPath;
        file << document;
        // A rewriting run ends here and compares nothing.
        return;
    }
    std::ifstream file(kDocPath, std::ios::binary);
    ASSERT_TRUE(file) << "docs/variant-parameters.md is missing; run with QAR_UPDATE_DOCS=1 to write it";
    std::stringstream checkedIn;
    checkedIn << file.rdbuf();
    // Comparing inside EXPECT_TRUE keeps a failure to the short message instead of printing both
    // documents in full.
    EXPECT_TRUE(checkedIn.str() == document)
        << "docs/variant-parameters.md is out of date with the parameter records; run the test with QAR_UPDATE_DOCS=1";
}

}  // namespace
