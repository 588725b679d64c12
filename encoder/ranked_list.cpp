#include "encoder/ranked_list.h"

#include <cstdint>
#include <limits>

#include "encoder/search_kernels_wide.h"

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
        ListEveryRow(scores, signs, rowCount, out);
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
constexpr int32_t kSelectedMaxKeep = 32;
// NaN scores are left to the insertion.
inline bool Ordered(float s) { return s == s; }
inline bool Ordered(int32_t) { return true; }

// The maxima of G interleaved groups of rows (j mod G) are G different rows,
// so for keep <= G the keep-th largest of them is reached by at least `keep`
// rows: a bound at most the keep-th largest score. Also tells whether no
// score is a NaN. 16 groups up to 16 places, 32 beyond.
constexpr int32_t kBoundGroups = 16;
constexpr int32_t kWideBoundGroups = 32;
inline int32_t BoundGroupsFor(int32_t keep) { return keep <= kBoundGroups ? kBoundGroups : kWideBoundGroups; }

inline float Highest(float) { return std::numeric_limits<float>::infinity(); }
inline int32_t Highest(int32_t) { return INT32_MAX; }

template <typename Score>
bool GroupBound(const Score *scores, int32_t keep, Score *bound) {
    const int32_t groups = BoundGroupsFor(keep);
    Score best[kWideBoundGroups];
    bool ordered = true;
    for (int32_t g = 0; g < groups; ++g) best[g] = scores[g];
    for (int32_t base = 0; base < kCodebookRows; base += groups)
        for (int32_t g = 0; g < groups; ++g) {
            const Score s = scores[base + g];
            ordered &= Ordered(s);
            best[g] = s > best[g] ? s : best[g];
        }
    // The keep-th largest is the smallest maximum with fewer than keep above it.
    Score low = Highest(Score());
    for (int32_t g = 0; g < groups; ++g) {
        int32_t above = 0;
        for (int32_t h = 0; h < groups; ++h) above += best[h] > best[g] ? 1 : 0;
        const Score candidate = above < keep ? best[g] : Highest(Score());
        low = candidate < low ? candidate : low;
    }
    *bound = low;
    return ordered;
}

// ranks[i] = the number of scores above scores[i] among the n scores, for them
// and possibly some of the padding after them (16 entries no score is below);
// returns the number of entries ranked.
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
// The packed forms, on four scores at a time of either type; comparisons give
// all-ones lanes.
struct FloatLanes {
    using Vector = __m128;
    static Vector Load(const float *p) { return _mm_loadu_ps(p); }
    static Vector Fill(float s) { return _mm_set1_ps(s); }
    static __m128i Above(Vector a, Vector b) { return _mm_castps_si128(_mm_cmpgt_ps(a, b)); }
    static __m128i AtLeast(Vector a, Vector b) { return _mm_castps_si128(_mm_cmpge_ps(a, b)); }
    static Vector Max(Vector a, Vector b) { return _mm_max_ps(a, b); }
    static Vector Min(Vector a, Vector b) { return _mm_min_ps(a, b); }
    static float First(Vector a) { return _mm_cvtss_f32(a); }
    template <int Lane>
    static Vector Broadcast(Vector v) {
        return _mm_shuffle_ps(v, v, _MM_SHUFFLE(Lane, Lane, Lane, Lane));
    }
    static Vector Choose(__m128i mask, Vector yes, Vector no) {
        const __m128 m = _mm_castsi128_ps(mask);
        return _mm_or_ps(_mm_and_ps(m, yes), _mm_andnot_ps(m, no));
    }
    static Vector Swap64(Vector v) { return _mm_shuffle_ps(v, v, 0x4E); }
    static Vector Swap32(Vector v) { return _mm_shuffle_ps(v, v, 0xB1); }
    // All-ones where the score is not a NaN.
    static __m128i Ordered(Vector s) { return _mm_castps_si128(_mm_cmpord_ps(s, s)); }
};

struct IntegerLanes {
    using Vector = __m128i;
    static Vector Load(const int32_t *p) { return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p)); }
    static Vector Fill(int32_t s) { return _mm_set1_epi32(s); }
    static __m128i Above(Vector a, Vector b) { return _mm_cmpgt_epi32(a, b); }
    static __m128i AtLeast(Vector a, Vector b) { return _mm_xor_si128(_mm_cmpgt_epi32(b, a), _mm_set1_epi32(-1)); }
    static Vector Choose(__m128i mask, Vector yes, Vector no) {
        return _mm_or_si128(_mm_and_si128(mask, yes), _mm_andnot_si128(mask, no));
    }
    static Vector Max(Vector a, Vector b) { return Choose(_mm_cmpgt_epi32(a, b), a, b); }
    static Vector Min(Vector a, Vector b) { return Choose(_mm_cmpgt_epi32(a, b), b, a); }
    static int32_t First(Vector a) { return _mm_cvtsi128_si32(a); }
    template <int Lane>
    static Vector Broadcast(Vector v) {
        return _mm_shuffle_epi32(v, _MM_SHUFFLE(Lane, Lane, Lane, Lane));
    }
    static Vector Swap64(Vector v) { return _mm_shuffle_epi32(v, 0x4E); }
    static Vector Swap32(Vector v) { return _mm_shuffle_epi32(v, 0xB1); }
    static __m128i Ordered(Vector) { return _mm_set1_epi32(-1); }
};

