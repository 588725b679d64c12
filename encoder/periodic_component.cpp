#include "encoder/periodic_component.h"

#include <cmath>

#if defined(__SSE2__) && defined(__x86_64__)
#include <emmintrin.h>
#endif

#include "dsp/batch_math.h"
#include "dsp/companding.h"
#include "dsp/dequantisers.h"
#include "dsp/vector_math.h"
#include "encoder/codebook_pair_search.h"
#include "encoder/tuned_periodic_guard.h"
#include "encoder/training_tap.h"
#include "tables/codec_constants.h"

namespace {

constexpr int32_t kMaxPeriodicValues = 120;  // d x channels
constexpr int32_t kMaxSubvectorLength = 24;

// Pitch grids, in the terms of the decoder's mapping: F_k = kappa_0 L / r x
// kappa_3^(k kappa_1 / B) with kappa_3 = 2^rho, and the linear grid from
// kappa_g L / r (kappa_6 x 2L x kappa_5 with kappa_5 = 1/2) to kappa_w times
// that, both rounded to the quarter-bin grid (kappa_7..9 and kappa_12..14 are
// the decoder's sigma, kappa_half, sigma').
constexpr double kLogGridLowest = kPitchLogLowest;     // kappa_0
constexpr double kGridUnit = 1.0;                      // kappa_1
constexpr double kLogGridOctaves = kPitchLogOctaves;   // log2 kappa_3
constexpr float kLinearHalf = 0.5f;                    // kappa_5
constexpr float kLinearLowest = kPitchLinearLowest;    // kappa_6
constexpr float kLinearHighest = kPitchLinearSpan * kPitchLinearLowest;  // kappa_10
constexpr float kGridScale = kPitchGridScale;          // kappa_7, kappa_12
constexpr float kGridRound = kPitchGridRound;          // kappa_8, kappa_13
constexpr float kGridStep = kPitchGridStep;            // kappa_9, kappa_14

// Per-bin power pi = F^2 (E + kappa_e)^-0.1: the small offset only keeps the
// power finite where an envelope would touch zero; it is far below the values
// a unit-mean envelope takes.
constexpr double kPitchEnvelopeOffset = 1e-4;
constexpr double kPitchEnvelopeExponent = -0.1;
constexpr float kPitchEnvelopeFloor = 1e-30f;

constexpr float kEnvelopeFloor = 1e-30f;   // E^-1/2 stays finite for an envelope at zero
constexpr double kGainFloorEnergy = 1e-6;  // epsilon_P: a silent channel's gain stays finite
constexpr float kTargetScale = 1.0f;       // kappa_t: targets at unit rms, the codebook's scale
constexpr float kTargetGainGuard = 1e-6f;  // epsilon_t
constexpr float kGainFloor = 0.0f;         // phi: companded gains start at index 0
constexpr double kRatioGuard = 1e-20;      // epsilon_g of the fitted gain
constexpr double kErrorCorrelationFactor = kGainErrorCorrelationFactor;  // kappa_2

// The logarithmic search keeps 4 from 22 kHz on and no special rule.
float SearchWidthFactor(int32_t rateKhz) {
    if (rateKhz <= 8) return 2.0f;
    if (rateKhz <= 16) return 3.0f;
    return 4.0f;
}

float GridRound(float x) { return std::trunc(x * kGridScale + kGridRound) * kGridStep; }

// Calls visit(bin) for the first d - 1 positions of the sampling pattern of a
// candidate: the first floor(W/2) bins, then W bins (one when W = 0) around
// the nearest integers of F, 2F, 3F, ...; positions at or beyond L are passed
// over (they count as positions but are not visited).
template <typename Visit>
void WalkCandidate(int32_t length, int32_t d, double fundamental, int32_t width, Visit visit) {
    const int32_t budget = d - 1;
    const int32_t below = width / 2;
    const int32_t span = width > 0 ? width : 1;
    int32_t count = 0;
    for (int32_t bin = 0; bin < below && count < budget; ++bin, ++count)
        if (bin < length) visit(bin);
    double centreSum = 0.0;
    for (int32_t j = 1; j <= d && count < budget; ++j) {
        centreSum += fundamental;
        const int32_t centre = static_cast<int32_t>(std::nearbyint(centreSum));
        const int32_t first = centre - below;
        for (int32_t q = 0; q < span && count < budget; ++q, ++count) {
            const int32_t bin = first + q;
            if (bin >= 0 && bin < length) visit(bin);
        }
    }
}

int32_t CandidateCount(const HarmonicConfig *config) { return config->pitchMaxIndex + 1; }

// The pitch search's per-bin power, pi = F^2 (E + kappa_e)^-0.1, is only formed
// for the bins some candidate reads: at 44.1 kHz that is about an eighth of the
// block, as wide windows use up the d positions within the first harmonics.
template <typename Value, typename FillPower>
int32_t ChoosePitch(const float *flattened, const float *envelope, const PitchSearchGrid *grid, Value *power,
                    FillPower fillPower) {
    fillPower(grid->binsRead, flattened, envelope, power);
    Value best = static_cast<Value>(-1e30);
    int32_t bestIndex = 0;
    for (int32_t k = 0; k < grid->candidateCount; ++k) {
        // Sum of pi over the candidate's sampling pattern, in pattern order.
        const int16_t *bins = grid->bins[k];
        Value score = 0;
        for (int32_t j = 0; j < grid->binCount[k]; ++j) score += power[bins[j]];
        if (score > best) {
            best = score;
            bestIndex = k;
        }
    }
    return bestIndex;
}

}  // namespace

