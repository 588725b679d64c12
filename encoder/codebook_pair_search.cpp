/*
 * Picks, for one subvector, one row from each of two codebooks so that half of each signed row
 * together match a weighted target. A preselection scores the rows of one codebook alone and keeps
 * a ranked list, pruning can shorten a pair of lists, and the pair search adds the cross term
 * between list entries and writes two index words and the rebuilt subvector. Refinement starts
 * from those index words, so it has to run after a pair search. Float, 16-bit and periodic forms
 * share this path, and their vector loops follow the plain loops' order so that ties fall on the
 * same rows.
 */
#include "encoder/codebook_pair_search.h"

#include <cstdint>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
// Where this is not defined, the Vector and Packed template arguments still compile but select the
// plain loops, so callers need no guards of their own.
#define QAR_PAIR_SEARCH_SSE2 1
#endif

#include "dsp/vq_kernels.h"
#include "encoder/processor_check.h"
#include "encoder/ranked_list.h"
#include "encoder/search_kernels_wide.h"

namespace {

// A row is negated when its correlation is at or below zero: the score |c| - e
// is the same for either sign, and a zero correlation gains nothing either way.
constexpr float kSignThreshold = 0.0f;
// Reconstruction of the 16-bit form: the 16-bit rows equal the float rows, and
// each enters the subvector at one half.
constexpr float kPairScale16 = 0.5f;
// The float pair value carries the same one half as the reconstruction.
constexpr float kPairCrossScale = 0.5f;
// Pair values are minimised and good ones are negative, so the search starts from a huge value. If
// no pair compares below it, for instance because the values are NaN, the best indices stay at 0
// and the first entry of each list is coded.
constexpr float kFloatPairStart = 1e30f;
// Held in 64 bits because a pair value combines three terms of up to 32 bits each. A value at or
// above this start is not taken, which leaves the first entry of each list as the choice.
constexpr int64_t kIntegerPairStart = int64_t(1) << 30;
// The weighted 16-bit row is (w * A) >> 14: one bit more than the 13 of the
// targets, which is the factor 1/2 of the reconstruction.
constexpr int kWeightedRowShift = 14;

// Periodic variant: its energies are sum w row^2 without the quarter of the
// residual energy tables, so the correlation counts four times, the cross term
// of two rows twice (4 x the error of +-A/2 +-B/2, up to a constant).
constexpr float kPeriodicPositiveScale = 4.0f;   // kappa_p
constexpr float kPeriodicNegativeScale = -4.0f;  // kappa_n: -4 c = 4 |c| for c <= 0
// With w = 1, x = 3 and rows A = 4, B = 2, the scores are 4*12 - 16 = 32 and 4*6 - 4 = 20, and the
// cross term is 2*4*2 = 16. The pair value 16 - 32 - 20 = -36 is four times the error (0 here)
// less the constant 4*9.
constexpr float kPeriodicCrossScale = 2.0f;      // kappa_p2
// Score of an unfilled list place. A row has to score strictly above it to enter, so places can
// remain as row 0 with a positive sign when too few rows qualify.
constexpr float kPeriodicSentinel = -1e30f;
// Far above the sentinel's magnitude: a pair of two unfilled places has a value near 2e30, which
// still compares below this start, so the pair loop can choose it.
constexpr float kPeriodicPairStart = 1e35f;

// Four interleaved partial sums, so the compiler can keep them in one vector
// register; the order is fixed, so every build ranks alike.
// The packed form keeps partial sum m in lane m and multiplies and adds
// separately, so it gives the plain form's result bit for bit.
template <bool Vector>
inline float DotFloatOf(int32_t n, const float *a, const float *b) {
    // Partial sum m collects elements m, m + 4, m + 8 and so on. Rounding depends on this
    // grouping, so changing it in one form and not in the others could make them rank close rows
    // differently.
    float s0 = 0.0f, s1 = 0.0f, s2 = 0.0f, s3 = 0.0f;
    int32_t k = 0;
#if defined(QAR_PAIR_SEARCH_SSE2)
    // Leaves k at the first element not yet summed, so the plain group loop below finds no whole
    // group left and just the tail remains.
    if (Vector) {
        __m128 acc = _mm_setzero_ps();
        for (; k + 4 <= n; k += 4) acc = _mm_add_ps(acc, _mm_mul_ps(_mm_loadu_ps(a + k), _mm_loadu_ps(b + k)));
        alignas(16) float lanes[4];
        _mm_store_ps(lanes, acc);
        s0 = lanes[0];
        s1 = lanes[1];
        s2 = lanes[2];
        s3 = lanes[3];
    }
#endif
    for (; k + 4 <= n; k += 4) {
        s0 += a[k] * b[k];
        s1 += a[k + 1] * b[k + 1];
        s2 += a[k + 2] * b[k + 2];
        s3 += a[k + 3] * b[k + 3];
    }
    // The one to three elements left over go into partial sum 0, one after the other.
    // FinishFourDots treats its tail the same way, which the matching results depend on.
    for (; k < n; ++k) s0 += a[k] * b[k];
    return (s0 + s2) + (s1 + s3);
}

inline float DotFloat(int32_t n, const float *a, const float *b) { return DotFloatOf<true>(n, a, b); }

#if defined(QAR_PAIR_SEARCH_SSE2)
// DotFloat(n, x, row m) of four rows in lane m, from their packed partial sums
// over the first `whole` elements: transposed, lane m holds row m's partial sum
// of each position; the tail goes into partial sum 0 in order, and the partial
// sums are added as DotFloat adds them.
inline __m128 FinishFourDots(__m128 a0, __m128 a1, __m128 a2, __m128 a3, int32_t whole, int32_t n, const float *x,
                             const float *r0, const float *r1, const float *r2, const float *r3) {
    // The unpacks interleave the sums of two rows, and the moves join the halves: s0 becomes
    // a0[0], a1[0], a2[0], a3[0]. The movehl calls take their arguments swapped because the
    // instruction places the high half of its second operand in the low lanes; in the other order
    // the rows would change lanes.
    const __m128 t0 = _mm_unpacklo_ps(a0, a1), t1 = _mm_unpacklo_ps(a2, a3);
    const __m128 t2 = _mm_unpackhi_ps(a0, a1), t3 = _mm_unpackhi_ps(a2, a3);
    __m128 s0 = _mm_movelh_ps(t0, t1);
    const __m128 s1 = _mm_movehl_ps(t1, t0), s2 = _mm_movelh_ps(t2, t3), s3 = _mm_movehl_ps(t3, t2);
    // Gathers element k of the four rows into one register, so each tail element costs one
    // multiply and one add for the four rows together.
    for (int32_t k = whole; k < n; ++k) {
        const __m128 column = _mm_setr_ps(r0[k], r1[k], r2[k], r3[k]);
        s0 = _mm_add_ps(s0, _mm_mul_ps(_mm_set1_ps(x[k]), column));
    }
    return _mm_add_ps(_mm_add_ps(s0, s2), _mm_add_ps(s1, s3));
}

// Scores and signs of the rows, four at a time, as the plain loop makes them;
// V > 0 fixes the packed part at 4 V elements, target and weights held in
// registers. Returns the rows done.
template <int V>
int32_t ScoreRowsPacked(int32_t length, int32_t signOption, int32_t rowCount, const float *target,
                        const float *codebook, const float *energy, int32_t rowStride, const float *weights,
                        float *scores, float *signs) {
    // An array cannot have zero elements, so the general form (V = 0) declares one unused
    // register; the load loop below does not run for it.
    constexpr int kHeld = V > 0 ? V : 1;
    // For V = 3 and a length of 14, twelve elements go through the packed loop and two through the
    // tail in FinishFourDots. With V above 0 the caller has to make sure that 4 V does not exceed
    // the length and leaves a tail below 4.
    const int32_t whole = V > 0 ? 4 * V : (length & ~3);
    __m128 t[kHeld], w[kHeld];
    for (int v = 0; v < V; ++v) {
        t[v] = _mm_loadu_ps(target + 4 * v);
        w[v] = _mm_loadu_ps(weights + 4 * v);
    }
    const __m128 zero = _mm_setzero_ps(), one = _mm_set1_ps(1.0f);
    const __m128 signBit = _mm_set1_ps(-0.0f), threshold = _mm_set1_ps(kSignThreshold);
    int32_t j = 0;
    // Stops before an incomplete group, so up to three rows are left for the caller's plain loop,
    // which carries on from the returned count.
    for (; j + 4 <= rowCount; j += 4) {
        const float *r = codebook + j * rowStride, *q = energy + j * rowStride;
        __m128 c0 = zero, c1 = zero, c2 = zero, c3 = zero;
        __m128 e0 = zero, e1 = zero, e2 = zero, e3 = zero;
        for (int32_t k = 0; k < whole; k += 4) {
            // V is a compile-time constant, so this choice costs nothing at run time: the fixed
            // forms read the held registers, the general form loads from memory for each group.
            const __m128 tk = V > 0 ? t[k / 4] : _mm_loadu_ps(target + k);
            const __m128 wk = V > 0 ? w[k / 4] : _mm_loadu_ps(weights + k);
            c0 = _mm_add_ps(c0, _mm_mul_ps(tk, _mm_loadu_ps(r + k)));
            c1 = _mm_add_ps(c1, _mm_mul_ps(tk, _mm_loadu_ps(r + rowStride + k)));
            c2 = _mm_add_ps(c2, _mm_mul_ps(tk, _mm_loadu_ps(r + 2 * rowStride + k)));
            c3 = _mm_add_ps(c3, _mm_mul_ps(tk, _mm_loadu_ps(r + 3 * rowStride + k)));
            e0 = _mm_add_ps(e0, _mm_mul_ps(wk, _mm_loadu_ps(q + k)));
            e1 = _mm_add_ps(e1, _mm_mul_ps(wk, _mm_loadu_ps(q + rowStride + k)));
            e2 = _mm_add_ps(e2, _mm_mul_ps(wk, _mm_loadu_ps(q + 2 * rowStride + k)));
            e3 = _mm_add_ps(e3, _mm_mul_ps(wk, _mm_loadu_ps(q + 3 * rowStride + k)));
        }
        const __m128 c = FinishFourDots(c0, c1, c2, c3, whole, length, target, r, r + rowStride, r + 2 * rowStride,
                                        r + 3 * rowStride);
        const __m128 e = FinishFourDots(e0, e1, e2, e3, whole, length, weights, q, q + rowStride, q + 2 * rowStride,
                                        q + 3 * rowStride);
        if (signOption == 1) {
            // |c| as the plain form takes it: negated only below zero (a -0 or
            // a NaN keeps its sign bit).
            const __m128 negative = _mm_cmplt_ps(c, zero);
            // Flips the sign bit just in the lanes below zero, which leaves the others bit for bit
            // as they were.
            const __m128 magnitude = _mm_xor_ps(c, _mm_and_ps(negative, signBit));
            _mm_storeu_ps(scores + j, _mm_sub_ps(magnitude, e));
            // Setting the sign bit of 1.0 gives -1.0. A correlation of exactly 0 therefore gets
            // the sign -1 while its score is -e, the same as the plain loop produces.
            _mm_storeu_ps(signs + j, _mm_or_ps(one, _mm_and_ps(_mm_cmple_ps(c, threshold), signBit)));
        } else {
            _mm_storeu_ps(scores + j, _mm_sub_ps(c, e));
            _mm_storeu_ps(signs + j, one);
        }
    }
    return j;
}
#endif

// Clamping keeps extreme scores in order where a plain cast would wrap. A correlation of
// -2147483648 with zero energy has the magnitude 2147483648, one more than fits, and becomes
// 2147483647.
inline int32_t SaturateScore(int64_t v) {
    if (v > INT32_MAX) return INT32_MAX;
    if (v < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(v);
}

// Clamps the way the packed saturating instruction does, so elements of a weighted row come out
// equal whether they went through the vector loop or the plain one.
inline int16_t SaturateToInt16(int32_t v) {
    return static_cast<int16_t>(v > 32767 ? 32767 : (v < -32768 ? -32768 : v));
}

// Rounds up to a multiple of 8, the number of 16-bit values in one register: 12 becomes 16, 16
// stays 16 and 17 becomes 24.
inline int32_t PaddedLength(int32_t length) { return (length + 7) & ~7; }

// DotProduct16 for the search loops, inlined where whole groups of 8 are
// summed; 32-bit wrap-around sums are the same in any order.
#if defined(QAR_PAIR_SEARCH_SSE2)
inline int32_t HorizontalSum(__m128i acc) {
    // The first shuffle swaps the two halves, the second swaps neighbours. Lanes 1, 2, 3, 4 become
    // 4, 6, 4, 6 and then 10 in each lane, of which the lowest is returned.
    acc = _mm_add_epi32(acc, _mm_shuffle_epi32(acc, 0x4E));
    acc = _mm_add_epi32(acc, _mm_shuffle_epi32(acc, 0xB1));
    return _mm_cvtsi128_si32(acc);
}

// The four lane sums of a, b, c and d, in that order.
inline __m128i HorizontalSums4(__m128i a, __m128i b, __m128i c, __m128i d) {
    // After this line ab holds a0+a2, b0+b2, a1+a3, b1+b3, and cd the same for c and d. Joining
    // the low halves and the high halves and adding them completes the four sums in a single
    // store, without four separate reductions.
    const __m128i ab = _mm_add_epi32(_mm_unpacklo_epi32(a, b), _mm_unpackhi_epi32(a, b));
    const __m128i cd = _mm_add_epi32(_mm_unpacklo_epi32(c, d), _mm_unpackhi_epi32(c, d));
    return _mm_add_epi32(_mm_unpacklo_epi64(ab, cd), _mm_unpackhi_epi64(ab, cd));
}

inline __m128i Load8(const int16_t *p) { return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p)); }
#endif

