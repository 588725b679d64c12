// The spectral envelope of a frame: the line spectral frequencies rebuilt from
// their indices (sharing the encoder's reconstruction), then the all-pole power
// response, evaluated sparsely on long and medium grids and interpolated.
#include <cmath>

#if defined(__SSE2__) && defined(__x86_64__)
#include <emmintrin.h>
#endif

#include "decoder/decoder_stages.h"
#include "dsp/lsf_power.h"
#include "dsp/lsf_reconstruction.h"
#include "tables/codec_constants.h"

namespace {

constexpr int32_t kLsfSlot = 21;     // floats per channel of the memories (element 0 unused in lastLsf)
constexpr int32_t kMaxLsfOrder = 20;

// Power response of the all-pole model at a grid point whose cosine is gamma,
// from the products of the sum (odd frequencies) and difference (even
// frequencies) polynomials; the scale of the cosines is the encoder's, so the
// decoder's response is exactly the reciprocal of the encoder's envelope.
struct AllPoleResponse {
    double roots[kMaxLsfOrder];  // scaled cosines of the frequencies
    int32_t order;

    float At(double gamma) const {
        const double x = static_cast<double>(kEnvelopeCosineScale) * gamma;
        double p = 1.0, q = 1.0;
        for (int32_t j = 0; j + 1 < order; j += 2) {
            p *= x - roots[j];
            q *= x - roots[j + 1];
        }
        const double denominator = (1.0 + gamma) * p * p + (1.0 - gamma) * q * q;
        const double value = 1.0 / denominator;
        return value < kEnvelopeCeiling ? static_cast<float>(value) : kEnvelopeCeiling;
    }
#if defined(__SSE2__) && defined(__x86_64__)
    // At for two grid points, one a lane, each lane the scalar steps in their order.
    void AtPair(double gamma0, double gamma1, float *out0, float *out1) const {
        const __m128d gamma = _mm_setr_pd(gamma0, gamma1), one = _mm_set1_pd(1.0);
        const __m128d x = _mm_mul_pd(_mm_set1_pd(static_cast<double>(kEnvelopeCosineScale)), gamma);
        __m128d p = one, q = one;
        for (int32_t j = 0; j + 1 < order; j += 2) {
            p = _mm_mul_pd(p, _mm_sub_pd(x, _mm_set1_pd(roots[j])));
            q = _mm_mul_pd(q, _mm_sub_pd(x, _mm_set1_pd(roots[j + 1])));
        }
        const __m128d denominator = _mm_add_pd(_mm_mul_pd(_mm_mul_pd(_mm_add_pd(one, gamma), p), p),
                                               _mm_mul_pd(_mm_mul_pd(_mm_sub_pd(one, gamma), q), q));
        alignas(16) double value[2];
        _mm_store_pd(value, _mm_div_pd(one, denominator));
        *out0 = value[0] < kEnvelopeCeiling ? static_cast<float>(value[0]) : kEnvelopeCeiling;
        *out1 = value[1] < kEnvelopeCeiling ? static_cast<float>(value[1]) : kEnvelopeCeiling;
    }
#endif
};

// Cosine of the centre of bin b of an n-bin grid, from the long table (entry i =
// cos(i pi / 4L)); the upper half mirrors the lower with the sign flipped.
double BinCosine(const float *table, int32_t longLength, int32_t n, int32_t b) {
    const int32_t stride = 2 * longLength / n;
    if (b < n / 2) return table[(2 * b + 1) * stride];
    return -static_cast<double>(table[(2 * (n - 1 - b) + 1) * stride]);
}

struct SparseGrid {
    const AllPoleResponse *response;
    const float *table;
    int32_t longLength, n;
    float *v;
    void Evaluate(int32_t b) const { v[b] = response->At(BinCosine(table, longLength, n, b)); }
    // Every step-th bin from `from` up to (not including) `to`, two at a time where Vector allows.
    template <bool Vector>
    void EvaluateEvery(int32_t from, int32_t to, int32_t step) const {
        int32_t b = from;
#if defined(__SSE2__) && defined(__x86_64__)
        for (; Vector && b + step < to; b += 2 * step)
            response->AtPair(BinCosine(table, longLength, n, b), BinCosine(table, longLength, n, b + step), v + b,
                             v + b + step);
#endif
        for (; b < to; b += step) Evaluate(b);
    }
    // Fills the span - 1 bins between two evaluated bins, weighting them by every
    // step-th entry of a rising and a falling ramp.
    void Ramp(int32_t from, int32_t span, const float *rise, const float *fall, int32_t step) const {
        const float a = v[from], b = v[from + span];
        for (int32_t i = 1; i < span; ++i) v[from + i] = rise[i * step - 1] * b + fall[i * step - 1] * a;
    }
};

// Long blocks: every 8th bin below L/2, every 16th above; a bump in the samples
// gets one more evaluation halfway and is filled with finer steps.
template <bool Vector>
void EvaluateLongEnvelope(const SparseGrid &g, const float *ramps, float peakFactor) {
    const int32_t L = g.n, half = L / 2;
    float *v = g.v;
    const float *rise8 = ramps, *fall8 = ramps + 8, *rise16 = ramps + 16, *fall16 = ramps + 31;
    g.EvaluateEvery<Vector>(0, half, 8);
    g.EvaluateEvery<Vector>(half, L, 16);
    for (int32_t k = 8; k < half; k += 8) {
        if (peakFactor * v[k] > v[k - 8] + v[k + 8] && v[k + 8] < v[k - 8]) {
            g.Evaluate(k - 4);
            g.Ramp(k - 8, 4, rise8, fall8, 2);
            g.Ramp(k - 4, 4, rise8, fall8, 2);
        } else {
            g.Ramp(k - 8, 8, rise8, fall8, 1);
        }
    }
    g.Ramp(half - 8, 8, rise8, fall8, 1);
    int32_t k = half + 16;
    for (; k + 16 < L; k += 16) {
        if (peakFactor * v[k] > v[k - 16] + v[k + 16] && v[k + 16] < v[k - 16]) {
            g.Evaluate(k - 8);
            g.Ramp(k - 16, 8, rise16, fall16, 2);
            g.Ramp(k - 8, 8, rise16, fall16, 2);
        } else {
            g.Ramp(k - 16, 16, rise16, fall16, 1);
        }
    }
    const int32_t last = k < L ? k : k - 16;
    if (last - 16 >= half) g.Ramp(last - 16, 16, rise16, fall16, 1);
    for (int32_t b = last + 1; b < L; ++b) v[b] = v[last];
}

// Medium blocks: every 2nd bin below M/2, every 4th above, with the same refinement.
template <bool Vector>
void EvaluateMediumEnvelope(const SparseGrid &g, const float *ramps, float peakFactor) {
    const int32_t M = g.n, half = M / 2;
    float *v = g.v;
    const float *rise2 = ramps + 46, *fall2 = ramps + 48, *rise4 = ramps + 50, *fall4 = ramps + 53;
    g.EvaluateEvery<Vector>(0, half, 2);
    g.EvaluateEvery<Vector>(half, M, 4);
    for (int32_t k = 2; k < half; k += 2) {
        if (peakFactor * v[k] > v[k - 2] + v[k + 2] && v[k + 2] < v[k - 2])
            g.Evaluate(k - 1);
        else
            g.Ramp(k - 2, 2, rise2, fall2, 1);
    }
    g.Ramp(half - 2, 2, rise2, fall2, 1);
    int32_t k = half + 4;
    for (; k < M - 4; k += 4) {
        if (peakFactor * v[k] > v[k - 4] + v[k + 4] && v[k + 4] < v[k - 4]) {
            g.Evaluate(k - 2);
            g.Ramp(k - 4, 2, rise4, fall4, 2);
            g.Ramp(k - 2, 2, rise4, fall4, 2);
        } else {
            g.Ramp(k - 4, 4, rise4, fall4, 1);
        }
    }
    const int32_t last = M - 4;
    g.Ramp(last - 4, 4, rise4, fall4, 1);
    for (int32_t b = last + 1; b < M; ++b) v[b] = v[last];
}

// The frequencies of one channel: the normal prediction, none on the first frame,
// or after a loss a prediction rebuilt from the last decoded frequencies.
void DequantiseChannelLsf(const int32_t *indexRecord, int32_t channel, float *q, DecoderState *state) {
    const VariantConfig &c = state->config;
    LsfDequantiser *d = state->lsfDequantiser;
    const int32_t p = c.lsfOrder;
    if (channel == 0 && ++d->predictionDepth > 1) d->predictionDepth = 1;
    const int32_t set = indexRecord[0] & (c.lsfSetCount - 1);
    const float *coefficients = d->predictor + 20 * set;
    float *memory = state->lsfPredictorMemory + kLsfSlot * channel;
    const float *last = d->lastLsf[channel];
    float normaliser[kMaxLsfOrder], predicted[kMaxLsfOrder];
    for (int32_t j = 0; j < p; ++j) {
        if (d->predictionDepth <= 0) {
            normaliser[j] = 1.0f;
            predicted[j] = 0.0f;
        } else if (state->framesConcealed >= 1) {
            const float weight = kLossPredictionWeight / static_cast<float>(state->framesConcealed);
            const float f = weight * coefficients[j];
            normaliser[j] = 1.0f - f;
            predicted[j] = f * (last[j + 1] - f * memory[j]) / (kLossPredictionWeight - f);
        } else {
            normaliser[j] = 1.0f - coefficients[j];
            predicted[j] = coefficients[j] * memory[j];
        }
    }
    int32_t indices[kRecordLsfRecordWords];
    indices[0] = set;
    indices[1] = indexRecord[1] & (c.lsfFirstStageSize - 1);
    for (int32_t k = 0; k < c.lsfSplitCount; ++k) indices[2 + k] = indexRecord[2 + k] & (c.lsfSecondStageSize - 1);
    ReconstructQuantisedLsf(d->codebook, &c, indices, normaliser, predicted, memory, q);
    for (int32_t j = 1; j <= p; ++j) d->lastLsf[channel][j] = q[j];
}

}  // namespace