template <typename Score>
struct LanesOf;
template <>
struct LanesOf<float> {
    using Type = FloatLanes;
};
template <>
struct LanesOf<int32_t> {
    using Type = IntegerLanes;
};

inline int MaskOf(__m128i m) { return _mm_movemask_ps(_mm_castsi128_ps(m)); }

// Counts, lane by lane, the entries of h above each entry of m[0..Q-1].
template <typename L, int Q>
void CountAbove(typename L::Vector h, const typename L::Vector *m, __m128i *above) {
    const typename L::Vector b[4] = {L::template Broadcast<0>(h), L::template Broadcast<1>(h),
                                     L::template Broadcast<2>(h), L::template Broadcast<3>(h)};
    for (int i = 0; i < 4; ++i)
        for (int v = 0; v < Q; ++v) above[v] = _mm_sub_epi32(above[v], L::Above(b[i], m[v]));
}

template <int G, typename Score, typename L = typename LanesOf<Score>::Type>
bool GroupBoundPacked(const Score *scores, int32_t keep, Score *bound) {
    using V = typename L::Vector;
    constexpr int Q = G / 4;
    V best[Q];
    __m128i ok = _mm_set1_epi32(-1);
    for (int q = 0; q < Q; ++q) best[q] = L::Load(scores + 4 * q);
    for (int32_t v = 0; v < kCodebookRows / 4; ++v) {
        const V s = L::Load(scores + 4 * v);
        ok = _mm_and_si128(ok, L::Ordered(s));
        best[v % Q] = L::Max(best[v % Q], s);
    }
    __m128i above[Q];
    for (int q = 0; q < Q; ++q) above[q] = _mm_setzero_si128();
    for (int q = 0; q < Q; ++q) CountAbove<L, Q>(best[q], best, above);
    const __m128i limit = _mm_set1_epi32(keep);
    const V highest = L::Fill(Highest(Score()));
    V low = highest;
    for (int q = 0; q < Q; ++q) low = L::Min(low, L::Choose(_mm_cmplt_epi32(above[q], limit), best[q], highest));
    low = L::Min(low, L::Swap64(low));
    low = L::Min(low, L::Swap32(low));
    *bound = L::First(low);
    return MaskOf(ok) == 0xF;
}

template <typename Score>
bool GroupBoundOfList(const Score *scores, int32_t keep, Score *bound) {
    return keep <= kBoundGroups ? GroupBoundPacked<kBoundGroups>(scores, keep, bound)
                                : GroupBoundPacked<kWideBoundGroups>(scores, keep, bound);
}

inline bool GroupBound(const float *scores, int32_t keep, float *bound) {
    return GroupBoundOfList(scores, keep, bound);
}
inline bool GroupBound(const int32_t *scores, int32_t keep, int32_t *bound) {
    return GroupBoundOfList(scores, keep, bound);
}

// Ranks of the four keys in k against `vectors` key vectors.
template <typename Key, typename L = typename LanesOf<Key>::Type>
__m128i RankFour(typename L::Vector k, const Key *keys, int32_t vectors) {
    using V = typename L::Vector;
    const V k0 = L::template Broadcast<0>(k), k1 = L::template Broadcast<1>(k);
    const V k2 = L::template Broadcast<2>(k), k3 = L::template Broadcast<3>(k);
    __m128i a0 = _mm_setzero_si128(), a1 = a0, a2 = a0, a3 = a0;
    for (int32_t v = 0; v < vectors; ++v) {
        const V c = L::Load(keys + 4 * v);
        a0 = _mm_sub_epi32(a0, L::Above(c, k0));
        a1 = _mm_sub_epi32(a1, L::Above(c, k1));
        a2 = _mm_sub_epi32(a2, L::Above(c, k2));
        a3 = _mm_sub_epi32(a3, L::Above(c, k3));
    }
    const __m128i a01 = _mm_add_epi32(_mm_unpacklo_epi32(a0, a1), _mm_unpackhi_epi32(a0, a1));
    const __m128i a23 = _mm_add_epi32(_mm_unpacklo_epi32(a2, a3), _mm_unpackhi_epi32(a2, a3));
    return _mm_add_epi32(_mm_unpacklo_epi64(a01, a23), _mm_unpackhi_epi64(a01, a23));
}

