#include "encoder/ranked_list.h"

#include <cstdint>
#include <cstring>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#define QAR_RANKED_LIST_SSE2 1
#endif

namespace {

// The sorted insertion itself, row by row (the place found by binary search
// while the list holds a NaN); used for the cases the selection below leaves.
// The loops below touch a few entries: kept plain (no library call, no packed
// form), which is faster for that.
#if defined(__GNUC__) && !defined(__clang__)
#define QAR_PLAIN_LOOPS __attribute__((optimize("no-tree-loop-distribute-patterns", "no-tree-vectorize")))
#else
#define QAR_PLAIN_LOOPS
#endif

template <typename List, typename Score, typename Sign>
QAR_PLAIN_LOOPS void InsertRanked(const Score *scores, const Sign *signs, int32_t rowCount, int32_t keep, List *out) {
    if (keep > kCodebookRows) keep = kCodebookRows;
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
    // Built in local rows and scores; the signs follow the rows at the end.
    Score listed[kCodebookRows];
    int32_t rows[kCodebookRows];
    rows[0] = 0;
    listed[0] = scores[0];
    int32_t count = 1;
    // The list stays sorted (non-increasing) while it holds no NaN, so the
    // place the binary search finds is the number of listed scores above s:
    // counted without branches, as the search's branches are unpredictable.
    bool ordered = !(scores[0] != scores[0]);
    for (int32_t j = 1; j < rowCount; ++j) {
        const Score s = scores[j];
        const int32_t last = count - 1;
        if (s > listed[last]) {
            int32_t lo = 0;
            if (ordered) {
                for (int32_t m = 0; m < last; ++m) lo += listed[m] > s ? 1 : 0;
            } else {
                int32_t hi = last;
                while (lo < hi) {
                    const int32_t mid = (lo + hi) / 2;
                    if (s >= listed[mid]) {
                        hi = mid;
                    } else {
                        lo = mid + 1;
                    }
                }
            }
            const int32_t end = count < keep ? count : keep - 1;
            for (int32_t m = end; m > lo; --m) {
                rows[m] = rows[m - 1];
                listed[m] = listed[m - 1];
            }
            rows[lo] = j;
            listed[lo] = s;
            if (count < keep) ++count;
        } else if (count < keep) {
            if (s != s) ordered = false;
            rows[count] = j;
            listed[count] = s;
            ++count;
        }
    }
    for (int32_t m = 0; m < count; ++m) {
        out->rows[m] = rows[m];
        out->scores[m] = listed[m];
        out->signs[m] = signs[rows[m]];
    }
    out->count = count;
    out->sorted = 1;
}


// The selection below handles the list lengths in use on a full codebook.
constexpr int32_t kSelectedMinKeep = 2;
constexpr int32_t kSelectedMaxKeep = 16;
// Sort keys carry the row in their lowest bits, so that no two are equal.
constexpr uint32_t kRowBitsMask = 63;
constexpr uint32_t kFloatSignBit = 0x80000000u;
constexpr uint32_t kFloatMagnitudeBits = 0x7fffffffu;

// The two score types. For a float the key is the score with its lowest
// mantissa bits replaced by the row: a finite, normal, nonzero score keeps its
// sign and exponent, so keys of different coarse values (the score with those
// bits cleared) order as the coarse values do, and the coarse values order as
// the scores do wherever they differ.
inline uint32_t BitsOf(float s) {
    uint32_t b;
    std::memcpy(&b, &s, sizeof b);
    return b;
}
inline float FloatOf(uint32_t b) {
    float s;
    std::memcpy(&s, &b, sizeof s);
    return s;
}
inline float KeyOf(float s, int32_t row) { return FloatOf((BitsOf(s) & ~kRowBitsMask) | static_cast<uint32_t>(row)); }
inline int32_t KeyOf(int32_t s, int32_t row) {
    return static_cast<int32_t>((static_cast<uint32_t>(s) & ~kRowBitsMask) | static_cast<uint32_t>(row));
}
// The coarse value as a signed integer in the order of the scores.
inline int32_t CoarseOrder(float s) {
    const uint32_t b = BitsOf(s) & ~kRowBitsMask;
    return static_cast<int32_t>((b & kFloatSignBit) ? b ^ kFloatMagnitudeBits : b);
}
inline int32_t CoarseOrder(int32_t s) { return s >> 6; }
// Zero, denormal, infinite and NaN scores are left to the insertion.
inline bool Selectable(float s) {
    const float m = FloatOf(BitsOf(s) & kFloatMagnitudeBits);
    return m >= 1.17549435e-38f && m <= 3.40282347e+38f;
}
inline bool Selectable(int32_t) { return true; }

// The maxima of 16 interleaved groups of rows (j mod 16) are 16 different
// rows, so the keep-th largest of them is reached by at least `keep` rows: a
// bound at most the keep-th largest score. Also tells whether every score is
// selectable.
constexpr int32_t kBoundGroups = 16;

template <typename Score>
bool GroupBound(const Score *scores, int32_t keep, Score *bound) {
    Score best[kBoundGroups];
    bool selectable = true;
    for (int32_t g = 0; g < kBoundGroups; ++g) best[g] = scores[g];
    for (int32_t j = 0; j < kCodebookRows; ++j) {
        const Score s = scores[j];
        selectable &= Selectable(s);
        best[j % kBoundGroups] = s > best[j % kBoundGroups] ? s : best[j % kBoundGroups];
    }
    // The keep-th largest is the smallest maximum with fewer than keep above it.
    Score low = best[0];
    bool found = false;
    for (int32_t g = 0; g < kBoundGroups; ++g) {
        int32_t above = 0;
        for (int32_t h = 0; h < kBoundGroups; ++h) above += best[h] > best[g] ? 1 : 0;
        if (above < keep && (!found || best[g] < low)) {
            low = best[g];
            found = true;
        }
    }
    *bound = low;
    return selectable;
}

#if defined(QAR_RANKED_LIST_SSE2)
template <int Lane>
inline __m128 Broadcast(__m128 v) {
    return _mm_shuffle_ps(v, v, _MM_SHUFFLE(Lane, Lane, Lane, Lane));
}

// Counts, lane by lane, the entries of m0..m3 above every entry of h.
inline void CountAbove(__m128 h, const __m128 *m, __m128i *above) {
    const __m128 b[4] = {Broadcast<0>(h), Broadcast<1>(h), Broadcast<2>(h), Broadcast<3>(h)};
    for (int i = 0; i < 4; ++i)
        for (int v = 0; v < 4; ++v) above[v] = _mm_sub_epi32(above[v], _mm_castps_si128(_mm_cmpgt_ps(b[i], m[v])));
}

inline bool GroupBound(const float *scores, int32_t keep, float *bound) {
    const __m128 magnitude = _mm_castsi128_ps(_mm_set1_epi32(static_cast<int>(kFloatMagnitudeBits)));
    const __m128 smallest = _mm_set1_ps(std::numeric_limits<float>::min());
    const __m128 largest = _mm_set1_ps(std::numeric_limits<float>::max());
    __m128 best[4];
    __m128 ok = _mm_castsi128_ps(_mm_set1_epi32(-1));
    for (int q = 0; q < 4; ++q) best[q] = _mm_loadu_ps(scores + 4 * q);
    for (int32_t v = 0; v < kCodebookRows / 4; ++v) {
        const __m128 s = _mm_loadu_ps(scores + 4 * v);
        const __m128 m = _mm_and_ps(s, magnitude);
        ok = _mm_and_ps(ok, _mm_and_ps(_mm_cmpge_ps(m, smallest), _mm_cmple_ps(m, largest)));
        best[v % 4] = _mm_max_ps(best[v % 4], s);
    }
    __m128i above[4] = {_mm_setzero_si128(), _mm_setzero_si128(), _mm_setzero_si128(), _mm_setzero_si128()};
    for (int q = 0; q < 4; ++q) CountAbove(best[q], best, above);
    const __m128i limit = _mm_set1_epi32(keep);
    const __m128 infinity = _mm_set1_ps(std::numeric_limits<float>::infinity());
    __m128 low = infinity;
    for (int q = 0; q < 4; ++q) {
        const __m128 take = _mm_castsi128_ps(_mm_cmplt_epi32(above[q], limit));
        low = _mm_min_ps(low, _mm_or_ps(_mm_and_ps(take, best[q]), _mm_andnot_ps(take, infinity)));
    }
    low = _mm_min_ps(low, _mm_shuffle_ps(low, low, 0x4E));
    low = _mm_min_ps(low, _mm_shuffle_ps(low, low, 0xB1));
    *bound = _mm_cvtss_f32(low);
    return _mm_movemask_ps(ok) == 0xF;
}
#endif

// ranks[i] = the number of keys above keys[i] for the n keys and possibly some
// of the padding after them (16 entries below every key); returns the number
// of entries ranked.
constexpr int32_t kKeyPadding = 16;

template <typename Key>
int32_t RankKeys(const Key *keys, int32_t n, int32_t *ranks) {
    for (int32_t i = 0; i < n; ++i) {
        int32_t above = 0;
        for (int32_t c = 0; c < n; ++c) above += keys[c] > keys[i] ? 1 : 0;
        ranks[i] = above;
    }
    return n;
}

#if defined(QAR_RANKED_LIST_SSE2)
// Ranks of the four keys in k against `vectors` key vectors.
inline __m128i RankFour(__m128 k, const float *keys, int32_t vectors) {
    const __m128 k0 = Broadcast<0>(k), k1 = Broadcast<1>(k), k2 = Broadcast<2>(k), k3 = Broadcast<3>(k);
    __m128i a0 = _mm_setzero_si128(), a1 = a0, a2 = a0, a3 = a0;
    for (int32_t v = 0; v < vectors; ++v) {
        const __m128 c = _mm_loadu_ps(keys + 4 * v);
        a0 = _mm_sub_epi32(a0, _mm_castps_si128(_mm_cmpgt_ps(c, k0)));
        a1 = _mm_sub_epi32(a1, _mm_castps_si128(_mm_cmpgt_ps(c, k1)));
        a2 = _mm_sub_epi32(a2, _mm_castps_si128(_mm_cmpgt_ps(c, k2)));
        a3 = _mm_sub_epi32(a3, _mm_castps_si128(_mm_cmpgt_ps(c, k3)));
    }
    const __m128i a01 = _mm_add_epi32(_mm_unpacklo_epi32(a0, a1), _mm_unpackhi_epi32(a0, a1));
    const __m128i a23 = _mm_add_epi32(_mm_unpacklo_epi32(a2, a3), _mm_unpackhi_epi32(a2, a3));
    return _mm_add_epi32(_mm_unpacklo_epi64(a01, a23), _mm_unpackhi_epi64(a01, a23));
}

// Four keys at a time against every key vector; up to 16 keys (the usual
// case) as one fixed block with the padding, free of data-dependent loops.
inline int32_t RankKeys(const float *keys, int32_t n, int32_t *ranks) {
    if (n <= kKeyPadding) {
        for (int32_t i = 0; i < kKeyPadding; i += 4)
            _mm_storeu_si128(reinterpret_cast<__m128i *>(ranks + i), RankFour(_mm_loadu_ps(keys + i), keys, 4));
        return kKeyPadding;
    }
    const int32_t vectors = (n + 3) >> 2;
    for (int32_t i = 0; i < n; i += 4)
        _mm_storeu_si128(reinterpret_cast<__m128i *>(ranks + i), RankFour(_mm_loadu_ps(keys + i), keys, vectors));
    return n;
}
#endif

// The rows scoring at least `bound`, in row order; returns their count.
template <typename Score>
int32_t RowsReaching(const Score *scores, Score bound, int32_t *rows) {
    int32_t n = 0;
    for (int32_t j = 0; j < kCodebookRows; ++j) {
        rows[n] = j;
        n += scores[j] >= bound ? 1 : 0;
    }
    return n;
}

#if defined(QAR_RANKED_LIST_SSE2)
// Four rows at a time: the offsets of the set lanes of a 4-bit mask, stored
// whole (the entries past the count are overwritten or unused).
struct LaneOffsets {
    int32_t offsets[16][4];
    int32_t counts[16];
};
constexpr LaneOffsets MakeLaneOffsets() {
    LaneOffsets t{};
    for (int32_t m = 0; m < 16; ++m) {
        int32_t n = 0;
        for (int32_t lane = 0; lane < 4; ++lane)
            if (m & (1 << lane)) t.offsets[m][n++] = lane;
        t.counts[m] = n;
    }
    return t;
}
constexpr LaneOffsets kLaneOffsets = MakeLaneOffsets();

inline int32_t RowsReaching(const float *scores, float bound, int32_t *rows) {
    const __m128 b = _mm_set1_ps(bound);
    int32_t n = 0;
    for (int32_t v = 0; v < kCodebookRows / 4; ++v) {
        const int mask = _mm_movemask_ps(_mm_cmpge_ps(_mm_loadu_ps(scores + 4 * v), b));
        const __m128i offsets = _mm_loadu_si128(reinterpret_cast<const __m128i *>(kLaneOffsets.offsets[mask]));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(rows + n), _mm_add_epi32(offsets, _mm_set1_epi32(4 * v)));
        n += kLaneOffsets.counts[mask];
    }
    return n;
}
#endif

