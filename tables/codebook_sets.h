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
// codebookEnergyScale: the search scores c - e of a row entering the sum at 1/2, so
// its energy counts a quarter (the rows are stored at the residual scale).
constexpr float kCodebookEnergyScale = 0.25f;

#endif