namespace {

template <bool Vector>
void EvaluateDecodedEnvelopeWith(const float *lsf, int32_t blockKind, float *envelope, const DecoderState *state) {
    const VariantConfig &c = state->config;
    const int32_t p = c.lsfOrder;
    if (blockKind == kBlockShort) {
        float work[kMaxLsfOrder];
        const int32_t S = c.shortBlockLength;
        EvaluateLsfPowerOnGrid(lsf, envelope, c.longBlockLength, S, p, work, state->frequencyCosineTable);
        for (int32_t k = 0; k < S; ++k) {
            const float value = kShortEnvelopeScale / envelope[k];
            envelope[k] = value < kEnvelopeCeiling ? value : kEnvelopeCeiling;
        }
        return;
    }
    AllPoleResponse response;
    response.order = p;
    for (int32_t j = 0; j < p; ++j)
        response.roots[j] = static_cast<double>(kEnvelopeCosineScale) * std::cos(static_cast<double>(lsf[j + 1]));
    const int32_t n = blockKind == kBlockMedium ? c.mediumBlockLength : c.longBlockLength;
    const SparseGrid grid = {&response, state->frequencyCosineTable, c.longBlockLength, n, envelope};
    if (blockKind == kBlockMedium)
        EvaluateMediumEnvelope<Vector>(grid, state->envelopeRamps, kMediumPeakFactor);
    else
        EvaluateLongEnvelope<Vector>(grid, state->envelopeRamps, kLongPeakFactor);
}

}  // namespace