int PreparePitchSearch(const HarmonicConfig *config, PitchSearchGrid *grid) {
    const int32_t count = CandidateCount(config);
    if (count < 0 || count > kMaxPitchCandidates || config->dimension - 1 > kMaxPitchPositions) return 1;
    const int32_t length = config->longBlockLength;
    grid->candidateCount = count;
    grid->binsRead = 0;
    for (int32_t k = 0; k < count; ++k) {
        float fundamental;
        int32_t width;
        if (config->logGrid) LogGridCandidate(config, k, &fundamental, &width);
        else LinearGridCandidate(config, k, &fundamental, &width);
        int32_t used = 0;
        WalkCandidate(length, config->dimension, fundamental, width, [grid, k, &used](int32_t bin) {
            grid->bins[k][used++] = static_cast<int16_t>(bin);
            if (bin >= grid->binsRead) grid->binsRead = bin + 1;
        });
        grid->binCount[k] = used;
    }
    return 0;
}

void LogGridCandidate(const HarmonicConfig *config, int32_t k, float *fundamental, int32_t *width) {
    const double lowest = kLogGridLowest * config->longBlockLength / config->sampleRateKhz;
    const double ratio = std::pow(std::exp2(kLogGridOctaves), kGridUnit / config->pitchMaxIndex);
    const double growth = std::pow(ratio, k);
    const double firstWidth = config->dimension * SearchWidthFactor(config->sampleRateKhz) * lowest * kGridUnit /
                              config->longBlockLength;
    *fundamental = static_cast<float>(lowest * growth);
    *width = static_cast<int32_t>(firstWidth * growth);
}

void LinearGridCandidate(const HarmonicConfig *config, int32_t k, float *fundamental, int32_t *width) {
    const float doubleLength = 2.0f * static_cast<float>(config->longBlockLength);
    const float rate = static_cast<float>(config->sampleRateKhz);
    const float lo = GridRound(kLinearLowest * doubleLength * kLinearHalf / rate);
    const float hi = GridRound(kLinearHighest * doubleLength * kLinearHalf / rate);
    const float step = static_cast<float>(kGridUnit) / static_cast<float>(config->pitchMaxIndex);
    const float f = GridRound(lo + static_cast<float>(k) * step * (hi - lo));
    *fundamental = f;
    // The linear search uses the sampling's own window width (its m(r) and its
    // narrow-band rule), so the shared definition is read directly.
    *width = HarmonicWindowWidth(config, k);
}