template <bool Vector>
inline int32_t Dot16Of(int32_t n, const int16_t *a, const int16_t *b) {
#if defined(QAR_PAIR_SEARCH_SSE2)
    // The vector loop has no tail, so a length that is not a multiple of 8 goes to the general
    // routine below.
    if (Vector && (n & 7) == 0) {
        __m128i acc = _mm_setzero_si128();
        for (int32_t k = 0; k < n; k += 8) acc = _mm_add_epi32(acc, _mm_madd_epi16(Load8(a + k), Load8(b + k)));
        return HorizontalSum(acc);
    }
#endif
    return DotProduct16(n, a, b);
}

inline int32_t Dot16(int32_t n, const int16_t *a, const int16_t *b) { return Dot16Of<true>(n, a, b); }

#if defined(QAR_PAIR_SEARCH_SSE2)
// Target and energy sums of the rows in groups of four over n = 8 G elements;
// returns the rows done.
template <int G>
int32_t RowSumsFixed(int32_t rowCount, const int16_t *target, const int16_t *codebook, const int16_t *weights,
                     const int16_t *energy, int32_t rowStride, int32_t *sumsC, int32_t *sumsE) {
    // The target and weights are the same for each row, so they are loaded once and reused for the
    // whole codebook.
    __m128i t[G], w[G];
    for (int g = 0; g < G; ++g) {
        t[g] = Load8(target + 8 * g);
        w[g] = Load8(weights + 8 * g);
    }
    int32_t j = 0;
    for (; j + 4 <= rowCount; j += 4) {
        const int16_t *r = codebook + j * rowStride, *q = energy + j * rowStride;
        __m128i c[4], e[4];
        // Group 0 starts the sums directly, so no zeroed accumulator is needed; this relies on G
        // being at least 1.
        for (int m = 0; m < 4; ++m) {
            c[m] = _mm_madd_epi16(t[0], Load8(r + m * rowStride));
            e[m] = _mm_madd_epi16(w[0], Load8(q + m * rowStride));
            for (int g = 1; g < G; ++g) {
                c[m] = _mm_add_epi32(c[m], _mm_madd_epi16(t[g], Load8(r + m * rowStride + 8 * g)));
                e[m] = _mm_add_epi32(e[m], _mm_madd_epi16(w[g], Load8(q + m * rowStride + 8 * g)));
            }
        }
        _mm_storeu_si128(reinterpret_cast<__m128i *>(sumsC + j), HorizontalSums4(c[0], c[1], c[2], c[3]));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(sumsE + j), HorizontalSums4(e[0], e[1], e[2], e[3]));
    }
    return j;
}
#endif

