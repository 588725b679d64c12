// The read-only codebook table sets of the library and their selection.
#ifndef QAR_TABLES_CODEBOOK_SETS_H
#define QAR_TABLES_CODEBOOK_SETS_H

#include <cstdint>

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
// The share in effect at an encoder open: kCodebookEnergyScale unless the
// training tap asks for another.
float CodebookEnergyScale();

#endif