int32_t SearchPitchLogGrid(ScratchArena *arena, const float *flattened, const float *envelope,
                           const HarmonicConfig *config, const PitchSearchGrid *grid) {
    const int32_t length = config->longBlockLength;
    double *power = PushScratchArray<double>(arena, length);
    const int32_t best =
        ChoosePitch(flattened, envelope, grid, power, [](int32_t n, const float *flat, const float *env, double *out) {
            for (int32_t i = 0; i < n; ++i) {
                const double f = flat[i];
                out[i] = f * f * std::pow(double(env[i]) + kPitchEnvelopeOffset, kPitchEnvelopeExponent);
            }
        });
    PopScratchArray<double>(arena, length);
    return best;
}

int32_t SearchPitchLinearGrid(ScratchArena *arena, const float *flattened, const float *envelope,
                              const HarmonicConfig *config, const PitchSearchGrid *grid, int32_t wideKernels) {
    const int32_t length = config->longBlockLength;
    float *power = PushScratchArray<float>(arena, length);
    // (E + kappa_e)^-0.1 as one exponential of a logarithm per bin, all bins at
    // once; the envelope is floored far below anything it reaches, only to
    // keep the logarithm's argument a positive normal number.
    const int32_t best =
        ChoosePitch(flattened, envelope, grid, power, [wideKernels](int32_t n, const float *flat, const float *env, float *out) {
            for (int32_t i = 0; i < n; ++i) {
                const float shifted = static_cast<float>(double(env[i]) + kPitchEnvelopeOffset);
                out[i] = shifted > kPitchEnvelopeFloor ? shifted : kPitchEnvelopeFloor;
            }
            LogOfEach(n, out, out, wideKernels);
            for (int32_t i = 0; i < n; ++i) out[i] = static_cast<float>(kPitchEnvelopeExponent) * out[i];
            ExpOfEach(n, out, out, wideKernels);
            for (int32_t i = 0; i < n; ++i) out[i] = flat[i] * flat[i] * out[i];
        });
    PopScratchArray<float>(arena, length);
    return best;
}

void ExtractHarmonicSamples(ScratchArena *arena, const HarmonicConfig *config, int32_t pitchIndex,
                            const float *source, float *out) {
    int32_t *bins = PushScratchArray<int32_t>(arena, kMaxPeriodicValues);
    HarmonicBins(config, pitchIndex, bins);
    const int32_t length = config->longBlockLength;
    for (int32_t i = 0; i < config->dimension; ++i)
        out[i] = (bins[i] >= 0 && bins[i] < length) ? source[bins[i]] : 0.0f;
    PopScratchArray<int32_t>(arena, kMaxPeriodicValues);
}

void QuantisePeriodicGain(float gain, const VariantConfig *config, int32_t *indexOut, float *valueOut) {
    float compressed = CompressMuLaw(gain, config->periodicGainPeak, config->periodicGainMu);
    if (compressed < kGainFloor) compressed = kGainFloor;
    int32_t index = static_cast<int32_t>(compressed / config->periodicGainStep);
    if (index > config->periodicGainMaxIndex) index = config->periodicGainMaxIndex;
    if (index < 0) index = 0;
    *indexOut = index;
    *valueOut = DequantisePeriodicGain(index, config->periodicGainStep, config->periodicGainMu, config->periodicGainPeak);
}

void RefinePeriodicGain(float value, float correlation, float energy, const VariantConfig *config,
                        int32_t *indexOut, float *gainOut) {
    int32_t index;
    float level;
    QuantisePeriodicGain(value, config, &index, &level);
    auto error = [correlation, energy](double g) { return (g * energy - kErrorCorrelationFactor * correlation) * g; };
    // The level below is judged by the value the decoder rebuilds for it (the
    // midpoint kappa_o' of its cell, or nothing for the lowest level).
    if (index >= 1) {
        const double below =
            DequantisePeriodicGain(index - 1, config->periodicGainStep, config->periodicGainMu, config->periodicGainPeak);
        if (error(below) < error(level)) --index;
    }
    *indexOut = index;
    *gainOut = DequantisePeriodicGain(index, config->periodicGainStep, config->periodicGainMu, config->periodicGainPeak);
}

