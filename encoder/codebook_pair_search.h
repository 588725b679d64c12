// Conjugate codebook search: one subvector is coded as +-1/2 of a row of
// codebook A plus +-1/2 of a row of codebook B. Each codebook is first ranked
// on its own (preselection), the two candidate lists are pruned against each
// other, and every remaining pair is tried. Float and 16-bit forms choose by
// the same rules; the periodic component has a float variant of its own.
#ifndef QAR_ENCODER_CODEBOOK_PAIR_SEARCH_H
#define QAR_ENCODER_CODEBOOK_PAIR_SEARCH_H

#include <cstdint>

#include "api/scratch_arena.h"

constexpr int32_t kCodebookRows = 64;
constexpr int32_t kIndexSignBit = 64;
// Pruning never shrinks a list below this many candidates.
constexpr int32_t kPruneFloor = 8;

// Candidates of one codebook, best first (row order when every row is kept).
struct CandidateList {
    int32_t rows[kCodebookRows];
    float scores[kCodebookRows];
    float signs[kCodebookRows];  // +1 or -1
    int32_t count;
    int32_t sorted;              // 0 when every row was kept in row order
};

struct CandidateList16 {
    int32_t rows[kCodebookRows];
    int32_t scores[kCodebookRows];
    int32_t signs[kCodebookRows];
    int32_t count;
    int32_t sorted;
};

// Scores every row j of a codebook: c - e, or |c| - e with the sign option,
// c = <target, row>, e = <weights, energy row>; keeps the best `keep`.
void PreselectCodebookCandidates(ScratchArena *arena, int32_t length, int32_t signOption, int32_t rowCount,
                                 int32_t keep, const float *target, const float *codebook, const float *energy,
                                 int32_t rowStride, const float *weights, CandidateList *out);
// The 16-bit form reads target and weights over `length` rounded up to a
// multiple of 8 (zero past `length`) against rows padded likewise.
void PreselectCodebookCandidates16(ScratchArena *arena, int32_t length, int32_t signOption, int32_t rowCount,
                                   int32_t keep, const int16_t *target, const int16_t *codebook,
                                   const int16_t *energy, int32_t rowStride, const int16_t *weights,
                                   CandidateList16 *out);

// The codebook in columns for the 256-bit preselection: element k of row j at
// columns[k * kCodebookRows + j], k below rowStride, zero where the `count`
// elements of the table end.
void ArrangeCodebookColumns(const float *rows, int32_t count, int32_t rowStride, float *columns);
// The same candidates from 256-bit kernels (x86-64 builds, QAR_WIDE_KERNELS;
// only where DecideWideKernels() allows), the codebook and energies in columns.
// With energiesOut (64 floats) also every row's energy term <weights, energy row>.
void PreselectCodebookCandidatesWide(int32_t length, int32_t signOption, int32_t rowCount, int32_t keep,
                                     const float *target, const float *codebookColumns, const float *energyColumns,
                                     const float *weights, CandidateList *out, float *energiesOut = nullptr);

// Shortens the lists when one codebook's candidates are clearly weaker (only
// for sorted lists longer than kPruneFloor).
void PruneCandidateLists(CandidateList *a, CandidateList *b);
void PruneCandidateLists16(CandidateList16 *a, CandidateList16 *b);

// Tries every pair of the two lists; writes index word i (A) and i + n (B),
// each the row plus 64 for a negated row of a signed codebook, and the
// reconstruction y. 384 bytes of scratch (576 for the 16-bit form).
void SearchCodebookPair(ScratchArena *arena, int32_t subvector, int32_t length, int32_t signOptionA,
                        int32_t signOptionB, const CandidateList *a, const CandidateList *b, int32_t *indexWords,
                        int32_t subvectorCount, const float *weights, const float *codebookA,
                        const float *codebookB, int32_t rowStride, float *y);
// The same search without the packed form (what a build without SSE2 runs),
// for checking that both choose the same pair.
void SearchCodebookPairPlain(ScratchArena *arena, int32_t subvector, int32_t length, int32_t signOptionA,
                             int32_t signOptionB, const CandidateList *a, const CandidateList *b, int32_t *indexWords,
                             int32_t subvectorCount, const float *weights, const float *codebookA,
                             const float *codebookB, int32_t rowStride, float *y);
