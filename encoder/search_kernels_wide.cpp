// The 256-bit search kernels (see search_kernels_wide.h). This file alone is
// compiled with AVX2 and without fused multiply-adds. It calls no inline
// function of a shared header and instantiates no shared template: the linker
// could otherwise keep this file's AVX2 copy of such a function for every
// caller, also on processors without AVX2.
#include "encoder/search_kernels_wide.h"

#if defined(QAR_WIDE_KERNELS)

#if !defined(__AVX2__) || defined(__FMA__)
#error "search_kernels_wide.cpp is compiled with -mavx2 and without -mfma"
#endif

#include <immintrin.h>

namespace {

constexpr float kSignThreshold = 0.0f;
constexpr float kPairCrossScale = 0.5f;
constexpr float kFloatPairStart = 1e30f;
constexpr float kInfinity = __builtin_inff();

// A DotFloat from its four partial sums (elements k = m mod 4 in accumulator
// m, the tail in accumulator 0), eight dot products a vector, one a lane.
inline __m256 FinishDots(__m256 s0, __m256 s1, __m256 s2, __m256 s3) {
    return _mm256_add_ps(_mm256_add_ps(s0, s2), _mm256_add_ps(s1, s3));
}

}  // namespace

namespace {

// The dots of x with G groups of eight rows in columns (element k of the
// group's rows at columns + 8 gi + k * kCodebookRows), each as a DotFloat in
// every lane; the groups share each broadcast of x. V > 0 fixes the packed
// part at 4 V elements (the usual lengths), so that its loop unrolls.
template <int V, int G>
inline void GroupDots(int32_t length, const float *x, const float *columns, __m256 *dots) {
    const int32_t whole = V > 0 ? 4 * V : (length & ~3);
    // As in PairValuesWide: x's elements addressed from x, no pointer each.
    __asm__("" : "+r"(x));
    __m256 s[G][4];
    for (int gi = 0; gi < G; ++gi)
        for (int m = 0; m < 4; ++m) s[gi][m] = _mm256_setzero_ps();
    for (int32_t k = 0; k < whole; k += 4)
        for (int m = 0; m < 4; ++m) {
            const __m256 xk = _mm256_broadcast_ss(x + k + m);
            for (int gi = 0; gi < G; ++gi)
                s[gi][m] = _mm256_add_ps(
                    s[gi][m], _mm256_mul_ps(xk, _mm256_loadu_ps(columns + 8 * gi + (k + m) * kCodebookRows)));
        }
    for (int32_t k = whole; k < length; ++k) {
        const __m256 xk = _mm256_broadcast_ss(x + k);
        for (int gi = 0; gi < G; ++gi)
            s[gi][0] = _mm256_add_ps(s[gi][0], _mm256_mul_ps(xk, _mm256_loadu_ps(columns + 8 * gi + k * kCodebookRows)));
    }
    for (int gi = 0; gi < G; ++gi) dots[gi] = FinishDots(s[gi][0], s[gi][1], s[gi][2], s[gi][3]);
}

// Scores and signs of G groups of eight rows from row j: the correlations
// and the energies in two passes, so that each pass keeps all its sums in
// registers while it shares the broadcasts among the groups.
template <int V, int G>
inline void ScoreGroups(int32_t length, int32_t signOption, int32_t j, const float *target,
                        const float *codebookColumns, const float *energyColumns, const float *weights, float *scores,
                        float *signs, float *energies) {
    const __m256 zero = _mm256_setzero_ps(), one = _mm256_set1_ps(1.0f), signBit = _mm256_set1_ps(-0.0f);
    const __m256 threshold = _mm256_set1_ps(kSignThreshold);
    __m256 cs[G], es[G];
    GroupDots<V, G>(length, target, codebookColumns + j, cs);
    GroupDots<V, G>(length, weights, energyColumns + j, es);
    for (int gi = 0; gi < G; ++gi) {
        const int32_t at = j + 8 * gi;
        if (energies) _mm256_storeu_ps(energies + at, es[gi]);
        if (signOption == 1) {
            // |c| as the plain form takes it: negated only below zero (a -0 or
            // a NaN keeps its sign bit).
            const __m256 negative = _mm256_cmp_ps(cs[gi], zero, _CMP_LT_OS);
            const __m256 magnitude = _mm256_xor_ps(cs[gi], _mm256_and_ps(negative, signBit));
            _mm256_storeu_ps(scores + at, _mm256_sub_ps(magnitude, es[gi]));
            const __m256 negate = _mm256_cmp_ps(cs[gi], threshold, _CMP_LE_OS);
            _mm256_storeu_ps(signs + at, _mm256_or_ps(one, _mm256_and_ps(negate, signBit)));
        } else {
            _mm256_storeu_ps(scores + at, _mm256_sub_ps(cs[gi], es[gi]));
            _mm256_storeu_ps(signs + at, one);
        }
    }
}

template <int V>
void ScoreRowsOf(int32_t length, int32_t signOption, int32_t rowCount, const float *target,
                 const float *codebookColumns, const float *energyColumns, const float *weights, float *scores,
                 float *signs, float *energies) {
    int32_t j = 0;
    for (; j + 8 < rowCount; j += 16)
        ScoreGroups<V, 2>(length, signOption, j, target, codebookColumns, energyColumns, weights, scores, signs,
                          energies);
    if (j < rowCount)
        ScoreGroups<V, 1>(length, signOption, j, target, codebookColumns, energyColumns, weights, scores, signs,
                          energies);
}

}  // namespace