void QuantiseHarmonicSamples(ScratchArena *arena, const float *targets, const float *envelopeSamples,
                             const float *weightSamples, const float *gains, float *workingGains,
                             int32_t *periodicWords, int32_t *gainWords, const EncoderState *state) {
    const VariantConfig &config = state->config;
    const int32_t d = config.periodicDimension;
    const int32_t count = config.periodicSubvectorCount;
    const int32_t stride = config.periodicRowStride;
    const int32_t rows = config.periodicCodebookRows;
    const float *table = state->codebooks.periodicCodebook;
    const int32_t *positions = state->interleave.periodicPositions;
    const int32_t *starts = state->interleave.periodicStarts;

    float *x = PushScratchArray<float>(arena, kMaxSubvectorLength);
    float *w = PushScratchArray<float>(arena, kMaxSubvectorLength);
    float *y = PushScratchArray<float>(arena, kMaxSubvectorLength);
    CandidateList *listA = PushScratchArray<CandidateList>(arena, 1);
    CandidateList *listB = PushScratchArray<CandidateList>(arena, 1);
    double correlation[2] = {0.0, 0.0}, energy[2] = {0.0, 0.0};

    for (int32_t i = 0; i < count; ++i) {
        const int32_t length = state->periodicLayout->lengths[i];
        const int32_t bits = state->periodicLayout->bitCounts[i];
        const int32_t signA = ((bits + 1) >> 1) - 6, signB = (bits >> 1) - 6;
        const int32_t *pos = positions + starts[i];
        for (int32_t k = 0; k < length; ++k) {
            const int32_t p = pos[k];
            const float g = gains[p / d];
            const float s = weightSamples[p];
            w[k] = (s * g) * (s * g);
            x[k] = s * envelopeSamples[p] * targets[p] * (s * g * g);
        }
        PreselectPeriodicCandidates(length, signA, rows, config.periodicCandidates, x, table, 0, stride, w, listA);
        PreselectPeriodicCandidates(length, signB, rows, config.periodicCandidates, x, table, rows, stride, w, listB);
        SearchPeriodicPair(arena, i, length, signA, signB, listA, listB, periodicWords, count, w, table, rows, stride,
                           y);
        if (state->trainingTap && state->trainingTap->periodic)
            state->trainingTap->periodic(state->trainingTap->context, i, length, x, w, periodicWords[i], periodicWords[count + i]);
        for (int32_t k = 0; k < length; ++k) {
            const int32_t c = pos[k] / d;
            correlation[c] += double(x[k]) * y[k];
            energy[c] += double(y[k]) * y[k] * w[k];
        }
    }
    for (int32_t c = 0; c < config.channelCount; ++c) {
        const double s = workingGains[c] * correlation[c];
        const double ratio = s / (energy[c] + kRatioGuard);
        RefinePeriodicGain(static_cast<float>(ratio), static_cast<float>(s), static_cast<float>(energy[c]), &config,
                           &gainWords[c], &workingGains[c]);
    }
    PopScratchArray<CandidateList>(arena, 1);
    PopScratchArray<CandidateList>(arena, 1);
    PopScratchArray<float>(arena, kMaxSubvectorLength);
    PopScratchArray<float>(arena, kMaxSubvectorLength);
    PopScratchArray<float>(arena, kMaxSubvectorLength);
}

