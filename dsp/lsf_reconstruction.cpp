/*
 * Turns quantiser indices into line spectral frequencies, and unpacks the tables this needs. The
 * indices pick codebook rows whose sum is the vector x; x is then scaled, added to the prediction,
 * pulled in at the edges, spaced and sorted into q. BuildLsfQuantiserTables has to fill the
 * codebook before ReconstructQuantisedLsf reads rows from it.
 */
#include "dsp/lsf_reconstruction.h"

#include <cstring>

#include "dsp/companding.h"
#include "tables/codec_constants.h"

namespace {

// Room for the full codebook: 80 rows of 20 floats of 4 bytes.
constexpr uint32_t kSourceCopyBytes = 6400;

void SortValues(float *first, int32_t count) {
    if (count >= 2) SortAscending(count - 1, first + 1);
}

// The codebook vector x of a first-stage row and the split rows, edge rule and spacing applied.
void BuildCodebookVector(const float *codebook, const VariantConfig *c, int32_t firstRow, const int32_t *splitRows,
                         float *x) {
    const int32_t p = c->lsfOrder;
    const float *first = LsfRow(codebook, firstRow);
    for (int32_t k = 0; k < c->lsfSplitCount; ++k) {
        // Second-stage rows sit behind the first-stage ones, so with 64 first-stage rows split row
        // 5 is codebook row 69. Each split takes only its own positions j from the row it chose.
        const float *second = LsfRow(codebook, c->lsfFirstStageSize + splitRows[k]);
        for (int32_t j = c->lsfSplitBounds[k]; j < c->lsfSplitBounds[k + 1]; ++j) x[j] = second[j] + first[j];
    }
    ApplyLsfEdgeRule(&x[0], &x[p - 1]);
    SpaceLsfValues(x, p, kLsfCodebookGap);
}

}  // namespace

// SpreadMinimumGap counts pairs from its element 0, hence the offset.
void SpaceLsfValues(float *first, int32_t count, float gap) {
    if (count >= 2) SpreadMinimumGap(count - 1, first + 1, gap);
}

// x counts from 0 and q from 1, so q[0] is left untouched.
void FinishLsfReconstruction(const float *x, const float *normaliser, const float *predicted, int32_t p,
                             float gapFirst, float gapSecond, float *q) {
    for (int32_t j = 0; j < p; ++j) q[j + 1] = normaliser[j] * x[j] + predicted[j];
    ApplyLsfEdgeRule(&q[1], &q[p]);
    SpaceLsfValues(q + 1, p, gapFirst);
    SpaceLsfValues(q + 1, p, gapSecond);
    SortValues(q + 1, p);
}

void ApplyLsfEdgeRule(float *first, float *last) {
    // Compared as bit patterns: unsigned for the first value (every pattern above
    // -10.0's is a more negative number, or a NaN), signed for the last.
    uint32_t firstBits, lowBits, lastBits, highBits;
    const float low = kLsfEdgeLow, high = kLsfEdgeHigh;
    std::memcpy(&firstBits, first, 4);
    std::memcpy(&lowBits, &low, 4);
    // A positive value has a clear sign bit and so never passes the unsigned test; -12
    // (0xC1400000) does pass against -10 (0xC1200000).
    if (firstBits > lowBits) *first = *first + (kLsfEdgeLow - *first) * kLsfEdgeLowPull;
    std::memcpy(&lastBits, last, 4);
    std::memcpy(&highBits, &high, 4);
    if (static_cast<int32_t>(lastBits) > static_cast<int32_t>(highBits))
        *last = *last + (*last - kLsfEdgeHigh) * kLsfEdgeHighPull;
}

// The source is packed at p floats a row while the tables step by 20: with p = 16, row 3 is read
// from float 48 and written at float 60. A null source or sizes beyond the table leave both
// outputs as they were.
void BuildLsfQuantiserTables(ScratchArena *arena, const float *lsfSource, const VariantConfig *config,
                             float *codebook, float *predictor) {
    const int32_t p = config->lsfOrder;
    const int32_t stageRows = config->lsfFirstStageSize + config->lsfSecondStageSize;
    if (!lsfSource || p > kLsfRowFloats || stageRows > kLsfCodebookRows) return;
    float *copy = PushScratchArray<float>(arena, kSourceCopyBytes / sizeof(float));
    const float *source = lsfSource;
    for (int32_t r = 0; r < stageRows; ++r, source += p)
        for (int32_t j = 0; j < p; ++j) copy[kLsfRowFloats * r + j] = source[j];
    for (int32_t r = 0; r < stageRows; ++r)
        for (int32_t j = 0; j < p; ++j) codebook[kLsfRowFloats * r + j] = copy[kLsfRowFloats * r + j];
    // source already stands behind the last stage row here, where the predictor rows begin. At
    // most two are taken, the predictor's capacity.
    for (int32_t s = 0; s < config->lsfSetCount && s < 2; ++s, source += p)
        for (int32_t j = 0; j < p; ++j) predictor[kLsfRowFloats * s + j] = source[j];
    PopScratchArray<float>(arena, kSourceCopyBytes / sizeof(float));
}

// memoryOut doubles as the work vector and is written before predicted is read, so the two must
// not overlap.
void ReconstructQuantisedLsf(const float *codebook, const VariantConfig *config, const int32_t *indexRecord,
                             const float *normaliser, const float *predicted, float *memoryOut, float *q) {
    BuildCodebookVector(codebook, config, indexRecord[1], indexRecord + 2, memoryOut);
    FinishLsfReconstruction(memoryOut, normaliser, predicted, config->lsfOrder, kLsfFinalGapFirst,
                            kLsfFinalGapSecond, q);
}