void ScoreRowsWide(int32_t length, int32_t signOption, int32_t rowCount, const float *target,
                   const float *codebookColumns, const float *energyColumns, const float *weights, float *scores,
                   float *signs, float *energies) {
    switch (length & ~3) {
        case 8: ScoreRowsOf<2>(length, signOption, rowCount, target, codebookColumns, energyColumns, weights, scores,
                               signs, energies);
            break;
        case 12: ScoreRowsOf<3>(length, signOption, rowCount, target, codebookColumns, energyColumns, weights, scores,
                               signs, energies);
            break;
        case 16: ScoreRowsOf<4>(length, signOption, rowCount, target, codebookColumns, energyColumns, weights, scores,
                               signs, energies);
            break;
        case 20: ScoreRowsOf<5>(length, signOption, rowCount, target, codebookColumns, energyColumns, weights, scores,
                               signs, energies);
            break;
        default: ScoreRowsOf<0>(length, signOption, rowCount, target, codebookColumns, energyColumns, weights, scores,
                               signs, energies);
            break;
    }
}

namespace {

// The correlation part of ScoreRowsOf alone, added in the same order.
template <int V>
void CorrelateRowsOf(int32_t length, int32_t rowCount, const float *target, const float *codebookColumns,
                     float *correlations) {
    const int32_t whole = V > 0 ? 4 * V : (length & ~3);
    const __m256 zero = _mm256_setzero_ps();
    for (int32_t j = 0; j < rowCount; j += 8) {
        const float *r = codebookColumns + j;
        __m256 c[4] = {zero, zero, zero, zero};
        for (int32_t k = 0; k < whole; k += 4)
            for (int m = 0; m < 4; ++m)
                c[m] = _mm256_add_ps(c[m], _mm256_mul_ps(_mm256_broadcast_ss(target + k + m),
                                                         _mm256_loadu_ps(r + (k + m) * kCodebookRows)));
        for (int32_t k = whole; k < length; ++k)
            c[0] = _mm256_add_ps(c[0], _mm256_mul_ps(_mm256_broadcast_ss(target + k),
                                                     _mm256_loadu_ps(r + k * kCodebookRows)));
        _mm256_storeu_ps(correlations + j, FinishDots(c[0], c[1], c[2], c[3]));
    }
}

}  // namespace

void CorrelateRowsWide(int32_t length, int32_t rowCount, const float *target, const float *codebookColumns,
                       float *correlations) {
    switch (length & ~3) {
        case 8: CorrelateRowsOf<2>(length, rowCount, target, codebookColumns, correlations); break;
        case 12: CorrelateRowsOf<3>(length, rowCount, target, codebookColumns, correlations); break;
        case 16: CorrelateRowsOf<4>(length, rowCount, target, codebookColumns, correlations); break;
        case 20: CorrelateRowsOf<5>(length, rowCount, target, codebookColumns, correlations); break;
        default: CorrelateRowsOf<0>(length, rowCount, target, codebookColumns, correlations); break;
    }
}

int32_t BestRowWide(int32_t length, int32_t signOption, const float *target, const float *codebookColumns,
                    const float *rowEnergies, float *sign) {
    alignas(32) float c[kCodebookRows];
    CorrelateRowsWide(length, kCodebookRows, target, codebookColumns, c);
    const __m256 zero = _mm256_setzero_ps(), signBit = _mm256_set1_ps(-0.0f);
    __m256 best = _mm256_set1_ps(-kInfinity);
    __m256i bestGroup = _mm256_set1_epi32(-1);
    for (int32_t g = 0; g < kCodebookRows / 8; ++g) {
        const __m256 cs = _mm256_load_ps(c + 8 * g);
        // |c| as ScoreRowsOf takes it: negated only below zero.
        const __m256 magnitude =
            signOption == 1 ? _mm256_xor_ps(cs, _mm256_and_ps(_mm256_cmp_ps(cs, zero, _CMP_LT_OS), signBit)) : cs;
        const __m256 score = _mm256_sub_ps(magnitude, _mm256_loadu_ps(rowEnergies + 8 * g));
        // Strictly greater: each lane keeps its first best group (a NaN never wins).
        const __m256 greater = _mm256_cmp_ps(score, best, _CMP_GT_OQ);
        best = _mm256_blendv_ps(best, score, greater);
        bestGroup = _mm256_blendv_epi8(bestGroup, _mm256_set1_epi32(g), _mm256_castps_si256(greater));
    }
    alignas(32) float lanes[8];
    alignas(32) int32_t groups[8];
    _mm256_store_ps(lanes, best);
    _mm256_store_si256(reinterpret_cast<__m256i *>(groups), bestGroup);
    // The lowest row among the lanes holding the highest score.
    int32_t row = 0;
    float top = -kInfinity;
    bool any = false;
    for (int32_t m = 0; m < 8; ++m) {
        if (groups[m] < 0) continue;
        const int32_t r = 8 * groups[m] + m;
        if (!any || lanes[m] > top || (lanes[m] == top && r < row)) {
            top = lanes[m];
            row = r;
            any = true;
        }
    }
    *sign = signOption == 1 && c[row] <= kSignThreshold ? -1.0f : 1.0f;
    return row;
}