// Both sums of one row: target . row and weights . energy.
inline void RowSums16(int32_t n, const int16_t *target, const int16_t *row, const int16_t *weights,
                      const int16_t *energy, int32_t *c, int32_t *e) {
#if defined(QAR_PAIR_SEARCH_SSE2)
    // Forms both sums in one pass over whole groups of 8. Other lengths fall through to two
    // separate calls.
    if ((n & 7) == 0) {
        __m128i accC = _mm_setzero_si128(), accE = _mm_setzero_si128();
        for (int32_t k = 0; k < n; k += 8) {
            accC = _mm_add_epi32(accC, _mm_madd_epi16(Load8(target + k), Load8(row + k)));
            accE = _mm_add_epi32(accE, _mm_madd_epi16(Load8(weights + k), Load8(energy + k)));
        }
        *c = HorizontalSum(accC);
        *e = HorizontalSum(accE);
        return;
    }
#endif
    *c = DotProduct16(n, target, row);
    *e = DotProduct16(n, weights, energy);
}

// The pruning rule. B first: while B's last score is below A's last, drop B
// entries (d of them). Then A: starting d places before A's end, while the
// compared A score is below B's original last score, drop A's last entry and
// step the compared position down.
template <typename List>
void PruneLists(List *a, List *b) {
    // The rule reads the last entry as the lowest score, which holds only for sorted lists, so
    // unsorted ones are left alone. When A is already at the floor, B is not shortened either,
    // however long it is.
    if (a->count <= kPruneFloor || !a->sorted || !b->sorted || b->count < 1) return;
    const auto lastA = a->scores[a->count - 1];
    // Taken before B shrinks, because the second loop has to compare against the score B ended
    // with at first, not the one it ends with after dropping entries.
    const auto originalLastB = b->scores[b->count - 1];
    int32_t dropped = 0;
    // Entries are dropped by lowering the count alone; the arrays keep their contents. With
    // best-first lists, a drop here means B's original last score was below A's last, hence below
    // all of A's scores, and then the loop for A drops nothing. One call thus shortens at most one
    // of the two lists.
    while (b->count > kPruneFloor && b->scores[b->count - 1] < lastA) {
        --b->count;
        ++dropped;
    }
    // With 20 entries in A and 3 dropped from B, the comparison starts at position 16. With
    // nothing dropped it starts at A's last entry.
    int32_t compared = a->count - 1 - dropped;
    while (a->count > kPruneFloor && compared >= 0 && a->scores[compared] < originalLastB) {
        --a->count;
        --compared;
    }
}

// The negation goes into a bit above the row number. Where the codebook has no sign option the
// flag is ignored, so such an index word is the bare row number.
inline int32_t IndexWord(int32_t row, int32_t signOption, bool negated) {
    return row + ((signOption == 1 && negated) ? kIndexSignBit : 0);
}

// Works as a mask because the sign flag is a single bit and row numbers lie below it.
inline int32_t RowOf(int32_t word) { return word & (kIndexSignBit - 1); }

// Records the chosen pair's index words and writes the subvector they rebuild
// to y, as the decoder will (rowA and rowB: the rows of the two words).
void StoreChosenPair(int32_t subvector, int32_t subvectorCount, int32_t length, const float *rowA, const float *rowB,
                     int32_t wordA, int32_t wordB, int32_t *indexWords, float *y) {
    // Words of the first codebook come first, those of the second follow after one whole set of
    // subvectors: with 10 subvectors, subvector 3 uses places 3 and 13.
    indexWords[subvector] = wordA;
    indexWords[subvector + subvectorCount] = wordB;
    for (int32_t k = 0; k < length; ++k) y[k] = ConjugateValue(rowA, rowB, wordA, wordB, k);
}

// The same for the 16-bit codebooks, whose pairs carry their own scale.
void StoreChosenPair16(int32_t subvector, int32_t subvectorCount, int32_t length, const int16_t *rowA,
                       const int16_t *rowB, int32_t wordA, int32_t wordB, int32_t *indexWords, float *y) {
    indexWords[subvector] = wordA;
    indexWords[subvector + subvectorCount] = wordB;
    // Rows 100 and 40 with the second one negated rebuild to 50 - 20 = 30.
    const float sA = (wordA & kIndexSignBit) ? -kPairScale16 : kPairScale16;
    const float sB = (wordB & kIndexSignBit) ? -kPairScale16 : kPairScale16;
    for (int32_t k = 0; k < length; ++k) y[k] = sA * static_cast<float>(rowA[k]) + sB * static_cast<float>(rowB[k]);
}

}  // namespace

// Scores each row by its correlation with the target less its weighted energy, then lets the
// ranking keep the best. The target already contains the weights, which is why they multiply the
// energy rows and not the correlation. The energies are read from a table with the same row layout
// as the codebook.
void PreselectCodebookCandidates(ScratchArena *arena, int32_t length, int32_t signOption, int32_t rowCount,
                                 int32_t keep, const float *target, const float *codebook, const float *energy,
                                 int32_t rowStride, const float *weights, CandidateList *out) {
    float *scores = PushScratchArray<float>(arena, kCodebookRows);
    float *signs = PushScratchArray<float>(arena, kCodebookRows);
    // The score and sign arrays hold kCodebookRows entries, so a larger count has to be cut before
    // anything is written.
    if (rowCount > kCodebookRows) rowCount = kCodebookRows;
    int32_t j = 0;
#if defined(QAR_PAIR_SEARCH_SSE2)
    // Picks by the number of whole groups: lengths 12 to 15 hold three registers, 16 to 19 hold
    // four, and other lengths use the general form.
    switch (length & ~3) {
        case 12: j = ScoreRowsPacked<3>(length, signOption, rowCount, target, codebook, energy, rowStride, weights,
                                        scores, signs);
            break;
        case 16: j = ScoreRowsPacked<4>(length, signOption, rowCount, target, codebook, energy, rowStride, weights,
                                        scores, signs);
            break;
        default: j = ScoreRowsPacked<0>(length, signOption, rowCount, target, codebook, energy, rowStride, weights,
                                        scores, signs);
            break;
    }
#endif
    // Handles the rows the packed form left over, or the whole codebook when there is no vector
    // code. The sums use the same partial-sum order, so scores from both loops can be ranked
    // together.
    for (; j < rowCount; ++j) {
        const float c = DotFloat(length, target, codebook + j * rowStride);
        const float e = DotFloat(length, weights, energy + j * rowStride);
        const bool negate = signOption == 1 && c <= kSignThreshold;
        scores[j] = (signOption == 1 ? (c < 0.0f ? -c : c) : c) - e;
        signs[j] = negate ? -1.0f : 1.0f;
    }
    RankCandidates(scores, signs, rowCount, keep, out);
    // Two pops match the two pushes at the top. Both arrays have the same type and size, so their
    // order makes no difference here.
    PopScratchArray<float>(arena, kCodebookRows);
    PopScratchArray<float>(arena, kCodebookRows);
}

// Transposes a codebook so that element k of consecutive rows lies side by side. The count is in
// floats, not rows. With a stride of 16, element 5 of row 2 is read from 37 and lands at 5 *
// kCodebookRows + 2. The output needs rowStride * kCodebookRows floats.
void ArrangeCodebookColumns(const float *rows, int32_t count, int32_t rowStride, float *columns) {
    for (int32_t k = 0; k < rowStride; ++k)
        for (int32_t j = 0; j < kCodebookRows; ++j) {
            const int32_t at = j * rowStride + k;
            // A table with fewer rows than a full column is filled up with zeros, so reading a
            // whole column stays inside initialised memory.
            columns[k * kCodebookRows + j] = at < count ? rows[at] : 0.0f;
        }
}

#if defined(QAR_WIDE_KERNELS)
// Does the job of the row-by-row preselection on column tables as ArrangeCodebookColumns lays them
// out. It needs no scratch memory, and it hands energiesOut on to the scoring kernel.
void PreselectCodebookCandidatesWide(int32_t length, int32_t signOption, int32_t rowCount, int32_t keep,
                                     const float *target, const float *codebookColumns, const float *energyColumns,
                                     const float *weights, CandidateList *out, float *energiesOut) {
    if (rowCount > kCodebookRows) rowCount = kCodebookRows;
    alignas(32) float scores[kCodebookRows], signs[kCodebookRows];
    ScoreRowsWide(length, signOption, rowCount, target, codebookColumns, energyColumns, weights, scores, signs,
                  energiesOut);
    RankCandidatesWide(scores, signs, rowCount, keep, out);
}
#endif