void EstimatePeriodicComponent(ScratchArena *arena, const float *spectrum, const float *envelope, float *flattened,
                               float *weights, int32_t *pitchWords, int32_t *periodicWords, int32_t *gainWords,
                               float *periodic, EncoderState *state) {
    const VariantConfig &config = state->config;
    const HarmonicConfig *harmonic = &state->harmonic;
    const int32_t length = config.longBlockLength;
    const int32_t channels = config.channelCount;
    const int32_t d = config.periodicDimension;

    MultiplyVectors(length * channels, spectrum, envelope, flattened);
    int32_t v = 0;
#if defined(__SSE2__) && defined(__x86_64__)
    // The floored envelope is never negative, so the square root needs no library call: four at a time.
    const __m128 floor = _mm_set1_ps(kEnvelopeFloor), one = _mm_set1_ps(1.0f);
    for (; v + 4 <= length * channels; v += 4) {
        const __m128 e = _mm_loadu_ps(envelope + v);
        const __m128 above = _mm_cmpgt_ps(e, floor);  // false for a NaN, which takes the floor
        const __m128 floored = _mm_or_ps(_mm_and_ps(above, e), _mm_andnot_ps(above, floor));
        _mm_storeu_ps(weights + v, _mm_div_ps(one, _mm_sqrt_ps(floored)));
    }
#endif
    for (; v < length * channels; ++v) weights[v] = 1.0f / std::sqrt(envelope[v] > kEnvelopeFloor ? envelope[v] : kEnvelopeFloor);
    if (config.periodicSubvectorCount <= 0 || d <= 0) {
        // Nothing is coded: the decoder adds no harmonic component either.
        ZeroFloats(length * channels, periodic);
        for (int32_t c = 0; c < channels; ++c) pitchWords[c] = gainWords[c] = 0;
        return;
    }

    float *samples = PushScratchArray<float>(arena, 4 * kMaxPeriodicValues + 4);
    float *flatSamples = samples;
    float *envelopeSamples = samples + kMaxPeriodicValues;
    float *weightSamples = samples + 2 * kMaxPeriodicValues;
    float *targets = samples + 3 * kMaxPeriodicValues;
    float *gains = samples + 4 * kMaxPeriodicValues;
    float *workingGains = gains + 2;

    for (int32_t c = 0; c < channels; ++c) {
        const float *flat = flattened + c * length;
        const float *env = envelope + c * length;
        const int32_t pitch = config.lowRateMono ? SearchPitchLogGrid(arena, flat, env, harmonic, &state->pitchSearch)
                                                 : SearchPitchLinearGrid(arena, flat, env, harmonic, &state->pitchSearch,
                                                                         state->wideKernels);
        pitchWords[c] = pitch;
        float *h = flatSamples + c * d;
        ExtractHarmonicSamples(arena, harmonic, pitch, flat, h);
        ExtractHarmonicSamples(arena, harmonic, pitch, env, envelopeSamples + c * d);
        const double rms = std::sqrt((DotProduct(d, h, h) + kGainFloorEnergy) / d);
        QuantisePeriodicGain(static_cast<float>(rms), &config, &gainWords[c], &gains[c]);
        workingGains[c] = gains[c];
        ExtractHarmonicSamples(arena, harmonic, pitch, weights + c * length, weightSamples + c * d);
        float *t = targets + c * d;
        ExtractHarmonicSamples(arena, harmonic, pitch, spectrum + c * length, t);
        const float scale = kTargetScale / (workingGains[c] + kTargetGainGuard);
        for (int32_t i = 0; i < d; ++i) t[i] *= scale;
    }
    QuantiseHarmonicSamples(arena, targets, envelopeSamples, weightSamples, gains, workingGains, periodicWords,
                            gainWords, state);
    DecodeHarmonicComponents(arena, harmonic, pitchWords, periodicWords, state->periodicLayout->lengths,
                             state->interleave.periodicPositions, state->codebooks.periodicCodebook, periodic);
    for (int32_t c = 0; c < channels; ++c) {
        float *channel = periodic + c * length;
        for (int32_t v = 0; v < length; ++v) channel[v] *= workingGains[c];
    }
    // The tuned profile drops a component that makes some band far worse: the
    // lowest gain (zero) silences it in the decoder too.
    if (PeriodicComponentHarms(spectrum, periodic, state)) {
        for (int32_t c = 0; c < channels; ++c) {
            float value = 0.0f;
            QuantisePeriodicGain(0.0f, &config, &gainWords[c], &value);
            float *channel = periodic + c * length;
            const float scale = workingGains[c] != 0.0f ? value / workingGains[c] : 0.0f;
            for (int32_t v = 0; v < length; ++v) channel[v] = value == 0.0f ? 0.0f : channel[v] * scale;
        }
    }
    PopScratchArray<float>(arena, 4 * kMaxPeriodicValues + 4);
}
