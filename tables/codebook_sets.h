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
// codebookEnergyScale: a row enters the reconstruction at 1/2, so in the search
// score c - e its energy would count a quarter for an exact match at the stored
// scale; a little more favours rows of less energy, which the gains re-chosen
// after the search serve better (mean validation NMR over the variants with
// trained tables: 0.25 1.363 dB, 0.27 1.328, 0.29 1.335, 0.31 1.362; the 16-bit
// search, whose energies use the same share, 1.463, 1.429, 1.439, 1.467).
constexpr float kCodebookEnergyScale = 0.27f;
// The share in effect at an encoder open: kCodebookEnergyScale unless the
// training tap asks for another.
float CodebookEnergyScale();

#endif