// Integer form of the preselection: sums are 32 bits wide, scores are formed in 64 bits and
// clamped back. Equal inputs give equal scores on each path, since integer addition does not
// depend on order.
void PreselectCodebookCandidates16(ScratchArena *arena, int32_t length, int32_t signOption, int32_t rowCount,
                                   int32_t keep, const int16_t *target, const int16_t *codebook,
                                   const int16_t *energy, int32_t rowStride, const int16_t *weights,
                                   CandidateList16 *out) {
    int32_t *scores = PushScratchArray<int32_t>(arena, kCodebookRows);
    int32_t *signs = PushScratchArray<int32_t>(arena, kCodebookRows);
    if (rowCount > kCodebookRows) rowCount = kCodebookRows;
    // Target and weights are zero past `length`, rows past their stride: whole groups of 8.
    const int32_t n = PaddedLength(length) <= rowStride ? PaddedLength(length) : length;
    // The sums are kept apart from the scores so that the vector paths only have to fill these
    // arrays; sign handling and clamping then happen once, in the loop after them.
    int32_t sumsC[kCodebookRows], sumsE[kCodebookRows];
    int32_t j = 0;
#if defined(QAR_PAIR_SEARCH_SSE2)
    // Four rows at a time, the target and weights loaded once for all four
    // (held in registers for the usual lengths).
    switch (n) {
        case 8: j = RowSumsFixed<1>(rowCount, target, codebook, weights, energy, rowStride, sumsC, sumsE); break;
        case 16: j = RowSumsFixed<2>(rowCount, target, codebook, weights, energy, rowStride, sumsC, sumsE); break;
        case 24: j = RowSumsFixed<3>(rowCount, target, codebook, weights, energy, rowStride, sumsC, sumsE); break;
        case 32: j = RowSumsFixed<4>(rowCount, target, codebook, weights, energy, rowStride, sumsC, sumsE); break;
        default: break;
    }
    // Covers padded lengths without a fixed form, such as 40. It is also reached when a fixed form
    // found fewer than four rows, but then the loop condition fails at once and the single-row
    // loop does the work.
    if ((n & 7) == 0 && j == 0) {
        for (; j + 4 <= rowCount; j += 4) {
            const int16_t *r = codebook + j * rowStride, *q = energy + j * rowStride;
            __m128i c0 = _mm_setzero_si128(), c1 = c0, c2 = c0, c3 = c0;
            __m128i e0 = c0, e1 = c0, e2 = c0, e3 = c0;
            for (int32_t k = 0; k < n; k += 8) {
                const __m128i t = Load8(target + k), w = Load8(weights + k);
                c0 = _mm_add_epi32(c0, _mm_madd_epi16(t, Load8(r + k)));
                c1 = _mm_add_epi32(c1, _mm_madd_epi16(t, Load8(r + rowStride + k)));
                c2 = _mm_add_epi32(c2, _mm_madd_epi16(t, Load8(r + 2 * rowStride + k)));
                c3 = _mm_add_epi32(c3, _mm_madd_epi16(t, Load8(r + 3 * rowStride + k)));
                e0 = _mm_add_epi32(e0, _mm_madd_epi16(w, Load8(q + k)));
                e1 = _mm_add_epi32(e1, _mm_madd_epi16(w, Load8(q + rowStride + k)));
                e2 = _mm_add_epi32(e2, _mm_madd_epi16(w, Load8(q + 2 * rowStride + k)));
                e3 = _mm_add_epi32(e3, _mm_madd_epi16(w, Load8(q + 3 * rowStride + k)));
            }
            _mm_storeu_si128(reinterpret_cast<__m128i *>(sumsC + j), HorizontalSums4(c0, c1, c2, c3));
            _mm_storeu_si128(reinterpret_cast<__m128i *>(sumsE + j), HorizontalSums4(e0, e1, e2, e3));
        }
    }
#endif
    for (; j < rowCount; ++j)
        RowSums16(n, target, codebook + j * rowStride, weights, energy + j * rowStride, sumsC + j, sumsE + j);
    for (j = 0; j < rowCount; ++j) {
        // Widened before the sign is changed, because the magnitude of the lowest 32-bit value
        // does not fit in 32 bits.
        const int64_t c = sumsC[j], e = sumsE[j];
        const bool negate = signOption == 1 && c <= 0;
        scores[j] = SaturateScore((signOption == 1 ? (c < 0 ? -c : c) : c) - e);
        signs[j] = negate ? -1 : 1;
    }
    RankCandidates16(scores, signs, rowCount, keep, out);
    PopScratchArray<int32_t>(arena, kCodebookRows);
    PopScratchArray<int32_t>(arena, kCodebookRows);
}

void PruneCandidateLists(CandidateList *a, CandidateList *b) { PruneLists(a, b); }
void PruneCandidateLists16(CandidateList16 *a, CandidateList16 *b) { PruneLists(a, b); }

#if defined(QAR_PAIR_SEARCH_SSE2)
namespace {

// The pair loop with four B rows at a time (the last group repeating the last
// row, whose copies come later and never win). Compared in order against the
// best, the values of one A row end at the first smallest of them when that is
// below the best (a NaN never is, nor does it lower a lane): so each A row
// takes a packed minimum that keeps, lane by lane, the first group reaching
// it, and one comparison.
void SearchPairPacked(int32_t length, const CandidateList *a, const CandidateList *b, const float *weights,
                      const float *codebookA, const float *codebookB, int32_t rowStride, float *v, int32_t *bestAOut,
                      int32_t *bestBOut) {
    // Rounds up to whole groups: 10 candidates give 3 groups, and places 10 and 11 repeat entry 9.
    // The padded count has to fit the arrays of kCodebookRows entries below.
    const int32_t groups = (b->count + 3) >> 2;
    const float *rows[kCodebookRows];
    alignas(16) float signs[kCodebookRows], scores[kCodebookRows];
    for (int32_t g = 0; g < 4 * groups; ++g) {
        const int32_t ib = g < b->count ? g : b->count - 1;
        rows[g] = codebookB + b->rows[ib] * rowStride;
        signs[g] = b->signs[ib];
        scores[g] = b->scores[ib];
    }
    const __m128 infinity = _mm_set1_ps(std::numeric_limits<float>::infinity());
    const int32_t whole = length & ~3;
    alignas(16) float values[kCodebookRows];
    float best = kFloatPairStart;
    int32_t bestA = 0, bestB = 0;
    for (int32_t ia = 0; ia < a->count; ++ia) {
        const float *rowA = codebookA + a->rows[ia] * rowStride;
        // sigma_a and the half of the reconstruction folded into the weighted row.
        const float scaleA = a->signs[ia] * kPairCrossScale;
        // The weighted A row is formed once and then reused for the whole B list, so each pair
        // costs a single dot product.
        for (int32_t k = 0; k < length; ++k) v[k] = weights[k] * rowA[k] * scaleA;
        // Raises the limit by A's score so that the inner loop can compare cross - scoreB
        // directly. With best = -9 and a score of 8 the limit is -1; a value of -3 passes and,
        // once the score is taken off again, best is -11. The plain loop does the same steps, so
        // both round alike.
        best += a->scores[ia];
        __m128 low = infinity;
        __m128i lowGroup = _mm_setzero_si128();
        for (int32_t g = 0; g < groups; ++g) {
            const float *const *r = rows + 4 * g;
            __m128 s0 = _mm_setzero_ps(), s1 = s0, s2 = s0, s3 = s0;
            for (int32_t k = 0; k < whole; k += 4) {
                const __m128 vk = _mm_loadu_ps(v + k);
                s0 = _mm_add_ps(s0, _mm_mul_ps(vk, _mm_loadu_ps(r[0] + k)));
                s1 = _mm_add_ps(s1, _mm_mul_ps(vk, _mm_loadu_ps(r[1] + k)));
                s2 = _mm_add_ps(s2, _mm_mul_ps(vk, _mm_loadu_ps(r[2] + k)));
                s3 = _mm_add_ps(s3, _mm_mul_ps(vk, _mm_loadu_ps(r[3] + k)));
            }
            const __m128 dots = FinishFourDots(s0, s1, s2, s3, whole, length, v, r[0], r[1], r[2], r[3]);
            const __m128 value = _mm_sub_ps(_mm_mul_ps(dots, _mm_load_ps(signs + 4 * g)), _mm_load_ps(scores + 4 * g));
            _mm_store_ps(values + 4 * g, value);
            // minps(value, low) keeps low unless value is below it.
            const __m128 lower = _mm_cmplt_ps(value, low);
            // The operand order matters: when a value is NaN the instruction returns its second
            // operand, so low survives. Swapped, a NaN would enter the minimum.
            low = _mm_min_ps(value, low);
            // Takes the new group number in the lanes that just improved and keeps the old one
            // elsewhere. A value equal to the minimum does not replace it, so the earliest group
            // stays recorded.
            lowGroup = _mm_or_si128(_mm_and_si128(_mm_castps_si128(lower), _mm_set1_epi32(g)),
                                    _mm_andnot_si128(_mm_castps_si128(lower), lowGroup));
        }
        // Folds the four lane minima into one by swapping halves and then neighbours.
        __m128 rowLow = _mm_min_ps(low, _mm_shuffle_ps(low, low, 0x4E));
        rowLow = _mm_min_ps(rowLow, _mm_shuffle_ps(rowLow, rowLow, 0xB1));
        if (_mm_cvtss_f32(rowLow) < best) {
            alignas(16) int32_t group[4];
            _mm_store_si128(reinterpret_cast<__m128i *>(group), lowGroup);
            // Several lanes can share the minimum, so each matching lane is turned into its list
            // place (group 1, lane 2 is place 6) and the lowest place wins, the one a loop in list
            // order would have met first.
            const int mask = _mm_movemask_ps(_mm_cmpeq_ps(low, rowLow));
            int32_t first = kCodebookRows;
            for (int32_t m = 0; m < 4; ++m) {
                const int32_t index = 4 * group[m] + m;
                if ((mask >> m) & 1) first = index < first ? index : first;
            }
            best = values[first];
            bestA = ia;
            bestB = first;
        }
        // Takes A's score off again whether or not a better pair was found, which brings best back
        // to the scale of full pair values for the next A row.
        best -= a->scores[ia];
    }
    *bestAOut = bestA;
    *bestBOut = bestB;
}

}  // namespace
#endif

