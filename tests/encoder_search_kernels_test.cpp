// The conjugate search kernels against their plain forms (the residual
// preselections, insertion and pruning restated here; the periodic ones and the
// pair searches' plain instances from the library): candidate lists, pruning and chosen pairs must agree
// exactly on random inputs of every subvector length, with ties and both sign
// options. The float kernels are checked in every form the machine runs
// (128-bit, and 256-bit where built and supported).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <vector>

#include "api/heap.h"
#include "api/scratch_arena.h"
#include "dsp/vq_kernels.h"
#include "dsp/vector_math.h"
#include "encoder/analysis.h"
#include "encoder/codebook_pair_search.h"
#include "encoder/processor_check.h"
#include "encoder/ranked_list.h"

namespace reference {
namespace {

// A row is negated when its correlation is at or below zero: the score |c| - e
// is the same for either sign, and a zero correlation gains nothing either way.
constexpr float kSignThreshold = 0.0f;

// Four interleaved partial sums, so the compiler can keep them in one vector
// register; the order is fixed, so every build ranks alike.
inline float DotFloat(int32_t n, const float *a, const float *b) {
    float s0 = 0.0f, s1 = 0.0f, s2 = 0.0f, s3 = 0.0f;
    int32_t k = 0;
    for (; k + 4 <= n; k += 4) {
        s0 += a[k] * b[k];
        s1 += a[k + 1] * b[k + 1];
        s2 += a[k + 2] * b[k + 2];
        s3 += a[k + 3] * b[k + 3];
    }
    // The one to three elements left after the groups of four are added to s0 in order. With n = 6
    // the loop above takes elements 0 to 3, and elements 4 and 5 both land in s0 before the
    // partial sums are joined.
    for (; k < n; ++k) s0 += a[k] * b[k];
    // Float addition isn't associative, so this pairing is part of the result. The scores built
    // from these sums are compared byte by byte with those of the kernels, and a grouping such as
    // ((s0 + s1) + s2) + s3 could round to another last bit and fail the match.
    return (s0 + s2) + (s1 + s3);
}

// Clamps instead of casting, so that a score beyond the 32-bit range stays at the proper end of
// the ranking: 2147483648 becomes 2147483647, where a plain cast would turn it into the lowest
// score there is.
inline int32_t SaturateScore(int64_t v) {
    if (v > INT32_MAX) return INT32_MAX;
    if (v < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(v);
}

inline int16_t SaturateToInt16(int32_t v) {
    return static_cast<int16_t>(v > 32767 ? 32767 : (v < -32768 ? -32768 : v));
}

// Rounds up to a multiple of 8 by adding 7 and clearing the low three bits: 1 gives 8, 8 stays 8
// and 9 gives 16.
inline int32_t PaddedLength(int32_t length) { return (length + 7) & ~7; }

// Sorted insertion: the list starts with row 0; a row better than the last
// listed one is inserted before the first listed score not above its own
// (found by binary search), pushing the last entry out of a full list; a row
// no better than the last is appended while there is room.
template <typename List, typename Score, typename Sign>
void BuildRankedList(const Score *scores, const Sign *signs, int32_t rowCount, int32_t keep, List *out) {
    if (keep > kCodebookRows) keep = kCodebookRows;
    // With room for all the rows there is nothing to choose, so they are listed in row order with
    // sorted = 0. PruneLists leaves such a pair alone, because its rule reads the last entry as
    // the worst one. A keep of 64 with 64 rows takes this path.
    if (keep >= rowCount) {
        for (int32_t j = 0; j < rowCount; ++j) {
            out->rows[j] = j;
            out->scores[j] = scores[j];
            out->signs[j] = signs[j];
        }
        out->count = rowCount;
        out->sorted = 0;
        return;
    }
    // Row 0 goes in without a look at keep, so the list is never empty on this path. With keep = 0
    // the count stays 1 and each better row replaces the single entry, which gives the same list
    // as keep = 1. If the score of row 0 is NaN, nothing compares above it, so it holds its place
    // while it is the last entry.
    out->rows[0] = 0;
    out->scores[0] = scores[0];
    out->signs[0] = signs[0];
    int32_t count = 1;
    for (int32_t j = 1; j < rowCount; ++j) {
        const Score s = scores[j];
        const int32_t last = count - 1;
        // The test is strict, so a row that ties with the last entry is appended, or dropped from
        // a full list, while a tie with an entry further up goes in front of it. Scores 5, 3, 5
        // with keep above 2 give the rows 2, 0, 1, but scores 5, 5 give 0, 1. A kernel has to copy
        // both habits to match.
        if (s > out->scores[last]) {
            int32_t lo = 0, hi = last;
            while (lo < hi) {
                const int32_t mid = (lo + hi) / 2;
                if (s >= out->scores[mid]) {
                    hi = mid;
                } else {
                    lo = mid + 1;
                }
            }
            // While there is room the shift opens one new slot at the end. In a full list it
            // starts at the last slot and overwrites it: with count = keep = 4, end is 3 and entry
            // 3 takes the values of entry 2. The shift runs from the back, so no entry is
            // overwritten before it has been copied.
            const int32_t end = count < keep ? count : keep - 1;
            for (int32_t m = end; m > lo; --m) {
                out->rows[m] = out->rows[m - 1];
                out->scores[m] = out->scores[m - 1];
                out->signs[m] = out->signs[m - 1];
            }
            out->rows[lo] = j;
            out->scores[lo] = s;
            out->signs[lo] = signs[j];
            if (count < keep) ++count;
        } else if (count < keep) {
            out->rows[count] = j;
            out->scores[count] = s;
            out->signs[count] = signs[j];
            ++count;
        }
    }
    out->count = count;
    out->sorted = 1;
}

// The pruning rule. B first: while B's last score is below A's last, drop B
// entries (d of them). Then A: starting d places before A's end, while the
// compared A score is below B's original last score, drop A's last entry and
// step the compared position down.
template <typename List>
void PruneLists(List *a, List *b) {
    // Both lists must be in ranked order, because the loops below take the last entry as the
    // lowest score. The test of b->count comes before the read of B's last score, which would
    // otherwise be at index -1. A short A list also stops the pruning of B.
    if (a->count <= kPruneFloor || !a->sorted || !b->sorted || b->count < 1) return;
    const auto lastA = a->scores[a->count - 1];
    // Saved before the first loop shortens B, since the second loop compares with the last score B
    // had on entry and not with the last one that is left.
    const auto originalLastB = b->scores[b->count - 1];
    int32_t dropped = 0;
    while (b->count > kPruneFloor && b->scores[b->count - 1] < lastA) {
        --b->count;
        ++dropped;
    }
    // With ordinary numbers at most one list shrinks. If a B entry was dropped, B's original last
    // score was below A's last, so no A score can be below it. With nothing dropped, compared
    // starts at A's last entry. Dropping more B entries than A holds makes compared negative,
    // hence the check before the read.
    int32_t compared = a->count - 1 - dropped;
    while (a->count > kPruneFloor && compared >= 0 && a->scores[compared] < originalLastB) {
        --a->count;
        --compared;
    }
}

}  // namespace

// Scores each row by its correlation with the target minus its weighted energy, then hands scores
// and signs to BuildRankedList. The target comes in already weighted; the weights are applied here
// to the energies alone.
void PreselectCodebookCandidates_(ScratchArena *arena, int32_t length, int32_t signOption, int32_t rowCount,
                                 int32_t keep, const float *target, const float *codebook, const float *energy,
                                 int32_t rowStride, const float *weights, CandidateList *out) {
    // The two pushes are matched by two pops of the same type and length at the end. An early
    // return added between them would leave the arena out of balance for the next call.
    float *scores = PushScratchArray<float>(arena, kCodebookRows);
    float *signs = PushScratchArray<float>(arena, kCodebookRows);
    if (rowCount > kCodebookRows) rowCount = kCodebookRows;
    for (int32_t j = 0; j < rowCount; ++j) {
        const float c = DotFloat(length, target, codebook + j * rowStride);
        const float e = DotFloat(length, weights, energy + j * rowStride);
        // With signOption 1, c = -3 and e = 1 give score 2 and sign -1; with any other option they
        // give score -4 and sign 1. A NaN correlation fails the comparison and keeps sign 1.
        const bool negate = signOption == 1 && c <= kSignThreshold;
        scores[j] = (signOption == 1 ? (c < 0.0f ? -c : c) : c) - e;
        signs[j] = negate ? -1.0f : 1.0f;
    }
    BuildRankedList(scores, signs, rowCount, keep, out);
    PopScratchArray<float>(arena, kCodebookRows);
    PopScratchArray<float>(arena, kCodebookRows);
}

// The integer twin of the float preselection, with the same scoring and ranking. What differs is
// that sums run over padded lengths where the rows allow it and that the score is clamped to 32
// bits.
void PreselectCodebookCandidates16_(ScratchArena *arena, int32_t length, int32_t signOption, int32_t rowCount,
                                   int32_t keep, const int16_t *target, const int16_t *codebook,
                                   const int16_t *energy, int32_t rowStride, const int16_t *weights,
                                   CandidateList16 *out) {
    int32_t *scores = PushScratchArray<int32_t>(arena, kCodebookRows);
    int32_t *signs = PushScratchArray<int32_t>(arena, kCodebookRows);
    if (rowCount > kCodebookRows) rowCount = kCodebookRows;
    // Target and weights are zero past `length`, rows past their stride: whole groups of 8.
    const int32_t n = PaddedLength(length) <= rowStride ? PaddedLength(length) : length;
    for (int32_t j = 0; j < rowCount; ++j) {
        // Held in 64 bits so that neither the negation nor the subtraction below can overflow
        // before the clamp. For c = -2147483648 the magnitude 2147483648 doesn't fit 32 bits; with
        // e = 0 SaturateScore brings it to 2147483647.
        const int64_t c = DotProduct16(n, target, codebook + j * rowStride);
        const int64_t e = DotProduct16(n, weights, energy + j * rowStride);
        const bool negate = signOption == 1 && c <= 0;
        scores[j] = SaturateScore((signOption == 1 ? (c < 0 ? -c : c) : c) - e);
        signs[j] = negate ? -1 : 1;
    }
    BuildRankedList(scores, signs, rowCount, keep, out);
    PopScratchArray<int32_t>(arena, kCodebookRows);
    PopScratchArray<int32_t>(arena, kCodebookRows);
}

// Ranks scores the caller made itself, so a test can feed in values that a preselection seldom
// yields, such as denormals or long runs of ties.
void RankCandidates_(const float *scores, const float *signs, int32_t rowCount, int32_t keep, CandidateList *out) {
    BuildRankedList(scores, signs, rowCount, keep, out);
}
void RankCandidates16_(const int32_t *scores, const int32_t *signs, int32_t rowCount, int32_t keep,
                       CandidateList16 *out) {
    BuildRankedList(scores, signs, rowCount, keep, out);
}

void PruneCandidateLists_(CandidateList *a, CandidateList *b) { PruneLists(a, b); }
void PruneCandidateLists16_(CandidateList16 *a, CandidateList16 *b) { PruneLists(a, b); }

}  // namespace reference

namespace {

// Compares only the first count entries, since what lies behind them isn't part of the list. A
// failed ASSERT returns from this helper alone: the calling test goes on unless it looks for a
// fatal failure itself.
template <typename List>
void ExpectSameList(const List &a, const List &b, const char *what) {
    ASSERT_EQ(a.count, b.count) << what;
    ASSERT_EQ(a.sorted, b.sorted) << what;
    for (int32_t m = 0; m < a.count; ++m) {
        ASSERT_EQ(a.rows[m], b.rows[m]) << what << " entry " << m;
        // Bytes are compared instead of values, because == would accept 0.0 for -0.0 and would
        // reject a NaN against an identical NaN.
        ASSERT_EQ(std::memcmp(&a.scores[m], &b.scores[m], sizeof a.scores[m]), 0) << what << " entry " << m;
        ASSERT_EQ(std::memcmp(&a.signs[m], &b.signs[m], sizeof a.signs[m]), 0) << what << " entry " << m;
    }
}

// Ties the arena's release to the end of the test body, so it also happens when an ASSERT returns
// early. The constructor uses EXPECT because the ASSERT macros contain a return, which a
// constructor doesn't accept.
struct Arena {
    ScratchArena *arena = nullptr;
    Arena() { EXPECT_EQ(CreateScratchArena(&arena, 65536, nullptr), 0); }
    ~Arena() { ReleaseScratchArena(&arena); }
};

constexpr int32_t kStride = 104;  // 96 rounded up, plus a group

// The forms of the float search this machine runs: the 128-bit one, and the
// 256-bit one where it is built and the processor has it. The 256-bit
// preselection reads the codebook in columns, made here from the rows.
struct FloatForm {
    const char *name;
    // The pointers have the signatures of the 128-bit functions, which lets one loop run all the
    // forms. A kernel that wants its input in another shape needs an adapter with this signature,
    // as PreselectFromColumns is.
    void (*preselect)(ScratchArena *, int32_t, int32_t, int32_t, int32_t, const float *, const float *,
                      const float *, int32_t, const float *, CandidateList *);
    void (*search)(ScratchArena *, int32_t, int32_t, int32_t, int32_t, const CandidateList *, const CandidateList *,
                   int32_t *, int32_t, const float *, const float *, const float *, int32_t, float *);
    void (*rank)(const float *, const float *, int32_t, int32_t, CandidateList *);
};

#if defined(QAR_WIDE_KERNELS)
// Rearranges both tables on every call, which is slow but keeps the caller free of the column
// layout. The arena is left unnamed as it isn't used. Codebook and energy must each hold
// kCodebookRows full rows, even when rowCount is smaller, because the whole table is rearranged.
void PreselectFromColumns(ScratchArena *, int32_t length, int32_t signOption, int32_t rowCount, int32_t keep,
                          const float *target, const float *codebook, const float *energy, int32_t rowStride,
                          const float *weights, CandidateList *out) {
    std::vector<float> columns(static_cast<size_t>(rowStride) * kCodebookRows);
    std::vector<float> energyColumns(columns.size());
    ArrangeCodebookColumns(codebook, rowStride * kCodebookRows, rowStride, columns.data());
    ArrangeCodebookColumns(energy, rowStride * kCodebookRows, rowStride, energyColumns.data());
    PreselectCodebookCandidatesWide(length, signOption, rowCount, keep, target, columns.data(),
                                    energyColumns.data(), weights, out);
}
#endif

// The 128-bit form is always in the list, so the loops over the forms never run empty.
std::vector<FloatForm> FloatForms() {
    std::vector<FloatForm> forms = {{"128-bit", PreselectCodebookCandidates, SearchCodebookPair, RankCandidates}};
#if defined(QAR_WIDE_KERNELS)
    // Being built isn't enough: the binary may run on a processor without these instructions,
    // where calling the wide form would crash. There the tests go through with the 128-bit form
    // alone.
    if (HasWideVectors())
        forms.push_back({"256-bit", PreselectFromColumns, SearchCodebookPairWide, RankCandidatesWide});
#endif
    return forms;
}

}  // namespace

// For each input the reference makes, prunes and searches its lists once, and then each form
// repeats the same three steps. The lists are checked after preselection and again after pruning,
// so a wrong pair can be traced to the step that first went astray. There are 96 lengths with 15
// trials each.
TEST(SearchKernels, FloatSearchMatchesThePlainForm) {
    Arena arena;
    // The fixed seed gives the same inputs on each run, so a failing length and trial can be
    // reproduced with the same standard library.
    std::mt19937 rng(5);
    std::normal_distribution<float> gauss(0.0f, 1.0f);
    std::vector<float> bookA(64 * kStride), bookB(64 * kStride), energyA(64 * kStride), energyB(64 * kStride);
    for (int32_t length = 1; length <= 96; ++length)
        for (int trial = 0; trial < 15; ++trial) {
            const bool coarse = trial % 2 == 1;  // few distinct values: tied scores
            // The cast cuts towards zero, so draws between -0.5 and 0.5 all become 0 and a draw of
            // 0.7 becomes 1. Zeros are therefore common, which yields correlations of exactly zero
            // as well as ties.
            auto value = [&]() { return coarse ? static_cast<float>(static_cast<int>(gauss(rng) * 2)) : gauss(rng); };
            for (size_t i = 0; i < bookA.size(); ++i) {
                bookA[i] = value();
                bookB[i] = value();
                // A quarter of the square is the energy of a row at half its size, matching the
                // factor 0.5 that the cross terms carry in the hard-input test below.
                energyA[i] = bookA[i] * bookA[i] * 0.25f;
                energyB[i] = bookB[i] * bookB[i] * 0.25f;
            }
            // Special values in a few rows: NaN and infinite scores and pair values.
            if (trial >= 12) {
                const float special = trial == 12 ? std::numeric_limits<float>::quiet_NaN()
                                                  : (trial == 13 ? std::numeric_limits<float>::infinity() : 1e30f);
                for (const int32_t row : {3, 17, 40}) {
                    // The energies were filled in before this, so the special value reaches the
                    // preselection through the correlation alone. In trial 14 one energy element
                    // is set to -1e30 as well, which lifts the score of that row instead of
                    // lowering it.
                    bookB[row * kStride + length / 2] = special;
                    energyB[row * kStride] = trial == 14 ? -special : energyB[row * kStride];
                    bookA[(row + 1) * kStride] = trial == 13 ? -special : bookA[(row + 1) * kStride];
                }
            }
            std::vector<float> target(kStride), weights(kStride);
            for (int32_t k = 0; k < length; ++k) {
                // The added 0.1 keeps the weights clear of zero. In coarse trials a weight of 1
                // leaves sums of small integers and quarters, which floats hold exactly, so equal
                // scores are equal to the last bit.
                weights[k] = coarse ? 1.0f : std::fabs(gauss(rng)) + 0.1f;
                // The weight goes into the target here because the preselection correlates it with
                // unweighted rows.
                target[k] = value() * weights[k];
            }
            // The first four trials cover the sign options in all combinations: A alone in trial
            // 0, B alone in trial 1, neither in trial 2 and both in trial 3.
            const int32_t signA = trial % 3 == 0 ? 1 : 0, signB = trial % 2;
            // Trial 5 keeps all 64 rows and so takes the unsorted path, and trial 7 asks for none,
            // which still yields one entry. Other trials keep 1 to 12: trial 1 with length 8 gives
            // 1 + 11 % 12 = 12.
            const int32_t keep = trial == 5 ? 64 : (trial == 7 ? 0 : 1 + (3 * trial + length) % 12);
            CandidateList ra, rb;
            reference::PreselectCodebookCandidates_(arena.arena, length, signA, 64, keep, target.data(),
                                                    bookA.data(), energyA.data(), kStride, weights.data(), &ra);
            reference::PreselectCodebookCandidates_(arena.arena, length, signB, 64, keep, target.data(),
                                                    bookB.data(), energyB.data(), kStride, weights.data(), &rb);
            // Pruning works in place, so copies are pruned and ra and rb stay as they were for the
            // check made before the forms prune their own lists.
            CandidateList pa = ra, pb = rb;
            reference::PruneCandidateLists_(&pa, &pb);
            int32_t refWords[2] = {0, 0};
            std::vector<float> refY(96);
            SearchCodebookPairPlain(arena.arena, 0, length, signA, signB, &pa, &pb, refWords, 1, weights.data(),
                                    bookA.data(), bookB.data(), kStride, refY.data());
            for (const FloatForm &form : FloatForms()) {
                SCOPED_TRACE(form.name);
                CandidateList a, b;
                form.preselect(arena.arena, length, signA, 64, keep, target.data(), bookA.data(), energyA.data(),
                               kStride, weights.data(), &a);
                form.preselect(arena.arena, length, signB, 64, keep, target.data(), bookB.data(), energyB.data(),
                               kStride, weights.data(), &b);
                ExpectSameList(a, ra, "list A");
                ExpectSameList(b, rb, "list B");
                PruneCandidateLists(&a, &b);
                ExpectSameList(a, pa, "pruned A");
                ExpectSameList(b, pb, "pruned B");
                int32_t words[2] = {0, 0};
                std::vector<float> y(96);
                form.search(arena.arena, 0, length, signA, signB, &a, &b, words, 1, weights.data(), bookA.data(),
                            bookB.data(), kStride, y.data());
                ASSERT_EQ(words[0], refWords[0]) << "length " << length << " trial " << trial;
                ASSERT_EQ(words[1], refWords[1]) << "length " << length << " trial " << trial;
                // The output vector is compared as bytes too, over the length elements of the
                // subvector; what lies beyond them isn't checked.
                ASSERT_EQ(std::memcmp(y.data(), refY.data(), sizeof(float) * length), 0);
            }
        }
}

TEST(SearchKernels, IntegerSearchMatchesThePlainForm) {
    Arena arena;
    std::mt19937 rng(9);
    std::uniform_int_distribution<int> wide(-32768, 32767), narrow(-3, 3), positive(0, 32767);
    std::vector<int16_t> bookA(64 * kStride), bookB(64 * kStride), energyA(64 * kStride), energyB(64 * kStride);
    for (int32_t length = 1; length <= 96; ++length)
        for (int trial = 0; trial < 12; ++trial) {
            const bool coarse = trial % 2 == 1;
            auto value = [&]() { return static_cast<int16_t>(coarse ? narrow(rng) * 1000 : wide(rng)); };
            // Rows hold random data up to this padded length, not just up to length. A padded sum
            // is then right only if the zeros in target and weights cancel the tail, so a kernel
            // relying on zeros in the rows would be caught.
            const int32_t padded = (length + 7) & ~7;
            for (int32_t r = 0; r < 64; ++r)
                for (int32_t k = 0; k < kStride; ++k) {
                    const bool inside = k < padded;
                    bookA[r * kStride + k] = inside ? value() : 0;
                    bookB[r * kStride + k] = inside ? value() : 0;
                    // The shifts set the size of the energies: 8 leaves 0 to 127 and 2 leaves 0 to
                    // 8191. In coarse trials they are small beside row values in steps of 1000.
                    energyA[r * kStride + k] = inside ? static_cast<int16_t>(positive(rng) >> (coarse ? 8 : 2)) : 0;
                    energyB[r * kStride + k] = inside ? static_cast<int16_t>(positive(rng) >> (coarse ? 8 : 2)) : 0;
                }
            std::vector<int16_t> target(kStride, 0), weights(kStride, 0);
            for (int32_t k = 0; k < length; ++k) {
                target[k] = value();
                // 16384 is one in the scale of these weights, as a weighted product is shifted
                // down by 14 bits. Coarse trials thus leave the row values unchanged, like the
                // weight 1.0 in the float test.
                weights[k] = static_cast<int16_t>(coarse ? 16384 : positive(rng));
            }
            const int32_t signA = trial % 3 == 0 ? 1 : 0, signB = trial % 2;
            const int32_t keep = trial == 5 ? 64 : (trial == 7 ? 0 : 1 + (3 * trial + length) % 12);
            // Both the padded stride and a stride shorter than the padding (unpadded sums).
            for (const int32_t stride : {kStride, length}) {
                if (stride < padded && stride != length) continue;
                // With the stride equal to length, the same arrays are read as tightly packed
                // rows, row r starting at r * length. Those rows cut across the ones laid out
                // above, which does no harm since both sides read the same elements and only their
                // agreement is tested.
                CandidateList16 a, b, ra, rb;
                PreselectCodebookCandidates16(arena.arena, length, signA, 64, keep, target.data(), bookA.data(),
                                              energyA.data(), stride, weights.data(), &a);
                reference::PreselectCodebookCandidates16_(arena.arena, length, signA, 64, keep, target.data(),
                                                          bookA.data(), energyA.data(), stride, weights.data(), &ra);
                PreselectCodebookCandidates16(arena.arena, length, signB, 64, keep, target.data(), bookB.data(),
                                              energyB.data(), stride, weights.data(), &b);
                reference::PreselectCodebookCandidates16_(arena.arena, length, signB, 64, keep, target.data(),
                                                          bookB.data(), energyB.data(), stride, weights.data(), &rb);
                ExpectSameList(a, ra, "list A");
                ExpectSameList(b, rb, "list B");
                PruneCandidateLists16(&a, &b);
                reference::PruneCandidateLists16_(&ra, &rb);
                ExpectSameList(a, ra, "pruned A");
                ExpectSameList(b, rb, "pruned B");
                int32_t words[2] = {0, 0}, refWords[2] = {0, 0};
                std::vector<float> y(96), refY(96);
                SearchCodebookPair16(arena.arena, 0, length, signA, signB, &a, &b, words, 1, weights.data(),
                                     bookA.data(), bookB.data(), stride, y.data());
                SearchCodebookPair16Plain(arena.arena, 0, length, signA, signB, &ra, &rb, refWords, 1,
                                          weights.data(), bookA.data(), bookB.data(), stride, refY.data());
                ASSERT_EQ(words[0], refWords[0]) << "length " << length << " trial " << trial << " stride " << stride;
                ASSERT_EQ(words[1], refWords[1]) << "length " << length << " trial " << trial << " stride " << stride;
                ASSERT_EQ(std::memcmp(y.data(), refY.data(), sizeof(float) * length), 0);
            }
        }
}

// The pair searches against their plain forms where the arithmetic is at its
// limits or the choice hangs on a few units in the last place: rows parallel
// to each other, values tied or a few units apart, zero weights, duplicated
// rows, huge, tiny and special values, 16-bit sums that saturate or wrap, B
// rows a few units in the last place apart (float: the choice then hangs on
// how each dot product rounds), and every list length 1..32 against lists of
// other lengths.
enum class PairCase { Realistic, Ties, ZeroWeights, Parallel, Huge, Tiny, NearTies };

struct PairCaseRow {
    PairCase kind;
    const char *name;
};

// Both hard-input tests walk this table, so a new kind has to be added here as well as to the enum
// or it won't be run.
constexpr PairCaseRow kPairCases[] = {
    {PairCase::Realistic, "realistic"}, {PairCase::Ties, "ties"},  {PairCase::ZeroWeights, "zero weights"},
    {PairCase::Parallel, "parallel"},   {PairCase::Huge, "huge"}, {PairCase::Tiny, "tiny"},
    {PairCase::NearTies, "near ties"},
};

// Here the preselection only supplies the lists and isn't under test. The lists are then altered
// by hand where the kind asks for it, and the plain search and each form get the very same pair of
// lists, so a difference in the result comes from the pair search.
TEST(SearchKernels, FloatPairSearchChoosesAsThePlainFormOnHardInputs) {
    Arena arena;
    std::mt19937 rng(33);
    std::normal_distribution<float> gauss(0.0f, 1.0f);
    std::uniform_int_distribution<int> anyRow(0, 63), coin(0, 1), ulps(-3, 3);
    const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
    std::vector<float> bookA(64 * kStride), bookB(64 * kStride), energyA(64 * kStride), energyB(64 * kStride);
    std::vector<float> target(kStride), weights(kStride);
    for (const PairCaseRow &c : kPairCases)
        for (int32_t countA = 1; countA <= 32; ++countA)
            for (int trial = 0; trial < 6; ++trial) {
                // Trial 0 pairs lists of equal length. In the others 7 has no factor in common
                // with 32, so countB takes each length from 1 to 32 once as countA does: countA =
                // 4 in trial 1 gives 1 + 33 % 32 = 2.
                const int32_t countB = trial == 0 ? countA : 1 + (countA * 7 + trial * 5) % 32;
                const int32_t length = 1 + (countA * 13 + trial * 29) % 96;
                // A correlation multiplies three scaled values: weight, target and row. At 1e17
                // that is about 1e51, which overflows a float to infinity, and at 1e-19 about
                // 1e-57, which underflows to zero. The stored values themselves stay in range.
                const float scale = c.kind == PairCase::Huge ? 1e17f : (c.kind == PairCase::Tiny ? 1e-19f : 1.0f);
                auto value = [&]() {
                    if (c.kind == PairCase::Ties) return static_cast<float>(static_cast<int>(gauss(rng) * 2));
                    return gauss(rng) * scale;
                };
                for (size_t i = 0; i < bookA.size(); ++i) {
                    bookA[i] = value();
                    bookB[i] = value();
                }
                for (int32_t k = 0; k < length; ++k) {
                    weights[k] = c.kind == PairCase::Ties ? 1.0f : (std::fabs(gauss(rng)) + 0.1f) * scale;
                    // In the first two trials all weights are zero, which makes the target and all
                    // correlations and cross terms zero too, so only the order of the search
                    // decides. Later trials clear about half of them.
                    if (c.kind == PairCase::ZeroWeights && (trial < 2 || coin(rng))) weights[k] = 0.0f;
                    target[k] = value() * weights[k];
                }
                // Duplicated rows in both books, B rows copying A rows; parallel
                // rows (scaled copies of one A row) make the largest cross terms.
                const int32_t source = anyRow(rng);
                for (int32_t r = 0; r < 64; ++r) {
                    float *rowB = bookB.data() + r * kStride;
                    const float *rowA = bookA.data() + source * kStride;
                    if (c.kind == PairCase::Parallel) {
                        // Every fourth row has a factor of exactly 1 or -1, so it copies the A row
                        // without rounding, and rows with the same factor are exact duplicates.
                        const float factor = (coin(rng) ? 1.0f : -1.0f) * (r % 4 == 0 ? 1.0f : std::fabs(gauss(rng)));
                        for (int32_t k = 0; k < length; ++k) rowB[k] = rowA[k] * factor;
                    } else if (c.kind == PairCase::Ties && r % 3 == 0) {
                        std::copy(rowA, rowA + length, rowB);
                    } else if (c.kind == PairCase::NearTies) {
                        // One row of B, one element nudged a few units in the last place.
                        const float *base = bookB.data() + source * kStride;
                        // The source row isn't copied onto itself, as std::copy doesn't allow that
                        // overlap. It is nudged like the others when its turn comes, so the rows
                        // after it start from the nudged values and the rows before it from the
                        // original ones.
                        if (r != source) std::copy(base, base + length, rowB);
                        float &nudged = rowB[(r * 7) % length];
                        // Counts u towards zero with one nextafter step each time, its sign giving
                        // the direction: u = -2 moves the element two representable values down,
                        // and u = 0 leaves it as it is.
                        for (int u = ulps(rng); u != 0; u += u < 0 ? 1 : -1)
                            nudged = std::nextafter(nudged, u < 0 ? -inf : inf);
                    }
                }
                if (c.kind == PairCase::Huge && trial >= 3) {
                    const float special[] = {inf, nan, 3e38f};
                    // Trials 3, 4 and 5 use infinity, NaN and 3e38 in turn. Unlike in the first
                    // test, this happens before the energies are computed, so the squares carry
                    // the special value too; that of 3e38 overflows to infinity.
                    bookB[anyRow(rng) * kStride + length / 2] = special[trial - 3];
                    bookA[anyRow(rng) * kStride] = -special[trial - 3];
                    weights[length - 1] = trial == 5 ? 3e38f : weights[length - 1];
                }
                // Must follow all the changes to the rows above, or the energies would belong to
                // rows that are no longer in the books.
                for (size_t i = 0; i < bookA.size(); ++i) {
                    energyA[i] = bookA[i] * bookA[i] * 0.25f;
                    energyB[i] = bookB[i] * bookB[i] * 0.25f;
                }
                const int32_t signA = trial % 3 == 0 ? 1 : 0, signB = trial % 2;
                CandidateList a, b;
                PreselectCodebookCandidates(arena.arena, length, signA, 64, countA, target.data(), bookA.data(),
                                            energyA.data(), kStride, weights.data(), &a);
                PreselectCodebookCandidates(arena.arena, length, signB, 64, countB, target.data(), bookB.data(),
                                            energyB.data(), kStride, weights.data(), &b);
                if (c.kind == PairCase::Parallel && a.count >= 2) {
                    // The second A row is the one the B rows are parallel to, the
                    // signs make its cross terms negative (as large as they can be),
                    // and the B scores put its values a few units in the last place
                    // around the best of the first row, which they leave unchanged.
                    a.rows[1] = source;
                    a.scores[1] = a.scores[0];
                    a.signs[1] = coin(rng) ? 1.0f : -1.0f;
                    // The cross term of list entries ia of A and m of B, from the weighted A row
                    // at half size. The sign of B is passed in because the first use of this
                    // lambda is to choose that sign, before b.signs[m] holds it.
                    auto cross = [&](int32_t ia, int32_t m, float sign) {
                        std::vector<float> v(96);
                        const float *rowA = bookA.data() + a.rows[ia] * kStride;
                        for (int32_t k = 0; k < length; ++k) v[k] = weights[k] * rowA[k] * (a.signs[ia] * 0.5f);
                        return reference::DotFloat(length, v.data(), bookB.data() + b.rows[m] * kStride) * sign;
                    };
                    // Picks the sign that makes the term negative: a product of 4 gets sign -1 and
                    // becomes -4. Lower pair values are better here, so these pairs compete
                    // hardest.
                    for (int32_t m = 0; m < b.count; ++m) b.signs[m] = cross(1, m, 1.0f) > 0.0f ? -1.0f : 1.0f;
                    // Finds the best B entry for the first A row by the value cross - score. If no
                    // value is below the limit, as when they are all NaN, first stays -1 and the
                    // loop below leaves the scores alone.
                    float best0 = 1e30f + a.scores[0];
                    int32_t first = -1;
                    for (int32_t m = 0; m < b.count; ++m) {
                        const float value = cross(0, m, b.signs[m]) - b.scores[m];
                        if (value < best0) best0 = value, first = m;
                    }
                    // The value a pair with the second A row has to beat, restated without that
                    // row's own score. It is computed in these steps even though the two A scores
                    // are equal, because the subtraction and addition may round.
                    const float threshold = (best0 - a.scores[0]) + a.scores[1];
                    for (int32_t m = 0; first >= 0 && m < b.count; ++m) {
                        if (m == first) continue;
                        // Solves for the B score that puts the pair exactly on the threshold: a
                        // cross term of -6 and a threshold of -2 give -4, since -6 - (-4) = -2.
                        // The nudges then move it up to three representable values to either side.
                        float score = cross(1, m, b.signs[m]) - threshold;
                        for (int u = ulps(rng); u != 0; u += u < 0 ? 1 : -1)
                            score = std::nextafter(score, u < 0 ? -inf : inf);
                        // Takes the new score only if the first A row's pair with this entry stays
                        // worse than best0. Otherwise that row's best would change and the
                        // threshold, already used for other entries, would no longer hold. Entry
                        // first is skipped above for the same reason.
                        if (cross(0, m, b.signs[m]) - score > best0) b.scores[m] = score;
                    }
                }
                // With equal B scores, the choice among nearly identical B rows rests on the cross
                // terms alone, and so on how they round.
                if (c.kind == PairCase::NearTies)
                    for (int32_t m = 0; m < b.count; ++m) b.scores[m] = 0.0f;
                int32_t refWords[2] = {0, 0};
                std::vector<float> refY(96);
                SearchCodebookPairPlain(arena.arena, 0, length, signA, signB, &a, &b, refWords, 1,
                                        weights.data(), bookA.data(), bookB.data(), kStride, refY.data());
                for (const FloatForm &form : FloatForms()) {
                    int32_t words[2] = {0, 0};
                    std::vector<float> y(96);
                    form.search(arena.arena, 0, length, signA, signB, &a, &b, words, 1, weights.data(),
                                bookA.data(), bookB.data(), kStride, y.data());
                    ASSERT_EQ(words[0], refWords[0])
                        << form.name << " " << c.name << " lists " << countA << "/" << countB << " " << trial;
                    ASSERT_EQ(words[1], refWords[1])
                        << form.name << " " << c.name << " lists " << countA << "/" << countB << " " << trial;
                    ASSERT_EQ(std::memcmp(y.data(), refY.data(), sizeof(float) * length), 0) << form.name;
                }
            }
}

// Follows the float version case by case, adding the two strides and the limits of 16-bit and
// 32-bit arithmetic. Lists are built anew for each stride, because the code below overwrites them
// and the rows they point to depend on the stride.
TEST(SearchKernels, IntegerPairSearchChoosesAsThePlainFormOnHardInputs) {
    Arena arena;
    std::mt19937 rng(35);
    std::uniform_int_distribution<int> wide(-32768, 32767), narrow(-3, 3), positive(0, 32767), anyRow(0, 63),
        coin(0, 1), units(-3, 3);
    std::vector<int16_t> bookA(64 * kStride), bookB(64 * kStride), energyA(64 * kStride), energyB(64 * kStride);
    std::vector<int16_t> target(kStride, 0), weights(kStride, 0);
    for (const PairCaseRow &c : kPairCases)
        for (int32_t countA = 1; countA <= 32; ++countA)
            for (int trial = 0; trial < 6; ++trial) {
                const int32_t countB = trial == 0 ? countA : 1 + (countA * 7 + trial * 5) % 32;
                const int32_t length = 1 + (countA * 13 + trial * 29) % 96;
                const int32_t padded = (length + 7) & ~7;
                auto value = [&]() -> int16_t {
                    // Huge uses just the two ends of the 16-bit range: two products of -32768 by
                    // itself already make 2147483648, one more than a signed 32-bit sum can hold.
                    // The kinds in the default branch stay within -8192 to 8191.
                    switch (c.kind) {
                        case PairCase::Ties: return static_cast<int16_t>(narrow(rng) * 1000);
                        case PairCase::Huge: return static_cast<int16_t>(coin(rng) ? -32768 : 32767);
                        case PairCase::Tiny: return static_cast<int16_t>(narrow(rng));
                        default: return static_cast<int16_t>(wide(rng) >> 2);
                    }
                };
                for (int32_t r = 0; r < 64; ++r)
                    for (int32_t k = 0; k < kStride; ++k) {
                        const bool inside = k < padded;
                        bookA[r * kStride + k] = inside ? value() : 0;
                        bookB[r * kStride + k] = inside ? value() : 0;
                        energyA[r * kStride + k] = inside ? static_cast<int16_t>(positive(rng) >> 4) : 0;
                        energyB[r * kStride + k] = inside ? static_cast<int16_t>(positive(rng) >> 4) : 0;
                    }
                const int32_t source = anyRow(rng);
                for (int32_t r = 0; r < 64; ++r) {
                    int16_t *rowB = bookB.data() + r * kStride;
                    const int16_t *rowA = bookA.data() + source * kStride;
                    if (c.kind == PairCase::Parallel || (c.kind == PairCase::Ties && r % 3 == 0)) {
                        const bool negate = coin(rng) == 1;
                        // Copies up to the padded length, so the tails that a padded sum reads are
                        // parallel too. An element of -32768 would keep its sign, as its negative
                        // doesn't fit 16 bits.
                        for (int32_t k = 0; k < padded; ++k)
                            rowB[k] = static_cast<int16_t>(negate && rowA[k] != -32768 ? -rowA[k] : rowA[k]);
                    }
                }
                // Both vectors outlive a single case and the length changes from one to the next.
                // Without clearing, a shorter case would find old values past its end, and padded
                // sums would no longer equal the unpadded ones.
                std::fill(target.begin(), target.end(), 0);
                std::fill(weights.begin(), weights.end(), 0);
                for (int32_t k = 0; k < length; ++k) {
                    target[k] = value();
                    weights[k] = static_cast<int16_t>(c.kind == PairCase::Huge ? 32767 : positive(rng));
                    if (c.kind == PairCase::ZeroWeights && (trial < 2 || coin(rng))) weights[k] = 0;
                }
                const int32_t signA = trial % 3 == 0 ? 1 : 0, signB = trial % 2;
                for (const int32_t stride : {kStride, length}) {
                    if (stride < padded && stride != length) continue;
                    CandidateList16 a, b;
                    PreselectCodebookCandidates16(arena.arena, length, signA, 64, countA, target.data(),
                                                  bookA.data(), energyA.data(), stride, weights.data(), &a);
                    PreselectCodebookCandidates16(arena.arena, length, signB, 64, countB, target.data(),
                                                  bookB.data(), energyB.data(), stride, weights.data(), &b);
                    if (c.kind == PairCase::Parallel || c.kind == PairCase::Huge) {
                        // Pairs with the first A row a few units around one common value,
                        // by the same wrapped cross terms as the search; saturated
                        // scores now and then.
                        a.rows[0] = source;
                        const int32_t n = padded <= stride ? padded : length;
                        std::vector<int16_t> v(padded, 0);
                        // The weighted A row in 16 bits. With weight and element both 32767 the
                        // product shifted by 14 is 65532, which the clamp brings down to 32767.
                        // The tail past length stays zero for the padded sum.
                        for (int32_t k = 0; k < length; ++k)
                            v[k] = reference::SaturateToInt16(
                                (static_cast<int32_t>(weights[k]) * bookA[source * stride + k]) >> 14);
                        for (int32_t m = 0; m < b.count; ++m) {
                            const int64_t cross =
                                static_cast<int64_t>(DotProduct16(n, v.data(), bookB.data() + b.rows[m] * stride)) *
                                a.signs[0] * b.signs[m];
                            // Chosen so that cross - b - a comes out at -1000 give or take 3. With
                            // cross = 5000, an A score of 200 and a unit of 2 the B score is 5802,
                            // and 5000 - 5802 - 200 = -1002. Where the clamp acts, the value moves
                            // away from that.
                            b.scores[m] = reference::SaturateScore(cross - a.scores[0] + 1000 + units(rng));
                            if (c.kind == PairCase::Huge && m % 5 == 4) b.scores[m] = coin(rng) ? INT32_MAX : INT32_MIN;
                        }
                    }
                    if (c.kind == PairCase::Huge && trial >= 3)
                        // Scores at the bottom of the range with sums that wrap.
                        for (int32_t m = 0; m < 32; ++m) {
                            // Replaces the scores set above. In trial 3 the factor is zero, so all
                            // scores equal INT32_MIN and tie; trials 4 and 5 spread them up to
                            // 32767 and 65534 above it. The sum of two such scores is far outside
                            // the 32-bit range.
                            if (m < a.count) a.scores[m] = INT32_MIN + positive(rng) * (trial - 3);
                            if (m < b.count) b.scores[m] = INT32_MIN + positive(rng) * (trial - 3);
                        }
                    int32_t words[2] = {0, 0}, refWords[2] = {0, 0};
                    std::vector<float> y(96), refY(96);
                    SearchCodebookPair16(arena.arena, 0, length, signA, signB, &a, &b, words, 1, weights.data(),
                                         bookA.data(), bookB.data(), stride, y.data());
                    SearchCodebookPair16Plain(arena.arena, 0, length, signA, signB, &a, &b, refWords, 1,
                                              weights.data(), bookA.data(), bookB.data(), stride, refY.data());
                    ASSERT_EQ(words[0], refWords[0])
                        << c.name << " lists " << countA << "/" << countB << " trial " << trial << " stride " << stride;
                    ASSERT_EQ(words[1], refWords[1])
                        << c.name << " lists " << countA << "/" << countB << " trial " << trial << " stride " << stride;
                    ASSERT_EQ(std::memcmp(y.data(), refY.data(), sizeof(float) * length), 0);
                }
            }
}

// The periodic variant: one table of A rows then B rows, energies on the fly,
// lists of sentinels filled by insertion, against the plain forms.
TEST(SearchKernels, PeriodicSearchMatchesThePlainForm) {
    Arena arena;
    std::mt19937 rng(17);
    std::normal_distribution<float> gauss(0.0f, 1.0f);
    std::vector<float> table(128 * kStride);
    for (int32_t length = 1; length <= 96; ++length)
        for (int trial = 0; trial < 12; ++trial) {
            const bool coarse = trial % 2 == 1;  // few distinct values: tied scores
            auto value = [&]() { return coarse ? static_cast<float>(static_cast<int>(gauss(rng) * 2)) : gauss(rng); };
            // Rows as long as the subvector (the periodic layout) or padded.
            const int32_t stride = trial % 4 < 2 ? length : kStride;
            for (float &t : table) t = value();
            std::vector<float> target(kStride), weights(kStride);
            for (int32_t k = 0; k < length; ++k) {
                weights[k] = coarse ? 1.0f : std::fabs(gauss(rng)) + 0.1f;
                target[k] = value() * weights[k];
            }
            // A target far below the rows leaves every score near -e; a huge
            // one pushes them past the sentinel.
            if (trial == 9)
                for (int32_t k = 0; k < length; ++k) target[k] *= 1e-30f;
            // The weights grow after the target was made from them, so the energy term rises by
            // 1e30 while the correlation keeps its size. Rows that aren't all zero then score far
            // below zero.
            if (trial == 11)
                for (int32_t k = 0; k < length; ++k) weights[k] *= 1e30f;
            const int32_t signA = trial % 3 == 0 ? 1 : 0, signB = trial % 2;
            const int32_t keep = trial == 5 ? 64 : 2 + (3 * trial + length) % 11;
            // This number is also where the B rows start in the table, so 61 moves the whole B
            // block as well as shortening both. 61 isn't a multiple of 4 or 8, which leaves a
            // partial group for code that takes rows in groups.
            for (const int32_t rows : {64, 61}) {
                CandidateList a, b, ra, rb;
                PreselectPeriodicCandidates(length, signA, rows, keep, target.data(), table.data(), 0, stride,
                                            weights.data(), &a);
                PreselectPeriodicCandidatesPlain(length, signA, rows, keep, target.data(), table.data(), 0,
                                                 stride, weights.data(), &ra);
                // Passes rows as the first row of B; the call for A passes 0. Both calls read the
                // same table, and its 128 rows have room for two blocks of 64.
                PreselectPeriodicCandidates(length, signB, rows, keep, target.data(), table.data(), rows, stride,
                                            weights.data(), &b);
                PreselectPeriodicCandidatesPlain(length, signB, rows, keep, target.data(), table.data(), rows,
                                                 stride, weights.data(), &rb);
                ExpectSameList(a, ra, "list A");
                ExpectSameList(b, rb, "list B");
                int32_t words[2] = {0, 0}, refWords[2] = {0, 0};
                std::vector<float> y(96), refY(96);
                SearchPeriodicPair(arena.arena, 0, length, signA, signB, &a, &b, words, 1, weights.data(),
                                   table.data(), rows, stride, y.data());
                SearchPeriodicPairPlain(arena.arena, 0, length, signA, signB, &ra, &rb, refWords, 1, weights.data(),
                                        table.data(), rows, stride, refY.data());
                ASSERT_EQ(words[0], refWords[0]) << "length " << length << " trial " << trial << " rows " << rows;
                ASSERT_EQ(words[1], refWords[1]) << "length " << length << " trial " << trial << " rows " << rows;
                ASSERT_EQ(std::memcmp(y.data(), refY.data(), sizeof(float) * length), 0);
            }
        }
}

// The ranked list straight from scores, where the inputs of a search rarely
// go: heavy ties at and above the cut, signed zeros, denormals, infinities,
// NaNs, scores a few units in the last place apart, saturated integers; every
// list length, the full codebook and shorter ones.
TEST(SearchKernels, RankedListMatchesTheSortedInsertion) {
    std::mt19937 rng(21);
    std::normal_distribution<float> gauss(0.0f, 1.0f);
    std::uniform_int_distribution<int> small(-2, 2), row(0, 63);
    const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
    const float tiny = std::numeric_limits<float>::denorm_min(), least = std::numeric_limits<float>::min();
    // The position in this array is what specialAt stores, and the number of trials follows from
    // its length. With 11 values there are 121 ordered pairs, each placed twice, so a new value
    // lengthens the test noticeably.
    const float specials[] = {0.0f, -0.0f, tiny, -tiny, 2.0f * tiny, least, -least, inf, -inf, nan, 0.5f};
    constexpr int32_t kSpecials = sizeof specials / sizeof specials[0];
    // Rows holding a special value (index into specials), -1 elsewhere; the
    // first trials place every ordered pair at an early and a late row.
    int32_t specialAt[64];
    std::uniform_int_distribution<int> special(0, kSpecials - 1), specialCount(1, 3);
    // Each kind makes the score of row j.
    struct Kind {
        const char *name;
        // Called once for each row in rising order. The lambdas hold rng and specialAt by
        // reference, so specialAt must be filled before the scores are drawn, and a change in how
        // often one kind draws alters the inputs of the kinds after it.
        std::function<float(int32_t)> score;
    };
    const std::vector<Kind> kinds = {
        {"distinct", [&](int32_t) { return gauss(rng) * 1000.0f; }},
        {"few values", [&](int32_t) { return static_cast<float>(small(rng)); }},
        {"all equal", [&](int32_t) { return -3.5f; }},
        {"signed zeros", [&](int32_t) { return small(rng) < 0 ? -0.0f : (small(rng) > 0 ? 0.0f : gauss(rng)); }},
        {"denormals", [&](int32_t) { return small(rng) * tiny + (small(rng) == 0 ? least : 0.0f); }},
        {"last places", [&](int32_t) { return std::nextafter(1.0f + small(rng) * 1e-7f, small(rng) > 0 ? 2.0f : 0.0f); }},
        {"one ulp apart", [&](int32_t j) {
             float s = -12.0f;
             // Since 37 is odd, (j * 37) % 64 takes each value from 0 to 63 once, so the 64 scores
             // are neighbouring floats in scrambled order. Row 1 is 37 steps above -12 and row 2
             // is 74 % 64 = 10 steps above it.
             for (int32_t k = 0; k < (j * 37) % 64; ++k) s = std::nextafter(s, 0.0f);
             return s;
         }},
        {"rising", [&](int32_t j) { return static_cast<float>(j); }},
        {"falling", [&](int32_t j) { return static_cast<float>(-j); }},
        {"infinities", [&](int32_t) { return small(rng) == 2 ? inf : (small(rng) == -2 ? -inf : gauss(rng)); }},
        {"a NaN", [&](int32_t j) { return j == row(rng) ? nan : gauss(rng); }},
        // A third of the rows distinct, the rest -inf: the ranked rows can
        // hold -inf, equal to the padding after them.
        {"mostly -inf", [&](int32_t j) { return j % 3 == 1 ? gauss(rng) : -inf; }},
        {"huge", [&](int32_t) { return (small(rng) + 0.5f) * 3.4e38f; }},
        // Distinct scores below -1 with a few special values among the best.
        {"sparse specials", [&](int32_t j) {
             return specialAt[j] >= 0 ? specials[specialAt[j]] : -1.0f - std::fabs(gauss(rng));
         }},
    };
    const std::vector<FloatForm> forms = FloatForms();
    for (const Kind &kind : kinds)
        for (int32_t trial = 0; trial < 40 + 2 * kSpecials * kSpecials; ++trial)
            for (const int32_t rowCount : {64, 63, 40, 17}) {
                for (int32_t &at : specialAt) at = -1;
                if (trial >= 40) {
                    // Two trials share a pair, the even one placing it at rows 30 and 39 and the
                    // odd one at rows 3 and 12. Trial 67 has pair 27 / 2 = 13, so value 1 goes to
                    // row 3 and value 2 to row 12. With 17 rows only the early placement is
                    // ranked.
                    const int32_t pair = (trial - 40) / 2, early = trial % 2 ? 3 : 30;
                    specialAt[early] = pair / kSpecials;
                    specialAt[early + 9] = pair % kSpecials;
                } else {
                    for (int32_t m = specialCount(rng); m > 0; --m) specialAt[row(rng)] = special(rng);
                }
                float scores[64], signs[64];
                int32_t scores16[64], signs16[64];
                for (int32_t j = 0; j < 64; ++j) {
                    scores[j] = kind.score(j);
                    signs[j] = small(rng) < 0 ? -1.0f : 1.0f;
                    // Integer scores: the float pattern squeezed, or the extremes.
                    const double scaled = static_cast<double>(scores[j]) * (trial % 2 ? 1.0 : 1e4);
                    // NaN is tested first because it fails both range checks and would reach the
                    // cast, which has no defined result for it or for values out of range.
                    scores16[j] = std::isnan(scaled) ? INT32_MAX
                                  : scaled >= 2147483647.0 ? INT32_MAX
                                  : scaled <= -2147483648.0 ? INT32_MIN
                                                            : static_cast<int32_t>(scaled);
                    signs16[j] = signs[j] < 0.0f ? -1 : 1;
                }
                for (int32_t keep = 0; keep <= 34; ++keep) {
                    // The last step stands for 64, which keeps all rows. The shorter row counts
                    // reach that unsorted path earlier too: with 17 rows it starts at keep = 17.
                    const int32_t k = keep == 34 ? 64 : keep;
                    CandidateList want;
                    reference::RankCandidates_(scores, signs, rowCount, k, &want);
                    for (const FloatForm &form : forms) {
                        CandidateList got;
                        form.rank(scores, signs, rowCount, k, &got);
                        ExpectSameList(got, want, form.name);
                    }
                    CandidateList16 got16, want16;
                    RankCandidates16(scores16, signs16, rowCount, k, &got16);
                    reference::RankCandidates16_(scores16, signs16, rowCount, k, &want16);
                    ExpectSameList(got16, want16, kind.name);
                    // The comparison helper can only return from itself, so the failure is picked
                    // up here. The message adds the trial and sizes that the helper doesn't know,
                    // and the return stops the remaining combinations from repeating the failure.
                    if (::testing::Test::HasFatalFailure()) {
                        ADD_FAILURE() << kind.name << " trial " << trial << " rows " << rowCount << " keep " << k;
                        return;
                    }
                }
            }
}

// The normalised autocorrelation, lags side by side (128-bit) or all in one
// pass (256-bit, where the machine has it), against one DotProduct a lag.
TEST(SearchKernels, AutocorrelationMatchesOneSumPerLag) {
    std::mt19937 rng(13);
    std::normal_distribution<float> gauss(0.0f, 1000.0f);
    // The short lengths lie on and around multiples of 4 and 8, where a vector loop passes from
    // whole groups to leftovers. Many are below the largest order of 20, so some lags reach past
    // the end of the signal.
    const int32_t lengths[] = {1, 2, 3, 4, 5, 7, 8, 9, 11, 12, 13, 15, 16, 17, 19, 20, 21, 22, 23, 24, 25,
                               63, 256, 1023, 1024, 2048, 4096, 4099};
    // Holds the values for the last argument of the function under test: 0 for the 128-bit form
    // and 1 for the 256-bit one, added only if it is built and the processor can run it.
    std::vector<int32_t> forms = {0};
    if (WideKernelsBuilt() && HasWideVectors()) forms.push_back(1);
    for (int32_t length : lengths)
        for (int32_t order = 1; order <= 20; ++order) {
            std::vector<float> x(length);
            for (float &v : x) v = gauss(rng);
            // The -7.0 is a marker. The loop below fills lags order down to 1 and leaves entry 0
            // alone, so comparing from lag 0 also checks that the function doesn't write to that
            // entry.
            std::vector<double> want(order + 1, -7.0);
            // The added 1 keeps the divisor from being zero for a silent signal. An energy of 99
            // gives a scale of 0.9999 / 100 = 0.009999.
            const double scale = 0.9999 / (DotProduct(length, x.data(), x.data()) + 1.0);
            for (int32_t k = order; k >= 1; --k)
                want[k] = k < length ? DotProduct(length - k, x.data(), x.data() + k) * scale : 0.0;
            for (int32_t wide : forms) {
                std::vector<double> got(order + 1, -7.0);
                ComputeNormalisedAutocorrelation(x.data(), length, got.data(), order, wide);
                for (int32_t k = 0; k <= order; ++k)
                    ASSERT_EQ(std::memcmp(&got[k], &want[k], sizeof(double)), 0)
                        << "length " << length << " order " << order << " lag " << k << " form " << wide;
            }
        }
}