// The same with the 256-bit kernels (as PreselectCodebookCandidatesWide).
void SearchCodebookPairWide(ScratchArena *arena, int32_t subvector, int32_t length, int32_t signOptionA,
                            int32_t signOptionB, const CandidateList *a, const CandidateList *b, int32_t *indexWords,
                            int32_t subvectorCount, const float *weights, const float *codebookA,
                            const float *codebookB, int32_t rowStride, float *y);
// The 16-bit form (weights zero-padded as for the preselection): y comes back
// as floats at the float codebook's scale.
void SearchCodebookPair16(ScratchArena *arena, int32_t subvector, int32_t length, int32_t signOptionA,
                          int32_t signOptionB, const CandidateList16 *a, const CandidateList16 *b,
                          int32_t *indexWords, int32_t subvectorCount, const int16_t *weights,
                          const int16_t *codebookA, const int16_t *codebookB, int32_t rowStride, float *y);
// The same without the packed forms.
void SearchCodebookPair16Plain(ScratchArena *arena, int32_t subvector, int32_t length, int32_t signOptionA,
                               int32_t signOptionB, const CandidateList16 *a, const CandidateList16 *b,
                               int32_t *indexWords, int32_t subvectorCount, const int16_t *weights,
                               const int16_t *codebookA, const int16_t *codebookB, int32_t rowStride, float *y);

// Alternating refinement of the pair a search chose (index words i and i + n):
// with A's row fixed, B's row is re-picked over every row against the target
// less A's share, then A's against the target less B's; a pass that changes
// neither ends it, at most `passes` passes. Each re-pick can only lower the
// pair value. Rewrites the index words and y; returns the passes that changed
// a row. The float form re-picks with the 256-bit kernels when the column
// tables and the preselection's energy terms are given (both forms pick alike). 16-bit form: target and weights
// zero-padded as for the preselection.
struct RowColumns {
    const float *codebook, *energy;  // as ArrangeCodebookColumns lays them out, or null
    const float *rowEnergies;        // the preselection's energy term of every row (same weights), or null
};
int32_t RefineCodebookPair(ScratchArena *arena, int32_t subvector, int32_t length, int32_t signOptionA,
                           int32_t signOptionB, int32_t passes, const float *target, const float *weights,
                           const float *codebookA, const float *energyA, const float *codebookB,
                           const float *energyB, int32_t rowStride, const RowColumns &columnsA,
                           const RowColumns &columnsB, int32_t *indexWords, int32_t subvectorCount, float *y);
int32_t RefineCodebookPair16(ScratchArena *arena, int32_t subvector, int32_t length, int32_t signOptionA,
                             int32_t signOptionB, int32_t passes, const int16_t *target, const int16_t *weights,
                             const int16_t *codebookA, const int16_t *energyA, const int16_t *codebookB,
                             const int16_t *energyB, int32_t rowStride, int32_t *indexWords,
                             int32_t subvectorCount, float *y);

// Periodic-component variant: one table of A rows followed by B rows from row
// `firstRow`; energies computed on the fly; `keep` equal to the row count keeps
// every row in row order.
void PreselectPeriodicCandidates(int32_t length, int32_t signOption, int32_t rowCount, int32_t keep,
                                 const float *target, const float *table, int32_t firstRow, int32_t rowStride,
                                 const float *weights, CandidateList *out);
// The same without the packed scores and the selection.
void PreselectPeriodicCandidatesPlain(int32_t length, int32_t signOption, int32_t rowCount, int32_t keep,
                                      const float *target, const float *table, int32_t firstRow, int32_t rowStride,
                                      const float *weights, CandidateList *out);
void SearchPeriodicPair(ScratchArena *arena, int32_t subvector, int32_t length, int32_t signOptionA,
                        int32_t signOptionB, const CandidateList *a, const CandidateList *b, int32_t *indexWords,
                        int32_t subvectorCount, const float *weights, const float *table, int32_t firstRowB,
                        int32_t rowStride, float *y);
// The same search without the packed dot products (what a build without SSE2
// runs), for checking that both choose the same pair.
void SearchPeriodicPairPlain(ScratchArena *arena, int32_t subvector, int32_t length, int32_t signOptionA,
                             int32_t signOptionB, const CandidateList *a, const CandidateList *b, int32_t *indexWords,
                             int32_t subvectorCount, const float *weights, const float *table, int32_t firstRowB,
                             int32_t rowStride, float *y);

#endif