namespace {

// The forms of the float pair search: plain, 128-bit, 256-bit.
enum class PairForm { Plain, Packed, Wide };

// Finds the pair with the smallest cross - scoreA - scoreB, which equals the weighted error less a
// constant. With w = 1, x = 3 and rows 4 and 2 the scores are 12 - 4 = 8 and 6 - 1 = 5, the cross
// term is 4*2/2 = 4, and the value -9 is an error of 0 less 9.
template <PairForm Form>
void SearchCodebookPairOf(ScratchArena *arena, int32_t subvector, int32_t length, int32_t signOptionA,
                          int32_t signOptionB, const CandidateList *a, const CandidateList *b, int32_t *indexWords,
                          int32_t subvectorCount, const float *weights, const float *codebookA,
                          const float *codebookB, int32_t rowStride, float *y) {
    // Room for one weighted row, so the subvector length must not exceed 96.
    float *v = PushScratchArray<float>(arena, 96);
    int32_t bestA = 0, bestB = 0;
#if defined(QAR_WIDE_KERNELS)
    // The wide search is limited in length and in the size of the B list; beyond either limit the
    // call drops to the 128-bit loop or, without that, to the plain one.
    if (Form == PairForm::Wide && length <= kWideMaxLength && b->count <= kWideMaxCandidates) {
        ChoosePairWide(length, a, b, weights, codebookA, codebookB, rowStride, &bestA, &bestB);
    } else
#endif
#if defined(QAR_PAIR_SEARCH_SSE2)
    if (Form != PairForm::Plain) {
        SearchPairPacked(length, a, b, weights, codebookA, codebookB, rowStride, v, &bestA, &bestB);
    } else
#endif
    {
        float best = kFloatPairStart;
        for (int32_t ia = 0; ia < a->count; ++ia) {
            const float *rowA = codebookA + a->rows[ia] * rowStride;
            // sigma_a and the half of the reconstruction folded into the weighted row.
            const float scaleA = a->signs[ia] * kPairCrossScale;
            for (int32_t k = 0; k < length; ++k) v[k] = weights[k] * rowA[k] * scaleA;
            best += a->scores[ia];
            for (int32_t ib = 0; ib < b->count; ++ib) {
                const float *rowB = codebookB + b->rows[ib] * rowStride;
                const float cross = DotFloatOf<Form != PairForm::Plain>(length, v, rowB) * b->signs[ib];
                const float value = cross - b->scores[ib];
                // A strict comparison, so among equal values the pair met first stays: the lowest
                // place in A, then the lowest in B.
                if (value < best) {
                    best = value;
                    bestA = ia;
                    bestB = ib;
                }
            }
            best -= a->scores[ia];
        }
    }
    // The signs found in preselection are final; the pair search weighs them in the cross term but
    // does not try the opposite ones.
    const int32_t wordA = IndexWord(a->rows[bestA], signOptionA, a->signs[bestA] < 0.0f);
    const int32_t wordB = IndexWord(b->rows[bestB], signOptionB, b->signs[bestB] < 0.0f);
    StoreChosenPair(subvector, subvectorCount, length, codebookA + RowOf(wordA) * rowStride,
                    codebookB + RowOf(wordB) * rowStride, wordA, wordB, indexWords, y);
    PopScratchArray<float>(arena, 96);
}

}  // namespace

void SearchCodebookPair(ScratchArena *arena, int32_t subvector, int32_t length, int32_t signOptionA,
                        int32_t signOptionB, const CandidateList *a, const CandidateList *b, int32_t *indexWords,
                        int32_t subvectorCount, const float *weights, const float *codebookA,
                        const float *codebookB, int32_t rowStride, float *y) {
    SearchCodebookPairOf<PairForm::Packed>(arena, subvector, length, signOptionA, signOptionB, a, b, indexWords,
                                           subvectorCount, weights, codebookA, codebookB, rowStride, y);
}

void SearchCodebookPairPlain(ScratchArena *arena, int32_t subvector, int32_t length, int32_t signOptionA,
                             int32_t signOptionB, const CandidateList *a, const CandidateList *b, int32_t *indexWords,
                             int32_t subvectorCount, const float *weights, const float *codebookA,
                             const float *codebookB, int32_t rowStride, float *y) {
    SearchCodebookPairOf<PairForm::Plain>(arena, subvector, length, signOptionA, signOptionB, a, b, indexWords,
                                          subvectorCount, weights, codebookA, codebookB, rowStride, y);
}

#if defined(QAR_WIDE_KERNELS)
void SearchCodebookPairWide(ScratchArena *arena, int32_t subvector, int32_t length, int32_t signOptionA,
                            int32_t signOptionB, const CandidateList *a, const CandidateList *b, int32_t *indexWords,
                            int32_t subvectorCount, const float *weights, const float *codebookA,
                            const float *codebookB, int32_t rowStride, float *y) {
    SearchCodebookPairOf<PairForm::Wide>(arena, subvector, length, signOptionA, signOptionB, a, b, indexWords,
                                         subvectorCount, weights, codebookA, codebookB, rowStride, y);
}
#endif