namespace {

// Values of one A row against `Chunk` groups of eight B rows starting at
// group g0, element by element for all groups at once (v broadcast once per
// element); each group's lane minimum kept with the first group reaching it.
// L > 0 fixes the length (the usual ones), so that the loops unroll.
template <int Chunk, int L>
inline void PairValuesWide(int32_t runLength, const float *v, const float *columns, int32_t groupStride,
                           int32_t g0, const float *signs, const float *scores, float *values, __m256 *low,
                           __m256i *lowGroup) {
    const int32_t length = L > 0 ? L : runLength, whole = length & ~3;
    // Hidden from the optimiser, so that it addresses v's elements from v
    // here rather than keeping (and spilling) a pointer to each of them
    // across the chunks.
    __asm__("" : "+r"(v));
    __m256 s[Chunk][4];
    for (int c = 0; c < Chunk; ++c)
        for (int m = 0; m < 4; ++m) s[c][m] = _mm256_setzero_ps();
    const float *base[Chunk];
    for (int c = 0; c < Chunk; ++c) base[c] = columns + (g0 + c) * groupStride;
    int32_t k = 0;
    for (; k < whole; k += 4)
        for (int m = 0; m < 4; ++m) {
            const __m256 vk = _mm256_broadcast_ss(v + k + m);
            for (int c = 0; c < Chunk; ++c)
                s[c][m] = _mm256_add_ps(s[c][m], _mm256_mul_ps(vk, _mm256_load_ps(base[c] + 8 * (k + m))));
        }
    for (; k < length; ++k) {
        const __m256 vk = _mm256_broadcast_ss(v + k);
        for (int c = 0; c < Chunk; ++c)
            s[c][0] = _mm256_add_ps(s[c][0], _mm256_mul_ps(vk, _mm256_load_ps(base[c] + 8 * k)));
    }
    for (int c = 0; c < Chunk; ++c) {
        const int32_t g = g0 + c;
        const __m256 dots = FinishDots(s[c][0], s[c][1], s[c][2], s[c][3]);
        const __m256 value = _mm256_sub_ps(_mm256_mul_ps(dots, _mm256_load_ps(signs + 8 * g)),
                                           _mm256_load_ps(scores + 8 * g));
        _mm256_store_ps(values + 8 * g, value);
        // min(value, low) keeps low unless value is below it (a NaN never is).
        const __m256 lower = _mm256_cmp_ps(value, *low, _CMP_LT_OS);
        *low = _mm256_min_ps(value, *low);
        *lowGroup = _mm256_blendv_epi8(*lowGroup, _mm256_set1_epi32(g), _mm256_castps_si256(lower));
    }
}

// All-ones in the lanes below `count` (0..8): the masked loads read no further.
inline __m256i LanesBelow(int32_t count) {
    return _mm256_cmpgt_epi32(_mm256_set1_epi32(count), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
}

// Elements k0 .. k0+7 of eight rows (only those below `length` read) stored
// transposed: lane i of columns + 8 (k0 + e) is element k0 + e of row i.
inline void StoreColumns8(const float *const *rows, int32_t k0, int32_t length, float *columns) {
    __m256 r[8];
    if (k0 + 8 <= length) {
        for (int i = 0; i < 8; ++i) r[i] = _mm256_loadu_ps(rows[i] + k0);
    } else {
        const __m256i mask = LanesBelow(length - k0);
        for (int i = 0; i < 8; ++i) r[i] = _mm256_maskload_ps(rows[i] + k0, mask);
    }
    const __m256 t0 = _mm256_unpacklo_ps(r[0], r[1]), t1 = _mm256_unpackhi_ps(r[0], r[1]);
    const __m256 t2 = _mm256_unpacklo_ps(r[2], r[3]), t3 = _mm256_unpackhi_ps(r[2], r[3]);
    const __m256 t4 = _mm256_unpacklo_ps(r[4], r[5]), t5 = _mm256_unpackhi_ps(r[4], r[5]);
    const __m256 t6 = _mm256_unpacklo_ps(r[6], r[7]), t7 = _mm256_unpackhi_ps(r[6], r[7]);
    const __m256 u0 = _mm256_shuffle_ps(t0, t2, 0x44), u1 = _mm256_shuffle_ps(t0, t2, 0xEE);
    const __m256 u2 = _mm256_shuffle_ps(t1, t3, 0x44), u3 = _mm256_shuffle_ps(t1, t3, 0xEE);
    const __m256 u4 = _mm256_shuffle_ps(t4, t6, 0x44), u5 = _mm256_shuffle_ps(t4, t6, 0xEE);
    const __m256 u6 = _mm256_shuffle_ps(t5, t7, 0x44), u7 = _mm256_shuffle_ps(t5, t7, 0xEE);
    float *c = columns + 8 * k0;
    _mm256_store_ps(c, _mm256_permute2f128_ps(u0, u4, 0x20));
    _mm256_store_ps(c + 8, _mm256_permute2f128_ps(u1, u5, 0x20));
    _mm256_store_ps(c + 16, _mm256_permute2f128_ps(u2, u6, 0x20));
    _mm256_store_ps(c + 24, _mm256_permute2f128_ps(u3, u7, 0x20));
    _mm256_store_ps(c + 32, _mm256_permute2f128_ps(u0, u4, 0x31));
    _mm256_store_ps(c + 40, _mm256_permute2f128_ps(u1, u5, 0x31));
    _mm256_store_ps(c + 48, _mm256_permute2f128_ps(u2, u6, 0x31));
    _mm256_store_ps(c + 56, _mm256_permute2f128_ps(u3, u7, 0x31));
}

// Every A row against the B list in columns: the pair the in-order
// comparisons end at.
template <int L>
void ScanRowsA(int32_t runLength, const CandidateList *a, const float *weights, const float *codebookA,
               int32_t rowStride, const float *columns, int32_t groups, const float *signs, const float *scores,
               int32_t *bestAOut, int32_t *bestBOut) {
    const int32_t length = L > 0 ? L : runLength, groupStride = 8 * ((length + 7) & ~7);
    alignas(32) float values[kWideMaxCandidates];
    alignas(32) float v[kWideMaxLength];
    float best = kFloatPairStart;
    int32_t bestA = 0, bestB = 0;
    for (int32_t ia = 0; ia < a->count; ++ia) {
        const float *rowA = codebookA + a->rows[ia] * rowStride;
        // sigma_a and the half of the reconstruction folded into the weighted row.
        const float scaleA = a->signs[ia] * kPairCrossScale;
        const __m256 scale = _mm256_set1_ps(scaleA);
        // (w[k] rowA[k]) scaleA as the plain loop forms it, eight at a time
        // (zero past the subvector).
        for (int32_t k = 0; k < length; k += 8) {
            const __m256i mask = LanesBelow(length - k);
            const __m256 product =
                _mm256_mul_ps(_mm256_maskload_ps(weights + k, mask), _mm256_maskload_ps(rowA + k, mask));
            _mm256_store_ps(v + k, _mm256_mul_ps(product, scale));
        }
        best += a->scores[ia];
        __m256 low = _mm256_set1_ps(kInfinity);
        __m256i lowGroup = _mm256_setzero_si256();
        int32_t g = 0;
        // Three groups share each broadcast of v where the list fills three
        // (17-24 rows, the usual lists); twelve sums stay in registers.
        for (; g + 3 <= groups; g += 3)
            PairValuesWide<3, L>(length, v, columns, groupStride, g, signs, scores, values, &low, &lowGroup);
        for (; g + 2 <= groups; g += 2)
            PairValuesWide<2, L>(length, v, columns, groupStride, g, signs, scores, values, &low, &lowGroup);
        if (g < groups)
            PairValuesWide<1, L>(length, v, columns, groupStride, g, signs, scores, values, &low, &lowGroup);
        __m256 rowLow = _mm256_min_ps(low, _mm256_permute2f128_ps(low, low, 1));
        rowLow = _mm256_min_ps(rowLow, _mm256_shuffle_ps(rowLow, rowLow, 0x4E));
        rowLow = _mm256_min_ps(rowLow, _mm256_shuffle_ps(rowLow, rowLow, 0xB1));
        if (_mm256_cvtss_f32(rowLow) < best) {
            alignas(32) int32_t group[8];
            _mm256_store_si256(reinterpret_cast<__m256i *>(group), lowGroup);
            const int mask = _mm256_movemask_ps(_mm256_cmp_ps(low, rowLow, _CMP_EQ_OQ));
            int32_t first = kCodebookRows;
            for (int32_t m = 0; m < 8; ++m) {
                const int32_t index = 8 * group[m] + m;
                if ((mask >> m) & 1) first = index < first ? index : first;
            }
            best = values[first];
            bestA = ia;
            bestB = first;
        }
        best -= a->scores[ia];
    }
    *bestAOut = bestA;
    *bestBOut = bestB;
}

using ScanRows = void (*)(int32_t, const CandidateList *, const float *, const float *, int32_t, const float *,
                          int32_t, const float *, const float *, int32_t *, int32_t *);
constexpr int32_t kFixedMinLength = 8, kFixedMaxLength = 24;
constexpr ScanRows kFixedScans[kFixedMaxLength - kFixedMinLength + 1] = {
    ScanRowsA<8>,  ScanRowsA<9>,  ScanRowsA<10>, ScanRowsA<11>, ScanRowsA<12>, ScanRowsA<13>,
    ScanRowsA<14>, ScanRowsA<15>, ScanRowsA<16>, ScanRowsA<17>, ScanRowsA<18>, ScanRowsA<19>,
    ScanRowsA<20>, ScanRowsA<21>, ScanRowsA<22>, ScanRowsA<23>, ScanRowsA<24>};

}  // namespace

// The B rows copied once into columns (lane i of a group's column: list entry
// 8 g + i; the
// last group repeats the last entry, whose copies come later and never win).
// Compared in order against the best, the values of one A row end at the
// first smallest of them when that is below the best: so each A row takes a
// packed minimum that keeps, lane by lane, the first group reaching it, and
// one comparison, as the 128-bit form does with four lanes.
void ChoosePairWide(int32_t length, const CandidateList *a, const CandidateList *b, const float *weights,
                    const float *codebookA, const float *codebookB, int32_t rowStride, int32_t *bestAOut,
                    int32_t *bestBOut) {
    const int32_t groups = (b->count + 7) >> 3;
    const int32_t lanes = 8 * groups;
    alignas(32) float columns[kWideMaxLength * kWideMaxCandidates];
    alignas(32) float signs[kWideMaxCandidates], scores[kWideMaxCandidates];
    const float *rows[kWideMaxCandidates];
    for (int32_t i = 0; i < lanes; ++i) {
        const int32_t ib = i < b->count ? i : b->count - 1;
        rows[i] = codebookB + b->rows[ib] * rowStride;
        signs[i] = b->signs[ib];
        scores[i] = b->scores[ib];
    }
    // Group g's columns one after another from columns + g * groupStride.
    const int32_t groupStride = 8 * ((length + 7) & ~7);
    for (int32_t g = 0; g < groups; ++g)
        for (int32_t k0 = 0; k0 < length; k0 += 8) StoreColumns8(rows + 8 * g, k0, length, columns + g * groupStride);
    const ScanRows scan = length >= kFixedMinLength && length <= kFixedMaxLength
                              ? kFixedScans[length - kFixedMinLength]
                              : ScanRowsA<0>;
    scan(length, a, weights, codebookA, rowStride, columns, groups, signs, scores, bestAOut, bestBOut);
}

namespace {

// The ranked list's selection with eight scores a vector; the argument is
// the one of ranked_list.cpp, step for step, with a closer bound for lists
// longer than 12 (any bound at most the keep-th largest score gives the same
// list: it decides only how many rows are ranked).
constexpr int32_t kSelectedMinKeep = 2;
constexpr int32_t kSelectedMaxKeep = 32;
static_assert(kSelectedMaxKeep < kCodebookRows, "the rows ranked out land in the entry past the list");
constexpr int32_t kBoundGroups = 16;
constexpr int32_t kGroupBoundMaxKeep = 12;
constexpr int32_t kKeyPadding = 16;

// Offsets of the set lanes of an 8-bit mask, and their count.
struct LaneOffsets8 {
    uint8_t offsets[256][8];
    int32_t counts[256];
};
constexpr LaneOffsets8 MakeLaneOffsets8() {
    LaneOffsets8 t{};
    for (int32_t m = 0; m < 256; ++m) {
        int32_t n = 0;
        for (int32_t lane = 0; lane < 8; ++lane)
            if (m & (1 << lane)) t.offsets[m][n++] = static_cast<uint8_t>(lane);
        t.counts[m] = n;
    }
    return t;
}
constexpr LaneOffsets8 kLaneOffsets8 = MakeLaneOffsets8();

inline float HorizontalMax(__m256 v) {
    v = _mm256_max_ps(v, _mm256_permute2f128_ps(v, v, 1));
    v = _mm256_max_ps(v, _mm256_shuffle_ps(v, v, 0x4E));
    v = _mm256_max_ps(v, _mm256_shuffle_ps(v, v, 0xB1));
    return _mm256_cvtss_f32(v);
}

inline float HorizontalMin(__m256 v) {
    v = _mm256_min_ps(v, _mm256_permute2f128_ps(v, v, 1));
    v = _mm256_min_ps(v, _mm256_shuffle_ps(v, v, 0x4E));
    v = _mm256_min_ps(v, _mm256_shuffle_ps(v, v, 0xB1));
    return _mm256_cvtss_f32(v);
}

// The keep-th largest of the 16 group maxima (rows j mod 16), a bound at
// most the keep-th largest score; false when a score is a NaN.
bool GroupBoundWide(const float *scores, int32_t keep, float *bound) {
    constexpr int G = kBoundGroups, Q = G / 8;
    __m256 best[Q];
    __m256 ok = _mm256_castsi256_ps(_mm256_set1_epi32(-1));
    for (int q = 0; q < Q; ++q) best[q] = _mm256_loadu_ps(scores + 8 * q);
    for (int32_t v = 0; v < kCodebookRows / 8; ++v) {
        const __m256 s = _mm256_loadu_ps(scores + 8 * v);
        ok = _mm256_and_ps(ok, _mm256_cmp_ps(s, s, _CMP_ORD_Q));
        best[v % Q] = _mm256_max_ps(best[v % Q], s);
    }
    alignas(32) float maxima[G];
    for (int q = 0; q < Q; ++q) _mm256_store_ps(maxima + 8 * q, best[q]);
    __m256i above[Q];
    for (int q = 0; q < Q; ++q) above[q] = _mm256_setzero_si256();
    // Each count a chain the compiler may not regroup (see TopTwoBoundWide).
    for (int h = 0; h < G; ++h) {
        const __m256 m = _mm256_broadcast_ss(maxima + h);
        for (int q = 0; q < Q; ++q) {
            above[q] = _mm256_sub_epi32(above[q], _mm256_castps_si256(_mm256_cmp_ps(m, best[q], _CMP_GT_OS)));
            __asm__("" : "+x"(above[q]));
        }
    }
    const __m256i limit = _mm256_set1_epi32(keep);
    const __m256 highest = _mm256_set1_ps(kInfinity);
    __m256 low = highest;
    for (int q = 0; q < Q; ++q) {
        const __m256 within = _mm256_castsi256_ps(_mm256_cmpgt_epi32(limit, above[q]));
        low = _mm256_min_ps(low, _mm256_blendv_ps(highest, best[q], within));
    }
    *bound = HorizontalMin(low);
    return _mm256_movemask_ps(ok) == 0xFF;
}

// The keep-th largest of the two largest scores of each of 16 groups (rows j
// mod 16): 32 scores of different rows, so again a bound at most the keep-th
// largest score, and closer to it than the largest of 32 groups of two.
bool TopTwoBoundWide(const float *scores, int32_t keep, float *bound) {
    __m256 first[2], second[2];
    __m256 ok = _mm256_castsi256_ps(_mm256_set1_epi32(-1));
    for (int q = 0; q < 2; ++q) {
        first[q] = _mm256_loadu_ps(scores + 8 * q);
        second[q] = _mm256_set1_ps(-kInfinity);
        ok = _mm256_and_ps(ok, _mm256_cmp_ps(first[q], first[q], _CMP_ORD_Q));
    }
    for (int32_t v = 2; v < kCodebookRows / 8; ++v) {
        const __m256 s = _mm256_loadu_ps(scores + 8 * v);
        ok = _mm256_and_ps(ok, _mm256_cmp_ps(s, s, _CMP_ORD_Q));
        second[v % 2] = _mm256_max_ps(second[v % 2], _mm256_min_ps(first[v % 2], s));
        first[v % 2] = _mm256_max_ps(first[v % 2], s);
    }
    const __m256 candidates[4] = {first[0], first[1], second[0], second[1]};
    alignas(32) float values[32];
    for (int q = 0; q < 4; ++q) _mm256_store_ps(values + 8 * q, candidates[q]);
    // Usually the keep-th largest of the 32 is a second largest: a second
    // largest with keep - 1 of the 32 above it has keep rows at or above it,
    // so the largest such is a bound, found with the seconds alone counted.
    {
        // Even and odd h counted apart, each count a chain the compiler may
        // not regroup (regrouped, it keeps all 64 masks and spills them).
        __m256i above2[2], above2Odd[2];
        for (int q = 0; q < 2; ++q) above2[q] = above2Odd[q] = _mm256_setzero_si256();
#pragma GCC unroll 16
        for (int h = 0; h < 32; h += 2) {
            const __m256 m = _mm256_broadcast_ss(values + h), o = _mm256_broadcast_ss(values + h + 1);
            for (int q = 0; q < 2; ++q) {
                above2[q] =
                    _mm256_sub_epi32(above2[q], _mm256_castps_si256(_mm256_cmp_ps(m, second[q], _CMP_GT_OS)));
                above2Odd[q] =
                    _mm256_sub_epi32(above2Odd[q], _mm256_castps_si256(_mm256_cmp_ps(o, second[q], _CMP_GT_OS)));
                __asm__("" : "+x"(above2[q]), "+x"(above2Odd[q]));
            }
        }
        for (int q = 0; q < 2; ++q) above2[q] = _mm256_add_epi32(above2[q], above2Odd[q]);
        const __m256i least = _mm256_set1_epi32(keep - 2);
        const __m256 lowest = _mm256_set1_ps(-kInfinity);
        __m256 high = lowest;
        for (int q = 0; q < 2; ++q) {
            const __m256 qualifies = _mm256_castsi256_ps(_mm256_cmpgt_epi32(above2[q], least));
            high = _mm256_max_ps(high, _mm256_blendv_ps(lowest, second[q], qualifies));
        }
        const int qualified = _mm256_movemask_ps(_mm256_cmp_ps(high, lowest, _CMP_GT_OQ));
        if (qualified) {
            *bound = HorizontalMax(high);
            return _mm256_movemask_ps(ok) == 0xFF;
        }
    }
    // Two sets of counts, even and odd h, so that the loop carries no copies.
    __m256i above[4], aboveOdd[4];
    for (int q = 0; q < 4; ++q) above[q] = aboveOdd[q] = _mm256_setzero_si256();
    for (int h = 0; h < 32; h += 2) {
        const __m256 m = _mm256_broadcast_ss(values + h), n = _mm256_broadcast_ss(values + h + 1);
        for (int q = 0; q < 4; ++q) {
            above[q] = _mm256_sub_epi32(above[q], _mm256_castps_si256(_mm256_cmp_ps(m, candidates[q], _CMP_GT_OS)));
            aboveOdd[q] =
                _mm256_sub_epi32(aboveOdd[q], _mm256_castps_si256(_mm256_cmp_ps(n, candidates[q], _CMP_GT_OS)));
        }
    }
    for (int q = 0; q < 4; ++q) above[q] = _mm256_add_epi32(above[q], aboveOdd[q]);
    const __m256i limit = _mm256_set1_epi32(keep);
    const __m256 highest = _mm256_set1_ps(kInfinity);
    __m256 low = highest;
    for (int q = 0; q < 4; ++q) {
        const __m256 within = _mm256_castsi256_ps(_mm256_cmpgt_epi32(limit, above[q]));
        low = _mm256_min_ps(low, _mm256_blendv_ps(highest, candidates[q], within));
    }
    *bound = HorizontalMin(low);
    return _mm256_movemask_ps(ok) == 0xFF;
}

// The rows scoring at least `bound`, in row order, their scores and their
// signs; returns their count (writes up to 8 entries past it).
int32_t RowsReachingWide(const float *scores, const float *signs, float bound, int32_t *rows, float *reaching,
                         float *reachingSigns) {
    const __m256 b = _mm256_set1_ps(bound);
    int32_t n = 0;
    for (int32_t v = 0; v < kCodebookRows / 8; ++v) {
        const __m256 s = _mm256_loadu_ps(scores + 8 * v);
        const int mask = _mm256_movemask_ps(_mm256_cmp_ps(s, b, _CMP_GE_OS));
        const __m128i packed = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(kLaneOffsets8.offsets[mask]));
        const __m256i offsets = _mm256_cvtepu8_epi32(packed);
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(rows + n), _mm256_add_epi32(offsets, _mm256_set1_epi32(8 * v)));
        _mm256_storeu_ps(reaching + n, _mm256_permutevar8x32_ps(s, offsets));
        _mm256_storeu_ps(reachingSigns + n, _mm256_permutevar8x32_ps(_mm256_loadu_ps(signs + 8 * v), offsets));
        n += kLaneOffsets8.counts[mask];
    }
    return n;
}

