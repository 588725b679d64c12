// The read-only codebook table sets of the library and their selection.
#ifndef QAR_TABLES_CODEBOOK_SETS_H
#define QAR_TABLES_CODEBOOK_SETS_H

#include <cstdint>

#include "tables/variant_parameters.h"

// Residual tables in the order long A, long B, short A, short B, medium A, medium B.
enum ResidualTable : int { kLongA, kLongB, kShortA, kShortB, kMediumA, kMediumB, kResidualTableCount };
// Positions in CodebookSet::counts: the six residual tables (ResidualTable order), then these.
enum CodebookCount : int {
    kCountLongLevel = kResidualTableCount,
    kCountMediumLevel,
    kCountShortLevel,
    kCountPeriodic,
    kCountLsfSource,   // floats
    kCodebookTableCount
};

// The last row of every residual codebook, A and B, is all zeros. The pair of
// zero rows codes a subvector as nothing, which is what the search picks for a
// silent channel (its target is zero), so silence decodes to exact zeros at any
// gain; elsewhere the row adds the half-scale rows of the other codebook as
// codewords (mean validation NMR over the variants -0.453 -> -0.445 dB when the
// row was first cleared, before training).
constexpr int kZeroResidualRow = 63;

struct CodebookSet {
    const int16_t *residual[kResidualTableCount];  // 64 rows of the block kind's row stride each
    const int16_t *longLevel;
    const int16_t *mediumLevel;
    const int16_t *shortLevel;
    const int16_t *periodic;          // 64 A rows, then 64 B rows
    const float *lsfSource;           // first-stage rows, second-stage rows, predictor rows (lsfOrder values each)
    uint16_t counts[kCodebookTableCount];  // elements stored in each table, for checks against TableSizes
};

// The table sets, one per generated file tables/codebooks_g<generation>_<rate>k.cpp
// (the 44.1 kHz and the 8 kHz generation-1 files hold one per bit rate).
extern const CodebookSet codebookSetG0R8;
extern const CodebookSet codebookSetG0R11;
extern const CodebookSet codebookSetG0R16;
extern const CodebookSet codebookSetG0R22;
extern const CodebookSet codebookSetG1R8B6;
extern const CodebookSet codebookSetG1R8B8;
extern const CodebookSet codebookSetG1R11;
extern const CodebookSet codebookSetG1R16;
extern const CodebookSet codebookSetG1R22;
extern const CodebookSet codebookSetG1R44B32;
extern const CodebookSet codebookSetG1R44B40;
extern const CodebookSet codebookSetG1R44B48;

namespace codebook_choice {

constexpr int32_t kAnyBitRate = -1;  // the rate class has a single set

struct SetChoice {
    int32_t generation;
    int32_t sampleRateKhz;
    int32_t bitRateKbps;
    const CodebookSet *set;
};

inline constexpr SetChoice setChoices[] = {
    {0, 8, kAnyBitRate, &codebookSetG0R8},
    {0, 11, kAnyBitRate, &codebookSetG0R11},
    {0, 16, kAnyBitRate, &codebookSetG0R16},
    {0, 22, kAnyBitRate, &codebookSetG0R22},
    {1, 8, 6, &codebookSetG1R8B6},
    {1, 8, 8, &codebookSetG1R8B8},
    {1, 11, kAnyBitRate, &codebookSetG1R11},
    {1, 16, kAnyBitRate, &codebookSetG1R16},
    {1, 22, kAnyBitRate, &codebookSetG1R22},
    {1, 44, 32, &codebookSetG1R44B32},
    {1, 44, 40, &codebookSetG1R44B40},
    {1, 44, 48, &codebookSetG1R44B48},
};

// The entry of setChoices for a (rate class, bit-rate selector, generation), or -1.
constexpr int ChoiceOf(int32_t sampleRateKhz, int32_t bitRateKbps, int32_t generation) {
    for (int i = 0; i < static_cast<int>(sizeof setChoices / sizeof setChoices[0]); ++i) {
        const SetChoice &choice = setChoices[i];
        if (choice.generation != generation || choice.sampleRateKhz != sampleRateKhz) continue;
        if (choice.bitRateKbps == kAnyBitRate || choice.bitRateKbps == bitRateKbps) return i;
    }
    return -1;
}

constexpr int32_t LsfSourceFloats(const VariantParameters &p) {
    return ((1 << p.lsfFirstStageBits) + (1 << p.lsfSecondStageBits) + (1 << p.lsfSetBits)) * p.lsfOrder;
}

// Whether `set`, the set of (generation, rate class, bit-rate selector), holds
// exactly what every variant that opens it reads: the element counts of its
// record's TableSizes (the set-up converts that many from each table) and the
// envelope rows of its record. A set no variant opens fails too. Each
// generated table file asserts this of its sets, with whatever sizes the
// records and the tables have. Sets are told apart by their entry in
// setChoices, not by address: a compiler may not fold the comparison of two
// addresses (sanitizer builds do not).
constexpr bool SetFitsTheVariantsThatOpenIt(const CodebookSet &set, int32_t generation, int32_t sampleRateKhz,
                                            int32_t bitRateKbps) {
    const int chosen = ChoiceOf(sampleRateKhz, bitRateKbps, generation);
    if (chosen < 0) return false;
    bool opened = false;
    for (const VariantLookup &row : variant_records::variantCodes) {
        if (ChoiceOf(row.sampleRateKhz, row.bitRateKbps, row.generation) != chosen) continue;
        opened = true;
        const TableSizes &sizes = row.parameters->tableSizes;
        for (int t = 0; t < kResidualTableCount; ++t)
            if (set.counts[t] != sizes.count[t / 2]) return false;
        if (set.counts[kCountLongLevel] != sizes.count[3] || set.counts[kCountMediumLevel] != sizes.count[4] ||
            set.counts[kCountShortLevel] != sizes.count[5] || set.counts[kCountPeriodic] != sizes.count[6])
            return false;
        if (set.counts[kCountLsfSource] != LsfSourceFloats(*row.parameters)) return false;
    }
    return opened;
}

// Whether every row of the VariantCode table finds a set.
constexpr bool EveryVariantHasASet() {
    for (const VariantLookup &row : variant_records::variantCodes)
        if (ChoiceOf(row.sampleRateKhz, row.bitRateKbps, row.generation) < 0) return false;
    return true;
}

}  // namespace codebook_choice

// The set of a (rate class, bit-rate selector, generation); nullptr if none.
const CodebookSet *SelectCodebookSet(int32_t sampleRateKhz, int32_t bitRateKbps, int32_t generation);

// Scales that turn the stored 16-bit integers into working floats.
constexpr float kLevelCodebookScale = 1.0f / 4096.0f;   // levelCodebookScale: level and periodic values in Q12
// codebookEnergyScale: a row enters the reconstruction at 1/2, so in the search
// score c - e its energy counts a quarter for an exact match at the stored
// scale. The tables are trained with the encoder ranking rows by that quarter,
// and since they are, the quarter measures best (mean validation NMR over the
// variants with the tables of this tree: 0.21 +0.324 dB, 0.23 -0.089, 0.245
// -0.314, 0.25 -0.346, 0.255 -0.342, 0.26 -0.321, 0.27 -0.269, 0.29 -0.140; the
// 16-bit search, whose energies use the same share, -0.241 at 0.25 against
// -0.177 at 0.27). With the first, less trained tables 0.27 had measured best.
constexpr float kCodebookEnergyScale = 0.25f;

#endif