namespace {

// Integer form of the pair search. Pair values are exact here, so A's score is simply subtracted
// from each value instead of being folded into the limit as in the float loop.
template <bool Vector>
void SearchCodebookPair16Of(ScratchArena *arena, int32_t subvector, int32_t length, int32_t signOptionA,
                            int32_t signOptionB, const CandidateList16 *a, const CandidateList16 *b,
                            int32_t *indexWords, int32_t subvectorCount, const int16_t *weights,
                            const int16_t *codebookA, const int16_t *codebookB, int32_t rowStride, float *y) {
    const int32_t padded = PaddedLength(length);
    // Whole groups are read only if the row stride leaves room for them; otherwise the dot
    // products stop at the true length.
    const int32_t n = padded <= rowStride ? padded : length;
    int16_t *v = PushScratchArray<int16_t>(arena, 288);
    // The loops below write only up to the length, while the dot products read up to the padded
    // length. Without these zeros, leftover scratch contents would enter the sums.
    for (int32_t k = length; k < padded; ++k) v[k] = 0;
    int64_t best = kIntegerPairStart;
    int32_t bestA = 0, bestB = 0;
    for (int32_t ia = 0; ia < a->count; ++ia) {
        const int16_t *rowA = codebookA + a->rows[ia] * rowStride;
        int32_t k = 0;
#if defined(QAR_PAIR_SEARCH_SSE2)
        // The 32-bit products, shifted and packed with signed saturation.
        for (; Vector && k + 8 <= length; k += 8) {
            const __m128i w = Load8(weights + k), r = Load8(rowA + k);
            // The low and high halves of each product are interleaved into full 32-bit products
            // before shifting. A weight of 8192 and a row value of 300 give 2457600, which shifted
            // by 14 is 150, half of what a shift by 13 would leave.
            const __m128i low = _mm_mullo_epi16(w, r), high = _mm_mulhi_epi16(w, r);
            const __m128i p0 = _mm_srai_epi32(_mm_unpacklo_epi16(low, high), kWeightedRowShift);
            const __m128i p1 = _mm_srai_epi32(_mm_unpackhi_epi16(low, high), kWeightedRowShift);
            _mm_storeu_si128(reinterpret_cast<__m128i *>(v + k), _mm_packs_epi32(p0, p1));
        }
#endif
        // Finishes the elements after the last whole group of 8, or the whole row in the plain
        // form, with the same shift and the same clamping.
        for (; k < length; ++k)
            v[k] = SaturateToInt16((static_cast<int32_t>(weights[k]) * rowA[k]) >> kWeightedRowShift);
        const int64_t scoreA = a->scores[ia];
        const int64_t signA = a->signs[ia];
        int32_t ib = 0;
#if defined(QAR_PAIR_SEARCH_SSE2)
        // Four B rows at a time against the weighted A row; compared in order.
        if (Vector && (n & 7) == 0) {
            for (; ib + 4 <= b->count; ib += 4) {
                const int16_t *r0 = codebookB + b->rows[ib] * rowStride, *r1 = codebookB + b->rows[ib + 1] * rowStride;
                const int16_t *r2 = codebookB + b->rows[ib + 2] * rowStride, *r3 = codebookB + b->rows[ib + 3] * rowStride;
                __m128i s0 = _mm_setzero_si128(), s1 = s0, s2 = s0, s3 = s0;
                for (int32_t k = 0; k < n; k += 8) {
                    const __m128i w = Load8(v + k);
                    s0 = _mm_add_epi32(s0, _mm_madd_epi16(w, Load8(r0 + k)));
                    s1 = _mm_add_epi32(s1, _mm_madd_epi16(w, Load8(r1 + k)));
                    s2 = _mm_add_epi32(s2, _mm_madd_epi16(w, Load8(r2 + k)));
                    s3 = _mm_add_epi32(s3, _mm_madd_epi16(w, Load8(r3 + k)));
                }
                alignas(16) int32_t sums[4];
                _mm_store_si128(reinterpret_cast<__m128i *>(sums), HorizontalSums4(s0, s1, s2, s3));
                // The four values were computed together but are compared one at a time in list
                // order, so a tie goes to the same pair as in the single-row loop.
                for (int32_t g = 0; g < 4; ++g) {
                    // The sum is widened before the signs multiply it, because negating the lowest
                    // 32-bit value would overflow.
                    const int64_t cross = static_cast<int64_t>(sums[g]) * signA * b->signs[ib + g];
                    const int64_t value = cross - b->scores[ib + g] - scoreA;
                    if (value < best) {
                        best = value;
                        bestA = ia;
                        bestB = ib + g;
                    }
                }
            }
        }
#endif
        // Takes the up to three B rows left over, or the complete list when the vector path is off
        // or the length is not a multiple of 8.
        for (; ib < b->count; ++ib) {
            const int64_t cross =
                static_cast<int64_t>(Dot16Of<Vector>(n, v, codebookB + b->rows[ib] * rowStride)) * signA * b->signs[ib];
            const int64_t value = cross - b->scores[ib] - scoreA;
            if (value < best) {
                best = value;
                bestA = ia;
                bestB = ib;
            }
        }
    }
    const int32_t wordA = IndexWord(a->rows[bestA], signOptionA, a->signs[bestA] < 0);
    const int32_t wordB = IndexWord(b->rows[bestB], signOptionB, b->signs[bestB] < 0);
    StoreChosenPair16(subvector, subvectorCount, length, codebookA + RowOf(wordA) * rowStride,
                      codebookB + RowOf(wordB) * rowStride, wordA, wordB, indexWords, y);
    PopScratchArray<int16_t>(arena, 288);
}

}  // namespace

void SearchCodebookPair16(ScratchArena *arena, int32_t subvector, int32_t length, int32_t signOptionA,
                          int32_t signOptionB, const CandidateList16 *a, const CandidateList16 *b,
                          int32_t *indexWords, int32_t subvectorCount, const int16_t *weights,
                          const int16_t *codebookA, const int16_t *codebookB, int32_t rowStride, float *y) {
    SearchCodebookPair16Of<true>(arena, subvector, length, signOptionA, signOptionB, a, b, indexWords, subvectorCount,
                                weights, codebookA, codebookB, rowStride, y);
}

void SearchCodebookPair16Plain(ScratchArena *arena, int32_t subvector, int32_t length, int32_t signOptionA,
                               int32_t signOptionB, const CandidateList16 *a, const CandidateList16 *b,
                               int32_t *indexWords, int32_t subvectorCount, const int16_t *weights,
                               const int16_t *codebookA, const int16_t *codebookB, int32_t rowStride, float *y) {
    SearchCodebookPair16Of<false>(arena, subvector, length, signOptionA, signOptionB, a, b, indexWords, subvectorCount,
                                 weights, codebookA, codebookB, rowStride, y);
}

#if defined(QAR_PAIR_SEARCH_SSE2)
namespace {

// Scores and signs of the periodic rows four at a time, lane m summing row m
// element by element in the plain order (the columns of four elements moved
// into lanes by a transpose); returns the rows done.
int32_t PeriodicScoresPacked(int32_t length, int32_t signOption, int32_t rowCount, const float *target,
                             const float *table, int32_t firstRow, int32_t rowStride, const float *weights,
                             float *scores, float *signs) {
    const __m128 zero = _mm_setzero_ps(), one = _mm_set1_ps(1.0f), minusOne = _mm_set1_ps(-1.0f);
    const __m128 threshold = _mm_set1_ps(kSignThreshold);
    const __m128 positive = _mm_set1_ps(kPeriodicPositiveScale), negative = _mm_set1_ps(kPeriodicNegativeScale);
    const int32_t whole = length & ~3;
    int32_t j = 0;
    for (; j + 4 <= rowCount; j += 4) {
        // Rows are counted from firstRow, so j, and with it the row number that ends up in the
        // list, is relative to this codebook's start within the shared table.
        const float *r0 = table + (firstRow + j) * rowStride, *r1 = r0 + rowStride;
        const float *r2 = r1 + rowStride, *r3 = r2 + rowStride;
        __m128 c = zero, e = zero;
        int32_t k = 0;
        for (; k < whole; k += 4) {
            __m128 col0 = _mm_loadu_ps(r0 + k), col1 = _mm_loadu_ps(r1 + k);
            __m128 col2 = _mm_loadu_ps(r2 + k), col3 = _mm_loadu_ps(r3 + k);
            // After the transpose, register m holds element k + m of the four rows, which lets
            // each lane add its elements one by one as the plain loop does with its single running
            // sum.
            _MM_TRANSPOSE4_PS(col0, col1, col2, col3);
            const __m128 columns[4] = {col0, col1, col2, col3};
            for (int32_t m = 0; m < 4; ++m) {
                c = _mm_add_ps(c, _mm_mul_ps(_mm_set1_ps(target[k + m]), columns[m]));
                e = _mm_add_ps(e, _mm_mul_ps(_mm_mul_ps(_mm_set1_ps(weights[k + m]), columns[m]), columns[m]));
            }
        }
        for (; k < length; ++k) {
            const __m128 column = _mm_setr_ps(r0[k], r1[k], r2[k], r3[k]);
            c = _mm_add_ps(c, _mm_mul_ps(_mm_set1_ps(target[k]), column));
            e = _mm_add_ps(e, _mm_mul_ps(_mm_mul_ps(_mm_set1_ps(weights[k]), column), column));
        }
        // Without the sign option the mask is all zero, so the selections below yield the positive
        // scale and a sign of +1 in each lane.
        const __m128 negated = signOption == 1 ? _mm_cmple_ps(c, threshold) : zero;
        const __m128 scale = _mm_or_ps(_mm_and_ps(negated, negative), _mm_andnot_ps(negated, positive));
        _mm_storeu_ps(scores + j, _mm_sub_ps(_mm_mul_ps(c, scale), e));
        _mm_storeu_ps(signs + j, _mm_or_ps(_mm_and_ps(negated, minusOne), _mm_andnot_ps(negated, one)));
    }
    return j;
}

}  // namespace
#endif