// Ranks of keys i0 .. i0 + 8 B - 1 among the first `compared`: each
// broadcast key compared with B blocks at once.
template <int B>
inline void RankBlocks(const float *keys, int32_t compared, int32_t i0, int32_t *ranks) {
    __m256 k[B];
    __m256i above[B];
    for (int b = 0; b < B; ++b) {
        k[b] = _mm256_loadu_ps(keys + i0 + 8 * b);
        above[b] = _mm256_setzero_si256();
    }
#pragma GCC unroll 4
    for (int32_t c = 0; c < compared; ++c) {
        const __m256 key = _mm256_broadcast_ss(keys + c);
        for (int b = 0; b < B; ++b)
            above[b] = _mm256_sub_epi32(above[b], _mm256_castps_si256(_mm256_cmp_ps(key, k[b], _CMP_GT_OS)));
    }
    for (int b = 0; b < B; ++b) _mm256_storeu_si256(reinterpret_cast<__m256i *>(ranks + i0 + 8 * b), above[b]);
}

// ranks[i] = the number of keys above keys[i] among the first n (the padding
// after them is above no key); up to 16 keys as one fixed block.
void RankKeysWide(const float *keys, int32_t n, int32_t *ranks) {
    const int32_t compared = n <= kKeyPadding ? kKeyPadding : n;
    const int32_t ranked = n <= kKeyPadding ? kKeyPadding : ((n + 7) & ~7);
    for (int32_t i0 = 0; i0 < ranked; i0 += 32) {
        switch ((ranked - i0) >> 3) {
            case 1: RankBlocks<1>(keys, compared, i0, ranks); break;
            case 2: RankBlocks<2>(keys, compared, i0, ranks); break;
            case 3: RankBlocks<3>(keys, compared, i0, ranks); break;
            default: RankBlocks<4>(keys, compared, i0, ranks); break;
        }
    }
}

