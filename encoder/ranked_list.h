// The ranked candidate list of a codebook: the best `keep` of the row scores,
// in the order the sorted insertion makes (the list starts with row 0; a row
// better than the last listed one goes before the first listed score not above
// its own, pushing the last entry out of a full list; a row no better than the
// last is appended while there is room). Every row in row order when `keep`
// reaches the row count.
#ifndef QAR_ENCODER_RANKED_LIST_H
#define QAR_ENCODER_RANKED_LIST_H

#include <cstdint>

#include "encoder/codebook_pair_search.h"

void RankCandidates(const float *scores, const float *signs, int32_t rowCount, int32_t keep, CandidateList *out);
// Writes the list and returns 1 when the best `keep` scores are all different
// and the last of them is above every other score (the list any insertion
// rule makes then); returns 0 and leaves `out` alone otherwise, or for a NaN,
// or for list lengths the selection does not handle.
int32_t SelectDistinctCandidates(const float *scores, const float *signs, int32_t rowCount, int32_t keep,
                                 CandidateList *out);
// The same list with the 256-bit selection (x86-64 builds, QAR_WIDE_KERNELS;
// only where DecideWideKernels() allows).
void RankCandidatesWide(const float *scores, const float *signs, int32_t rowCount, int32_t keep, CandidateList *out);
void RankCandidates16(const int32_t *scores, const int32_t *signs, int32_t rowCount, int32_t keep,
                      CandidateList16 *out);

// The list of every row in row order (unsorted), for `keep` reaching the row count.
template <typename List, typename Score, typename Sign>
inline void ListEveryRow(const Score *scores, const Sign *signs, int32_t rowCount, List *out) {
    for (int32_t j = 0; j < rowCount; ++j) {
        out->rows[j] = j;
        out->scores[j] = scores[j];
        out->signs[j] = signs[j];
    }
    out->count = rowCount;
    out->sorted = 0;
}

#endif