namespace {

template <bool Vector>
void PreselectPeriodicCandidatesOf(int32_t length, int32_t signOption, int32_t rowCount, int32_t keep,
                                   const float *target, const float *table, int32_t firstRow, int32_t rowStride,
                                   const float *weights, CandidateList *out) {
    if (rowCount > kCodebookRows) rowCount = kCodebookRows;
    // The list cannot hold more than kCodebookRows entries. The lower end is the caller's duty:
    // keep has to be at least 1, since the code below reads the entry at keep - 1.
    if (keep > kCodebookRows) keep = kCodebookRows;
    float scores[kCodebookRows], signs[kCodebookRows];
    int32_t j = 0;
#if defined(QAR_PAIR_SEARCH_SSE2)
    if (Vector)
        j = PeriodicScoresPacked(length, signOption, rowCount, target, table, firstRow, rowStride, weights, scores,
                                 signs);
#endif
    for (; j < rowCount; ++j) {
        const float *row = table + (firstRow + j) * rowStride;
        float c = 0.0f, e = 0.0f;
        for (int32_t k = 0; k < length; ++k) {
            c += target[k] * row[k];
            // The energy is computed from the row itself, so this variant needs no energy table,
            // and it comes out without the quarter that the other tables contain.
            e += weights[k] * row[k] * row[k];
        }
        const bool negative = signOption == 1 && c <= kSignThreshold;
        scores[j] = c * (negative ? kPeriodicNegativeScale : kPeriodicPositiveScale) - e;
        signs[j] = negative ? -1.0f : 1.0f;
    }
    // When each row would be kept anyway there is nothing to select, so the rows are listed
    // directly.
    if (keep >= rowCount) {
        ListEveryRow(scores, signs, rowCount, out);
        return;
    }
    // The list starts as `keep` sentinels; with distinct best scores all above
    // the sentinel it is just those, best first.
    if (Vector && SelectDistinctCandidates(scores, signs, rowCount, keep, out) &&
        out->scores[keep - 1] > kPeriodicSentinel)
        return;
    // Reached when the quick selection declined, was not tried, or let in a score at or below the
    // sentinel. The list is filled afresh, so nothing from that attempt remains in the first keep
    // places.
    for (int32_t m = 0; m < keep; ++m) {
        out->rows[m] = 0;
        out->scores[m] = kPeriodicSentinel;
        out->signs[m] = 1.0f;
    }
    for (j = 0; j < rowCount; ++j) {
        const float score = scores[j];
        // Only a score above the current last entry (a sentinel while the list fills) enters.
        if (!(score > out->scores[keep - 1])) continue;
        // Binary search in a list that runs from best to worst. With scores 9, 7, 5 and a
        // sentinel, a new 7 gives mid 1, then mid 0, and ends at place 1, ahead of the older 7.
        // Among equal scores the later row thus comes first.
        int32_t lo = 0, hi = keep - 1;
        while (lo < hi) {
            const int32_t mid = (lo + hi) / 2;
            if (score >= out->scores[mid]) {
                hi = mid;
            } else {
                lo = mid + 1;
            }
        }
        // Moves the worse entries down one place from the end upwards, so that none is overwritten
        // before it is copied; the former last entry falls out.
        for (int32_t m = keep - 1; m > lo; --m) {
            out->rows[m] = out->rows[m - 1];
            out->scores[m] = out->scores[m - 1];
            out->signs[m] = out->signs[m - 1];
        }
        out->rows[lo] = j;
        out->scores[lo] = score;
        out->signs[lo] = signs[j];
    }
    out->count = keep;
    out->sorted = 1;
}

}  // namespace

void PreselectPeriodicCandidates(int32_t length, int32_t signOption, int32_t rowCount, int32_t keep,
                                 const float *target, const float *table, int32_t firstRow, int32_t rowStride,
                                 const float *weights, CandidateList *out) {
    PreselectPeriodicCandidatesOf<true>(length, signOption, rowCount, keep, target, table, firstRow, rowStride, weights, out);
}

void PreselectPeriodicCandidatesPlain(int32_t length, int32_t signOption, int32_t rowCount, int32_t keep,
                                      const float *target, const float *table, int32_t firstRow, int32_t rowStride,
                                      const float *weights, CandidateList *out) {
    PreselectPeriodicCandidatesOf<false>(length, signOption, rowCount, keep, target, table, firstRow, rowStride, weights, out);
}

namespace {

// Both codebooks lie in one table: A's rows count from the table's start and B's from firstRowB.
// The A list must therefore come from a preselection with firstRow 0 and the B list from one with
// firstRow equal to firstRowB, or the pair search would read other rows than those scored.
template <bool Vector>
void SearchPeriodicPairOf(ScratchArena *arena, int32_t subvector, int32_t length, int32_t signOptionA,
                          int32_t signOptionB, const CandidateList *a, const CandidateList *b, int32_t *indexWords,
                          int32_t subvectorCount, const float *weights, const float *table, int32_t firstRowB,
                          int32_t rowStride, float *y) {
    float *v = PushScratchArray<float>(arena, 96);
    float best = kPeriodicPairStart;
    int32_t bestA = 0, bestB = 0;
    for (int32_t ia = 0; ia < a->count; ++ia) {
        const float *rowA = table + a->rows[ia] * rowStride;
        const float scaleA = kPeriodicCrossScale * a->signs[ia];
        // Carries the weights, A's sign and the factor 2, so the dot product with a B row is
        // already the cross term on the scale of the periodic scores.
        for (int32_t k = 0; k < length; ++k) v[k] = scaleA * weights[k] * rowA[k];
        for (int32_t ib = 0; ib < b->count; ++ib) {
            const float *rowB = table + (firstRowB + b->rows[ib]) * rowStride;
            float cross = DotFloatOf<Vector>(length, rowB, v);
            if (signOptionB == 1) cross *= b->signs[ib];
            const float value = cross - a->scores[ia] - b->scores[ib];
            if (value < best) {
                best = value;
                bestA = ia;
                bestB = ib;
            }
        }
    }
    const int32_t wordA = IndexWord(a->rows[bestA], signOptionA, a->signs[bestA] < 0.0f);
    const int32_t wordB = IndexWord(b->rows[bestB], signOptionB, b->signs[bestB] < 0.0f);
    // The index word for B holds the row number without firstRowB, so the offset has to be added
    // again to reach the row in the table.
    StoreChosenPair(subvector, subvectorCount, length, table + RowOf(wordA) * rowStride,
                    table + (firstRowB + RowOf(wordB)) * rowStride, wordA, wordB, indexWords, y);
    PopScratchArray<float>(arena, 96);
}

}  // namespace

void SearchPeriodicPair(ScratchArena *arena, int32_t subvector, int32_t length, int32_t signOptionA,
                        int32_t signOptionB, const CandidateList *a, const CandidateList *b, int32_t *indexWords,
                        int32_t subvectorCount, const float *weights, const float *table, int32_t firstRowB,
                        int32_t rowStride, float *y) {
    SearchPeriodicPairOf<true>(arena, subvector, length, signOptionA, signOptionB, a, b, indexWords, subvectorCount,
                              weights, table, firstRowB, rowStride, y);
}

void SearchPeriodicPairPlain(ScratchArena *arena, int32_t subvector, int32_t length, int32_t signOptionA,
                             int32_t signOptionB, const CandidateList *a, const CandidateList *b, int32_t *indexWords,
                             int32_t subvectorCount, const float *weights, const float *table, int32_t firstRowB,
                             int32_t rowStride, float *y) {
    SearchPeriodicPairOf<false>(arena, subvector, length, signOptionA, signOptionB, a, b, indexWords, subvectorCount,
                               weights, table, firstRowB, rowStride, y);
}