// The places the first n ranks take, a bit each (ranks past 63 take none),
// and in `places` each rank, or `keep` for the ranks past keep - 1; writes
// the entries after them up to a multiple of eight.
uint64_t PlacesTaken(int32_t *ranks, int32_t n, int32_t keep, int32_t *places) {
    for (int32_t i = n; i < n + 8; ++i) ranks[i] = 64;
    const __m256i one = _mm256_set1_epi64x(1);
    const __m256i last = _mm256_set1_epi32(keep);
    __m256i taken = _mm256_setzero_si256();
    for (int32_t i = 0; i < n; i += 8) {
        const __m256i r8 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(ranks + i));
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(places + i), _mm256_min_epi32(r8, last));
        const __m256i low = _mm256_cvtepi32_epi64(_mm256_castsi256_si128(r8));
        const __m256i high = _mm256_cvtepi32_epi64(_mm256_extracti128_si256(r8, 1));
        taken = _mm256_or_si256(taken, _mm256_or_si256(_mm256_sllv_epi64(one, low), _mm256_sllv_epi64(one, high)));
    }
    const __m128i half = _mm_or_si128(_mm256_castsi256_si128(taken), _mm256_extracti128_si256(taken, 1));
    return uint64_t(_mm_cvtsi128_si64(_mm_or_si128(half, _mm_unpackhi_epi64(half, half))));
}

}  // namespace