void EvaluateDecodedEnvelope(const float *lsf, int32_t blockKind, float *envelope, const DecoderState *state) {
    EvaluateDecodedEnvelopeWith<true>(lsf, blockKind, envelope, state);
}

void EvaluateDecodedEnvelopePlain(const float *lsf, int32_t blockKind, float *envelope, const DecoderState *state) {
    EvaluateDecodedEnvelopeWith<false>(lsf, blockKind, envelope, state);
}

void DecodeEnvelope(const FrameRecord *record, float *envelope, float *lsfOut, DecoderState *state) {
    const VariantConfig &c = state->config;
    const int32_t blockKind = record->words[kRecordBlockKind];
    const int32_t n = blockKind == kBlockLong ? c.longBlockLength
                      : blockKind == kBlockMedium ? c.mediumBlockLength : c.shortBlockLength;
    for (int32_t ch = 0; ch < c.channelCount; ++ch) {
        float q[kLsfSlot];
        DequantiseChannelLsf(record->words + kRecordLsfRecords + kRecordLsfRecordWords * ch, ch, q, state);
        if (lsfOut)
            for (int32_t j = 1; j <= c.lsfOrder; ++j) lsfOut[kLsfSlot * ch + j] = q[j];
        float *v = envelope + ch * c.longBlockLength;
        EvaluateDecodedEnvelope(q, blockKind, v, state);
        if (state->framesConcealed < 1) continue;
        // A prediction rebuilt after a loss can miss badly; a flat envelope is then safer.
        bool excessive = false;
        for (int32_t k = 0; k < n; ++k) excessive = excessive || !(v[k] <= kLossEnvelopeLimit);
        if (excessive)
            for (int32_t k = 0; k < n; ++k) v[k] = 1.0f;
    }
}