namespace {

// Target less one chosen row's share: x - 1/2 sigma w row, the target the
// other codebook's row then has to match alone (its preselection score is then
// exactly the pair value with the first row fixed).
void RemoveRowShare(int32_t length, const float *target, const float *weights, const float *row, int32_t word,
                    float *out) {
    // With x = 3, w = 1 and a fixed row of 4, the rest is 3 - 2 = 1. A second row of 2 then scores
    // 2 - 1 = 1, and adding the first row's score of 8 gives 9, the pair value with its sign
    // reversed.
    const float share = (word & kIndexSignBit) ? -kPairCrossScale : kPairCrossScale;
    for (int32_t k = 0; k < length; ++k) out[k] = target[k] - share * weights[k] * row[k];
}

// The 16-bit form: the weighted row as the pair search forms it, (w row) >> 14,
// which carries the one half.
void RemoveRowShare16(int32_t length, const int16_t *target, const int16_t *weights, const int16_t *row,
                      int32_t word, int16_t *out) {
    const int32_t sign = (word & kIndexSignBit) ? -1 : 1;
    for (int32_t k = 0; k < length; ++k) {
        // The share is clamped before the subtraction and the result after it. Both clamps are
        // needed, because the difference of two 16-bit values can itself leave the 16-bit range.
        const int32_t share = SaturateToInt16((static_cast<int32_t>(weights[k]) * row[k]) >> kWeightedRowShift);
        out[k] = SaturateToInt16(static_cast<int32_t>(target[k]) - sign * share);
    }
    // The 16-bit preselection may read whole groups of 8, so the output buffer has to hold the
    // padded length and its end has to be zero.
    for (int32_t k = length; k < PaddedLength(length); ++k) out[k] = 0;
}

}  // namespace

namespace {

// The best row of one codebook for a target, in the form the instance uses.
void PickBestRow(ScratchArena *arena, int32_t length, int32_t signOption, const float *target, const float *weights,
                 const float *codebook, const float *energy, int32_t rowStride, const RowColumns &columns,
                 CandidateList *best) {
#if defined(QAR_WIDE_KERNELS)
    // The quick path needs both the column table and the stored row energies. If either is
    // missing, or the subvector is longer than a row, the ordinary preselection runs instead.
    if (columns.codebook && columns.rowEnergies && length <= rowStride) {
        // The energy terms do not depend on the target: those of the
        // preselection stand, and only the correlations are new.
        float sign = 1.0f;
        best->rows[0] = BestRowWide(length, signOption, target, columns.codebook, columns.rowEnergies, &sign);
        best->signs[0] = sign;
        best->count = 1;
        best->sorted = 1;
        return;
    }
#endif
    (void)columns;
    // A list length of 1 turns the preselection into a search for the single best row and its
    // sign.
    PreselectCodebookCandidates(arena, length, signOption, kCodebookRows, 1, target, codebook, energy, rowStride,
                                weights, best);
}

// The alternating re-pick both arithmetic forms share: with one row of the
// pair fixed, the other is picked again over its whole codebook against what
// the fixed one leaves of the target, B first, then A; a pass without a change
// ends it. pickOther(fixedWord, pickB) returns the new index word of the side
// picked.
template <typename PickOther>
int32_t AlternatePairPicks(int32_t passes, int32_t *wordA, int32_t *wordB, PickOther pickOther) {
    // Counts the passes that altered at least one word, so 0 means the pair was already stable and
    // a result equal to passes means the limit ended the loop.
    int32_t changes = 0;
    for (int32_t pass = 0; pass < passes; ++pass) {
        const int32_t newB = pickOther(*wordA, true);
        bool changed = newB != *wordB;
        *wordB = newB;
        // Uses the B word just stored, not the one from before the pass. Picking both sides
        // against the old pair could combine two rows that do not fit each other.
        const int32_t newA = pickOther(*wordB, false);
        changed = changed || newA != *wordA;
        *wordA = newA;
        // With both words unchanged, a further pass would see the same inputs and pick the same
        // rows. The pass limit still matters, since rows of equal score could keep the words
        // changing.
        if (!changed) break;
        ++changes;
    }
    return changes;
}

}  // namespace

// Improves a pair already stored in indexWords by re-picking one side at a time over the whole
// codebook, which can reach rows the short candidate lists left out. The words must be valid on
// entry, because the first pass subtracts the share of the stored A row.
int32_t RefineCodebookPair(ScratchArena *arena, int32_t subvector, int32_t length, int32_t signOptionA,
                           int32_t signOptionB, int32_t passes, const float *target, const float *weights,
                           const float *codebookA, const float *energyA, const float *codebookB,
                           const float *energyB, int32_t rowStride, const RowColumns &columnsA,
                           const RowColumns &columnsB, int32_t *indexWords, int32_t subvectorCount, float *y) {
    float *rest = PushScratchArray<float>(arena, 96);
    CandidateList *best = PushScratchArray<CandidateList>(arena, 1);
    int32_t wordA = indexWords[subvector], wordB = indexWords[subvector + subvectorCount];
    const int32_t changes = AlternatePairPicks(passes, &wordA, &wordB, [&](int32_t fixedWord, bool pickB) {
        // The fixed row comes from the codebook opposite to the one being searched; the codebook,
        // energies, sign option and columns below all follow the side being picked.
        const float *fixedBook = pickB ? codebookA : codebookB;
        RemoveRowShare(length, target, weights, fixedBook + RowOf(fixedWord) * rowStride, fixedWord,
                       rest);
        const int32_t signOption = pickB ? signOptionB : signOptionA;
        PickBestRow(arena, length, signOption, rest, weights, pickB ? codebookB : codebookA, pickB ? energyB : energyA,
                    rowStride, pickB ? columnsB : columnsA, best);
        return IndexWord(best->rows[0], signOption, best->signs[0] < 0.0f);
    });
    // Runs even when nothing changed or passes is 0, so y matches the index words on return in
    // each case.
    StoreChosenPair(subvector, subvectorCount, length, codebookA + RowOf(wordA) * rowStride,
                    codebookB + RowOf(wordB) * rowStride, wordA, wordB, indexWords, y);
    // Scratch arrays are released in the reverse order of their allocation.
    PopScratchArray<CandidateList>(arena, 1);
    PopScratchArray<float>(arena, 96);
    return changes;
}

int32_t RefineCodebookPair16(ScratchArena *arena, int32_t subvector, int32_t length, int32_t signOptionA,
                             int32_t signOptionB, int32_t passes, const int16_t *target, const int16_t *weights,
                             const int16_t *codebookA, const int16_t *energyA, const int16_t *codebookB,
                             const int16_t *energyB, int32_t rowStride, int32_t *indexWords,
                             int32_t subvectorCount, float *y) {
    // RemoveRowShare16 writes up to the padded length, so this buffer must hold the subvector
    // length rounded up to a multiple of 8.
    int16_t *rest = PushScratchArray<int16_t>(arena, 104);
    CandidateList16 *best = PushScratchArray<CandidateList16>(arena, 1);
    int32_t wordA = indexWords[subvector], wordB = indexWords[subvector + subvectorCount];
    const int32_t changes = AlternatePairPicks(passes, &wordA, &wordB, [&](int32_t fixedWord, bool pickB) {
        const int16_t *fixedBook = pickB ? codebookA : codebookB;
        RemoveRowShare16(length, target, weights, fixedBook + RowOf(fixedWord) * rowStride,
                         fixedWord, rest);
        const int32_t signOption = pickB ? signOptionB : signOptionA;
        // The nested preselection takes its own scratch arrays and releases them before it
        // returns, so the two arrays held here stay in place across the passes.
        PreselectCodebookCandidates16(arena, length, signOption, kCodebookRows, 1, rest, pickB ? codebookB : codebookA,
                                      pickB ? energyB : energyA, rowStride, weights, best);
        return IndexWord(best->rows[0], signOption, best->signs[0] < 0);
    });
    // Rebuilds with the 16-bit scale of one half per row, the same routine the 16-bit pair search
    // ends with, so y has the same form with or without refinement.
    StoreChosenPair16(subvector, subvectorCount, length, codebookA + RowOf(wordA) * rowStride,
                      codebookB + RowOf(wordB) * rowStride, wordA, wordB, indexWords, y);
    PopScratchArray<CandidateList16>(arena, 1);
    PopScratchArray<int16_t>(arena, 104);
    return changes;
}