int32_t SelectRankedWide(const float *scores, const float *signs, int32_t rowCount, int32_t keep, CandidateList *out) {
    if (rowCount != kCodebookRows || keep < kSelectedMinKeep || keep > kSelectedMaxKeep) return 0;
    float bound;
    // Past 12 places the sixteen maxima leave about twice `keep` rows to rank.
    const bool ordered = keep <= kGroupBoundMaxKeep ? GroupBoundWide(scores, keep, &bound)
                                                    : TopTwoBoundWide(scores, keep, &bound);
    if (!ordered) return 0;
    int32_t rows[kCodebookRows + 8];
    float ranked[kCodebookRows + kKeyPadding], rankedSigns[kCodebookRows + 8];
    const int32_t n = RowsReachingWide(scores, signs, bound, rows, ranked, rankedSigns);
    // The padding: keys above none, and defined rows and signs for the
    // entries the eight-row steps below store past the list.
    for (int32_t i = n; i < n + kKeyPadding; ++i) ranked[i] = -kInfinity;
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(rows + n), _mm256_setzero_si256());
    _mm256_storeu_ps(rankedSigns + n, _mm256_setzero_ps());
    int32_t ranks[kCodebookRows + kKeyPadding], places[kCodebookRows + 8];
    RankKeysWide(ranked, n, ranks);
    // The list stands when places 0 .. checked are all taken: equal scores
    // share a rank and leave the next place empty, and places taken one by
    // one hold strictly decreasing scores (a rank counts the scores above),
    // which is the 128-bit form's test of strict decrease.
    const uint64_t taken = PlacesTaken(ranks, n, keep, places);
    const int32_t checked = n > keep ? keep : keep - 1;
    const uint64_t wanted = (uint64_t(2) << checked) - 1;
    if ((taken & wanted) != wanted) return 0;
    // Places 0 .. keep-1 are taken once each: every row ranked below keep
    // goes straight to its place (its score is the one ranked). The others
    // all land in entry `keep`, past the list: a branch per row would be
    // mispredicted about a third of the time. Eight rows a step: the entries
    // past n (rank 64) land there too.
    for (int32_t i0 = 0; i0 < n; i0 += 8)
#pragma GCC unroll 8
        for (int32_t i = i0; i < i0 + 8; ++i) {
            const int32_t place = places[i];
            out->rows[place] = rows[i];
            out->scores[place] = ranked[i];
            out->signs[place] = rankedSigns[i];
        }
    out->count = keep;
    out->sorted = 1;
    return 1;
}

#endif
