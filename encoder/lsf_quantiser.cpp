// Switched-prediction, two-stage split vector quantiser of line spectral
// frequencies. The reconstruction from its indices, which the decoder runs as
// well, is dsp/lsf_reconstruction.
#include <cstdint>
#include <cstring>

#if defined(__SSE2__) && defined(__x86_64__)
#include <emmintrin.h>
#define QAR_LSF_SSE2 1
#endif

#include "dsp/companding.h"
#include "encoder/encoder_state.h"
#include "encoder/lsf_quantiser.h"
#include "encoder/training_tap.h"
#include "dsp/lsf_reconstruction.h"
#include "tables/codec_constants.h"

namespace {

constexpr int32_t kRowFloats = kLsfRowFloats;
constexpr int32_t kPreselected = 4;          // first-stage rows searched in full per set

// --- Weights ----------------------------------------------------------------------
// e_k is the gap between a frequency's two neighbours less one radian (the band
// edges 0 and pi act as neighbours of the first and last); a frequency whose
// neighbours are closer than that weighs 1 + 10 e_k^2, up to 11 for a tight
// cluster, the spectral peaks that the envelope must place well.
constexpr float kWeightOffset = 1.0f;        // kappa_1
constexpr float kWeightThreshold = 0.0f;     // kappa_t: wider gaps weigh 1
constexpr float kWeightSlope = 10.0f;        // kappa_w
constexpr float kFirstNeighbourScale = 1.0f; // kappa_c
constexpr float kFirstNeighbourSpan = 0.0f;  // kappa_b: the first frequency's lower neighbour is 0
constexpr float kFirstOffset = 1.0f;         // kappa_d = kappa_1
constexpr float kLastNeighbourScale = 3.14159265f;  // kappa_e: the last frequency's upper neighbour is pi
constexpr float kLastNeighbourSpan = 0.0f;   // kappa_a
// The two frequencies beside a split boundary weigh as much as the others: the
// spacing passes of the reconstruction already mend the boundary, and extra
// weight there measured worse (mean NMR 1.995 dB at 1, 1.998 at 1.2, 2.005 at 1.5).
constexpr float kBoundaryWeight = 1.0f;      // kappa_s

// --- Search -----------------------------------------------------------------------
constexpr float kCrossTermFactor = -2.0f;    // kappa_x: |t - K|^2 less |t|^2
// Scores in millionths of a weighted square radian: far finer than any codebook
// step, yet equal scores tie and keep the earlier candidate.
constexpr float kScoreScale = 1e6f;          // kappa_q
constexpr float kScoreCap = 1e9f;            // kappa_cap: keeps the integer conversion in range
constexpr float kCandidateGapSecond = 0.000095f;
constexpr float kNoScore = 1e38f;

#if QAR_LSF_SSE2
// Four codebook rows at once, one a lane, each lane adding its terms in the
// scalar order. First stage: -2 t.K + K.K of rows i .. i + 3 (p a multiple of 4).
inline void FirstStageScores4(const float *codebook, int32_t i, const float *t, int32_t p, float *score) {
    __m128 cross = _mm_setzero_ps(), energy = _mm_setzero_ps();
    for (int32_t j = 0; j < p; j += 4) {
        __m128 k0 = _mm_loadu_ps(LsfRow(codebook, i) + j), k1 = _mm_loadu_ps(LsfRow(codebook, i + 1) + j);
        __m128 k2 = _mm_loadu_ps(LsfRow(codebook, i + 2) + j), k3 = _mm_loadu_ps(LsfRow(codebook, i + 3) + j);
        _MM_TRANSPOSE4_PS(k0, k1, k2, k3);  // kq: element j + q of the four rows
        const __m128 k[4] = {k0, k1, k2, k3};
        for (int32_t q = 0; q < 4; ++q) {
            cross = _mm_add_ps(cross, _mm_mul_ps(_mm_set1_ps(t[j + q]), k[q]));
            energy = _mm_add_ps(energy, _mm_mul_ps(k[q], k[q]));
        }
    }
    _mm_storeu_ps(score + i, _mm_add_ps(_mm_mul_ps(_mm_set1_ps(kCrossTermFactor), cross), energy));
}

// Second stage: the weighted distance over [from, to) of t from first + second
// rows r .. r + 3, as WeightedLsfDistance forms it for each.
inline void SplitDistances4(const float *codebook, int32_t r, const float *first, const float *t, const float *w,
                            int32_t from, int32_t to, float *distance) {
    const float *s0 = LsfRow(codebook, r), *s1 = LsfRow(codebook, r + 1), *s2 = LsfRow(codebook, r + 2), *s3 = LsfRow(codebook, r + 3);
    __m128 sum = _mm_setzero_ps();
    for (int32_t j = from; j < to; ++j) {
        const __m128 y = _mm_add_ps(_mm_setr_ps(s0[j], s1[j], s2[j], s3[j]), _mm_set1_ps(first[j]));
        const __m128 d = _mm_sub_ps(_mm_set1_ps(t[j]), y);
        sum = _mm_add_ps(sum, _mm_mul_ps(_mm_mul_ps(d, d), _mm_set1_ps(w[j + 1])));
    }
    _mm_storeu_ps(distance, sum);
}
#endif

}  // namespace

