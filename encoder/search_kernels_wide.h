// The 256-bit (AVX2) kernels of the float residual search, in a source of
// their own compiled for AVX2 on x86-64 builds only (QAR_WIDE_KERNELS). Each
// lane does exactly the additions and multiplications, in the same order, of
// the 128-bit and plain forms, so the choices are bit for bit theirs. Callers
// reach them only when DecideWideKernels() said so at open.
#ifndef QAR_ENCODER_SEARCH_KERNELS_WIDE_H
#define QAR_ENCODER_SEARCH_KERNELS_WIDE_H

#include <cstdint>

#include "encoder/codebook_pair_search.h"

// What the wide pair search takes; longer subvectors or longer B lists go to
// the 128-bit form.
constexpr int32_t kWideMaxLength = 96;
constexpr int32_t kWideMaxCandidates = 32;

#if defined(QAR_WIDE_KERNELS)
// Scores and signs of rows 0 .. rowCount-1 (up to 64) as the preselection
// forms them, from codebook and energy tables in columns (element k of row j
// at k * kCodebookRows + j); fills whole groups of 8 entries. With `energies`
// also each row's energy term <weights, energy row>.
void ScoreRowsWide(int32_t length, int32_t signOption, int32_t rowCount, const float *target,
                   const float *codebookColumns, const float *energyColumns, const float *weights, float *scores,
                   float *signs, float *energies = nullptr);
// Only the correlations <target, row> of those rows, as ScoreRowsWide adds them.
void CorrelateRowsWide(int32_t length, int32_t rowCount, const float *target, const float *codebookColumns,
                       float *correlations);
// The first of the 64 rows with the highest score against the target, the
// energy terms given (as ScoreRowsWide left them for the same weights), and
// its sign: the row a one-entry preselection keeps.
int32_t BestRowWide(int32_t length, int32_t signOption, const float *target, const float *codebookColumns,
                    const float *rowEnergies, float *sign);
// The pair the float search chooses (positions in the lists), for lists of
// up to kWideMaxCandidates B rows and subvectors of up to kWideMaxLength.
void ChoosePairWide(int32_t length, const CandidateList *a, const CandidateList *b, const float *weights,
                    const float *codebookA, const float *codebookB, int32_t rowStride, int32_t *bestA,
                    int32_t *bestB);
// The ranked list's selection (see ranked_list.cpp): writes the list (and
// may overwrite the last entry, which no list it selects reaches) and
// returns 1 when the selection stands, else 0 with `out` untouched.
int32_t SelectRankedWide(const float *scores, const float *signs, int32_t rowCount, int32_t keep, CandidateList *out);
#endif

#endif