// Four keys at a time against every key vector; up to 16 keys (the usual
// case) as one fixed block with the padding, free of data-dependent loops.
template <typename Key, typename L = typename LanesOf<Key>::Type>
int32_t RankKeysPacked(const Key *keys, int32_t n, int32_t *ranks) {
    const int32_t vectors = n <= kKeyPadding ? 4 : (n + 3) >> 2;
    const int32_t ranked = n <= kKeyPadding ? kKeyPadding : n;
    for (int32_t i = 0; i < ranked; i += 4)
        _mm_storeu_si128(reinterpret_cast<__m128i *>(ranks + i), RankFour<Key>(L::Load(keys + i), keys, vectors));
    return ranked;
}

inline int32_t RankKeys(const float *keys, int32_t n, int32_t *ranks) { return RankKeysPacked(keys, n, ranks); }
inline int32_t RankKeys(const int32_t *keys, int32_t n, int32_t *ranks) { return RankKeysPacked(keys, n, ranks); }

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

template <typename Score, typename L = typename LanesOf<Score>::Type>
int32_t RowsReachingPacked(const Score *scores, Score bound, int32_t *rows) {
    const typename L::Vector b = L::Fill(bound);
    int32_t n = 0;
    for (int32_t v = 0; v < kCodebookRows / 4; ++v) {
        const int mask = MaskOf(L::AtLeast(L::Load(scores + 4 * v), b));
        const __m128i offsets = _mm_loadu_si128(reinterpret_cast<const __m128i *>(kLaneOffsets.offsets[mask]));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(rows + n), _mm_add_epi32(offsets, _mm_set1_epi32(4 * v)));
        n += kLaneOffsets.counts[mask];
    }
    return n;
}

inline int32_t RowsReaching(const float *scores, float bound, int32_t *rows) {
    return RowsReachingPacked(scores, bound, rows);
}
inline int32_t RowsReaching(const int32_t *scores, int32_t bound, int32_t *rows) {
    return RowsReachingPacked(scores, bound, rows);
}
#endif

inline float Lowest(float) { return -std::numeric_limits<float>::infinity(); }
inline int32_t Lowest(int32_t) { return INT32_MIN; }

// The same list as the insertion when its scores are distinct where it
// matters, without the insertion's unpredictable branches. The insertion keeps
// rows whose scores are the `keep` largest, in score order; when those scores
// are all different and the last of them is above every other score, that is
// the whole of it, and the order of equal scores never comes in. Otherwise
// (and with a NaN) the caller inserts.
// Only rows at or above the group bound are ranked, each by the number of
// scores above its own. Equal scores share a rank and leave the next one
// empty, so the list stands when every place up to keep (or keep - 1 when no
// row is left out) is taken, by strictly decreasing scores.
template <typename List, typename Score, typename Sign>
bool SelectRanked(const Score *scores, const Sign *signs, int32_t rowCount, int32_t keep, List *out) {
    if (rowCount != kCodebookRows || keep < kSelectedMinKeep || keep > kSelectedMaxKeep) return false;
    Score bound;
    if (!GroupBound(scores, keep, &bound)) return false;
    int32_t rows[kCodebookRows + 4];
    const int32_t n = RowsReaching(scores, bound, rows);
    Score ranked[kCodebookRows + kKeyPadding];
    for (int32_t i = 0; i < n; ++i) ranked[i] = scores[rows[i]];
    for (int32_t i = n; i < n + kKeyPadding; ++i) ranked[i] = Lowest(Score());
    int32_t ranks[kCodebookRows + kKeyPadding];
    RankKeys(ranked, n, ranks);
    // An empty place holds n (a padding entry); ranks past keep land in the
    // spare entry.
    int32_t place[kSelectedMaxKeep + 2];
    for (int32_t m = 0; m < keep + 2; ++m) place[m] = n;
    for (int32_t i = 0; i < n; ++i) {
        const int32_t rank = ranks[i];
        const int32_t past = (keep - rank) >> 31;  // -1 past keep, else 0
        place[rank + (past & (keep + 1 - rank))] = i;
    }
    // An empty place before the last checked one reads the padding, which is
    // above no score, so the strict decrease fails there.
    const int32_t checked = n > keep ? keep : keep - 1;
    bool strict = place[checked] < n;
    for (int32_t m = 0; m < checked; ++m) strict &= ranked[place[m]] > ranked[place[m + 1]];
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

#if defined(QAR_WIDE_KERNELS)
void RankCandidatesWide(const float *scores, const float *signs, int32_t rowCount, int32_t keep, CandidateList *out) {
    if (!SelectRankedWide(scores, signs, rowCount, keep, out)) InsertRanked(scores, signs, rowCount, keep, out);
}
#endif

int32_t SelectDistinctCandidates(const float *scores, const float *signs, int32_t rowCount, int32_t keep,
                                 CandidateList *out) {
    return SelectRanked(scores, signs, rowCount, keep, out) ? 1 : 0;
}

void RankCandidates16(const int32_t *scores, const int32_t *signs, int32_t rowCount, int32_t keep,
                      CandidateList16 *out) {
    if (!SelectRanked(scores, signs, rowCount, keep, out)) InsertRanked(scores, signs, rowCount, keep, out);
}