void ComputeLsfWeights(const float *l, float *w, int32_t p) {
    float *e = w;  // each weight is computed from its own e_k only
    e[1] = l[2] + kFirstNeighbourScale * kFirstNeighbourSpan / static_cast<float>(p) - kFirstOffset;
    for (int32_t k = 2; k < p; ++k) e[k] = l[k + 1] - l[k - 1] - kWeightOffset;
    e[p] = kLastNeighbourScale * (kLastNeighbourSpan / static_cast<float>(p) + kWeightOffset) - l[p - 1] - kFirstOffset;
    for (int32_t k = 1; k <= p; ++k) w[k] = e[k] > kWeightThreshold ? 1.0f : kWeightOffset + kWeightSlope * e[k] * e[k];
}

float WeightedLsfDistance(int32_t n, const float *x, const float *y, const float *w) {
    float sum = 0.0f;
    for (int32_t j = 0; j < n; ++j) {
        const float d = x[j] - y[j];
        sum += d * d * w[j + 1];
    }
    return sum;
}

namespace {

// Vector false leaves out the four-rows-a-vector paths: the plain search.
template <bool Vector>
void SearchCodebooks(ScratchArena *arena, const float *l, const float *targets, const float *w, float *q,
                     const float *codebook, const float *normalisers, const float *predicted, float *memoryOut,
                     int32_t *record, const VariantConfig *c) {
    const int32_t p = c->lsfOrder, N1 = c->lsfFirstStageSize, N2 = c->lsfSecondStageSize;
    const int32_t a = c->lsfSplitCount;
    const int32_t candidates = N1 < kPreselected ? N1 : kPreselected;
    float *score = PushScratchArray<float>(arena, 64);
    float *y = PushScratchArray<float>(arena, kRowFloats + 1);
    float *trial = PushScratchArray<float>(arena, kRowFloats + 1);
    int32_t *rows = PushScratchArray<int32_t>(arena, 4);

    const int32_t sets = c->lsfSetCount < 2 ? c->lsfSetCount : 2;  // the workspace holds two sets
    float best = kNoScore;
    int32_t bestSet = 0, bestFirst = 0, bestRows[4] = {0, 0, 0, 0};
    for (int32_t s = 0; s < sets; ++s) {
        const float *t = targets + kRowFloats * s;
        int32_t i = 0;
#if QAR_LSF_SSE2
        if (Vector && p % 4 == 0)
            for (; i + 4 <= N1; i += 4) FirstStageScores4(codebook, i, t, p, score);
#endif
        for (; i < N1; ++i) {
            const float *K = LsfRow(codebook, i);
            float cross = 0.0f, energy = 0.0f;
            for (int32_t j = 0; j < p; ++j) {
                cross += t[j] * K[j];
                energy += K[j] * K[j];
            }
            score[i] = kCrossTermFactor * cross + energy;
        }
        for (int32_t n = 0; n < candidates; ++n) {
            int32_t first = 0;
            for (int32_t i = 1; i < N1; ++i)
                if (score[i] < score[first]) first = i;
            score[first] = kNoScore;

            const float *K1 = LsfRow(codebook, first);
            for (int32_t k = 0; k < a; ++k) {
                const int32_t from = c->lsfSplitBounds[k], to = c->lsfSplitBounds[k + 1];
                float splitBest = kNoScore;
                rows[k] = 0;
                int32_t i = 0;
#if QAR_LSF_SSE2
                for (; Vector && i + 4 <= N2; i += 4) {
                    float d[4];
                    SplitDistances4(codebook, N1 + i, K1, t, w, from, to, d);
                    for (int32_t l = 0; l < 4; ++l) {
                        if (d[l] < splitBest) {
                            splitBest = d[l];
                            rows[k] = i + l;
                        }
                    }
                }
#endif
                for (; i < N2; ++i) {
                    const float *K2 = LsfRow(codebook, N1 + i);
                    for (int32_t j = from; j < to; ++j) y[j] = K2[j] + K1[j];
                    const float d = WeightedLsfDistance(to - from, t + from, y + from, w + from);
                    if (d < splitBest) {
                        splitBest = d;
                        rows[k] = i;
                    }
                }
                const float *K2 = LsfRow(codebook, N1 + rows[k]);
                for (int32_t j = from; j < to; ++j) y[j] = K2[j] + K1[j];
            }
            ApplyLsfEdgeRule(&y[0], &y[p - 1]);
            SpaceLsfValues(y, p, kLsfCodebookGap);
            FinishLsfReconstruction(y, normalisers + kRowFloats * s, predicted + kRowFloats * s, p, kLsfCodebookGap,
                                 kCandidateGapSecond, trial);
            const float D = WeightedLsfDistance(p, l + 1, trial + 1, w);
            float value = D;
            if (!c->lowRateMono) {
                const float scaled = D * kScoreScale;
                value = scaled < kScoreCap ? static_cast<float>(static_cast<int32_t>(scaled)) : kScoreCap;
            }
            if (value < best) {
                best = value;
                bestSet = s;
                bestFirst = first;
                for (int32_t k = 0; k < a; ++k) bestRows[k] = rows[k];
            }
        }
    }
    record[0] = bestSet;
    record[1] = bestFirst;
    for (int32_t k = 0; k < a; ++k) record[2 + k] = bestRows[k];
    ReconstructQuantisedLsf(codebook, c, record, normalisers + kRowFloats * bestSet, predicted + kRowFloats * bestSet,
                            memoryOut, q);

    PopScratchArray<int32_t>(arena, 4);
    PopScratchArray<float>(arena, kRowFloats + 1);
    PopScratchArray<float>(arena, kRowFloats + 1);
    PopScratchArray<float>(arena, 64);
}

}  // namespace