inline float PaddingKey(float) { return -std::numeric_limits<float>::infinity(); }
inline int32_t PaddingKey(int32_t) { return INT32_MIN; }

// The same list as the insertion when its scores are distinct where it
// matters, without the insertion's unpredictable branches. The insertion keeps
// rows whose scores are the `keep` largest, in score order; when those scores
// are all different and the last of them is above every other score, that is
// the whole of it, and the order of equal scores never comes in. Otherwise
// (and for scores the keys cannot carry) the caller inserts.
// The minimum of the maxima of `keep` groups of rows is at most the keep-th
// largest score (that many rows reach it), so only rows at or above it are
// ranked, by keys that differ for every row; the coarse values of consecutive
// keys must then decrease strictly, which makes the scores decrease strictly
// too, and puts every row not listed below the last listed one.
template <typename List, typename Score, typename Sign>
bool SelectRanked(const Score *scores, const Sign *signs, int32_t rowCount, int32_t keep, List *out) {
    if (rowCount != kCodebookRows || keep < kSelectedMinKeep || keep > kSelectedMaxKeep) return false;
    Score bound;
    if (!GroupBound(scores, keep, &bound)) return false;
    int32_t rows[kCodebookRows + 4];
    const int32_t n = RowsReaching(scores, bound, rows);
    Score keys[kCodebookRows + kKeyPadding];
    int32_t coarse[kCodebookRows];
    for (int32_t i = 0; i < n; ++i) {
        keys[i] = KeyOf(scores[rows[i]], rows[i]);
        coarse[i] = CoarseOrder(scores[rows[i]]);
    }
    for (int32_t i = n; i < n + kKeyPadding; ++i) keys[i] = PaddingKey(Score());
    int32_t ranks[kCodebookRows + kKeyPadding];
    const int32_t ranked = RankKeys(keys, n, ranks);
    // Ranks past keep land in the spare entry; padding ranks n or more, so it
    // never takes a place that is read.
    int32_t place[kSelectedMaxKeep + 2];
    for (int32_t i = 0; i < ranked; ++i) {
        const int32_t rank = ranks[i];
        const int32_t past = (keep - rank) >> 31;  // -1 past keep, else 0
        place[rank + (past & (keep + 1 - rank))] = i;
    }
    const int32_t checked = n > keep ? keep : keep - 1;
    bool strict = true;
    for (int32_t m = 0; m < checked; ++m) strict &= coarse[place[m]] > coarse[place[m + 1]];
    if (!strict) return false;
    for (int32_t m = 0; m < keep; ++m) {
        const int32_t r = rows[place[m]];
        out->rows[m] = r;
        out->scores[m] = scores[r];
        out->signs[m] = signs[r];
    }
    out->count = keep;
    out->sorted = 1;
    return true;
}

}  // namespace

void RankCandidates(const float *scores, const float *signs, int32_t rowCount, int32_t keep, CandidateList *out) {
    if (!SelectRanked(scores, signs, rowCount, keep, out)) InsertRanked(scores, signs, rowCount, keep, out);
}

void RankCandidates16(const int32_t *scores, const int32_t *signs, int32_t rowCount, int32_t keep,
                      CandidateList16 *out) {
    if (!SelectRanked(scores, signs, rowCount, keep, out)) InsertRanked(scores, signs, rowCount, keep, out);
}