void SearchLsfCodebooks(ScratchArena *arena, const float *l, const float *targets, const float *w, float *q,
                        const float *codebook, const float *normalisers, const float *predicted, float *memoryOut,
                        int32_t *record, const VariantConfig *c) {
    SearchCodebooks<true>(arena, l, targets, w, q, codebook, normalisers, predicted, memoryOut, record, c);
}

void SearchLsfCodebooksPlain(ScratchArena *arena, const float *l, const float *targets, const float *w, float *q,
                             const float *codebook, const float *normalisers, const float *predicted,
                             float *memoryOut, int32_t *record, const VariantConfig *c) {
    SearchCodebooks<false>(arena, l, targets, w, q, codebook, normalisers, predicted, memoryOut, record, c);
}

void QuantiseChannelLsf(ScratchArena *arena, int32_t channel, const float *lsf, float *q, int32_t *record,
                        float *memory, EncoderState *state) {
    const VariantConfig &c = state->config;
    LsfQuantiserTables *tables = state->lsfQuantiser;
    const int32_t p = c.lsfOrder;
    if (channel == 0 && ++tables->predictionDepth > 1) tables->predictionDepth = 1;
    const bool predict = tables->predictionDepth >= 1;

    // Per set: normalisers, predicted terms and targets (rows of 20), then l, w and the memory.
    const uint32_t floats = 3 * 2 * kRowFloats + 3 * (kRowFloats + 1);
    float *normalisers = PushScratchArray<float>(arena, floats);
    float *predicted = normalisers + 2 * kRowFloats;
    float *targets = predicted + 2 * kRowFloats;
    float *l = targets + 2 * kRowFloats;
    float *w = l + kRowFloats + 1;
    float *memoryOut = w + kRowFloats + 1;

    const int32_t sets = c.lsfSetCount < 2 ? c.lsfSetCount : 2;
    for (int32_t s = 0; s < sets; ++s) {
        const float *coefficients = tables->predictor + kRowFloats * s;
        for (int32_t j = 0; j < p; ++j) {
            normalisers[kRowFloats * s + j] = predict ? 1.0f - coefficients[j] : 1.0f;
            predicted[kRowFloats * s + j] = predict ? coefficients[j] * memory[j] : 0.0f;
        }
    }
    for (int32_t j = 1; j <= p; ++j) l[j] = lsf[j];
    ComputeLsfWeights(l, w, p);
    if (c.lsfSplitCount > 1)
        for (int32_t k = 1; k < c.lsfSplitCount; ++k) {
            w[c.lsfSplitBounds[k]] *= kBoundaryWeight;
            w[c.lsfSplitBounds[k] + 1] *= kBoundaryWeight;
        }
    for (int32_t s = 0; s < sets; ++s)
        for (int32_t j = 0; j < p; ++j)
            targets[kRowFloats * s + j] =
                (l[j + 1] - predicted[kRowFloats * s + j]) / normalisers[kRowFloats * s + j];

    SearchLsfCodebooks(arena, l, targets, w, q, tables->codebook, normalisers, predicted, memoryOut, record, &c);
    if (state->trainingTap && state->trainingTap->lsf)
        state->trainingTap->lsf(state->trainingTap->context, p, targets + kRowFloats * record[0], w + 1, record,
                           normalisers + kRowFloats * record[0], l + 1, memory, predict ? 1 : 0);
    for (int32_t j = 0; j < p; ++j) memory[j] = memoryOut[j];
    PopScratchArray<float>(arena, floats);
}
