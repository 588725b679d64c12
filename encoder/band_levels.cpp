#include "encoder/band_levels.h"

#include <cmath>

#include "dsp/dequantisers.h"
#include "dsp/vector_math.h"
#include "dsp/vq_kernels.h"
#include "encoder/training_tap.h"
#include "tables/codec_constants.h"

namespace {

constexpr int32_t kMaxBands = 64;
constexpr int32_t kMaxSplits = 32;

// The weights are the inverse envelope, which has unit geometric mean: they
// need no further scale (K_w).
constexpr float kWeightNumerator = 1.0f;
// Medium and short blocks are measured on a copy normalised to the residual
// scale, so the integer comparison of the two prediction candidates has the
// same resolution at every loudness (K_g); K_e, one unit squared over the
// channel, only keeps a silent channel finite.
constexpr float kChannelNormalisedRms = 1024.0f;
constexpr double kChannelEnergyGuard = 1.0;
// Level offset, in units of the measured band rms: keeps an all-silent block's
// mean away from zero; for long blocks 3 units also lift near-empty bands of
// quiet passages a little (mean NMR 2.003 dB at 1e-3, 1.998 at 3, 2.000 at 10,
// 2.020 at 30). Medium and short blocks are measured at rms 1024, where 1e-4 to
// 50 measured the same (K_off).
constexpr float kLongLevelOffset = 3.0f;
constexpr float kBlockLevelOffset = 1e-3f;
constexpr float kShortLevelSumStart = 1e-15f;
// The prediction factor acts on residuals around 1: the same unit as the
// reconstruction's K_one (K_unit).
constexpr float kPredictionUnit = kLevelOne;
// Rounding rho / (1/2) to the nearer of the two gains 0 and 1/2 (K_a).
constexpr float kPredictionGainScale = 1.0f / kLevelPredictionGainStep;
constexpr double kPredictionRegulariser = 0.1;
constexpr float kLongWeightExponent = 0.4f;

// The temporaries of one block, taken from the arena.
struct LevelScratch {
    float level[kMaxBands];
    float bandWeight[kMaxBands];
    float target[kMaxBands];
    float subTarget[kMaxBands];
    float subWeight[kMaxBands];
    int32_t plainIndices[kMaxSplits];
};

struct LevelGeometry {
    int32_t length;
    int32_t bandCount;
    const uint16_t *edges;
    int32_t splitCount, dimension, codebookSize;
    const float *codebook;
    float predictionFactor;
    int32_t blockKind;
    const TrainingTap *tap;  // the instance's, if the trainer opened it
    bool tuned;  // TunedProfile: the low-rate prediction gain chosen by the coded error
};

LevelGeometry GeometryOf(const EncoderState *state, int32_t blockKind) {
    const VariantConfig &c = state->config;
    const WorkingCodebooks &books = state->codebooks;
    switch (blockKind) {
        case 1:
            return {c.mediumBlockLength, c.mediumBandCount, c.mediumBandEdges, c.mediumLevelSplitCount,
                    c.mediumLevelDimension, c.mediumLevelCodebookSize, books.mediumLevelCodebook,
                    kLevelPredictionMedium, 1, state->trainingTap, TunedProfile(state)};
        case 2:
            return {c.shortBlockLength, c.shortBandCount, c.shortBandEdges, c.shortLevelSplitCount,
                    c.shortLevelDimension, c.shortLevelCodebookSize, books.shortLevelCodebook,
                    kLevelPredictionShort, 2, state->trainingTap, TunedProfile(state)};
        default:
            return {c.longBlockLength, c.longBandCount, c.longBandEdges, c.longLevelSplitCount,
                    c.longLevelDimension, c.longLevelCodebookSize, books.longLevelCodebook,
                    kLevelPredictionLong, 0, state->trainingTap, TunedProfile(state)};
    }
}

// Band levels of one block normalised to mean 1 and offset by -K_one, and the
// band weights (sums of the coefficient weights).
void MeasureBands(const LevelGeometry &g, const float *values, const float *weights, bool lowRate,
                  bool clearMemory, float *energyMemory, float *level, float *bandWeight) {
    if (clearMemory) ZeroFloats(g.length, energyMemory);
    const float offset = g.blockKind == 0 ? kLongLevelOffset : kBlockLevelOffset;
    float total = g.blockKind == 2 ? kShortLevelSumStart : 0.0f;
    int32_t start = 0;
    for (int32_t b = 0; b < g.bandCount; ++b) {
        const int32_t end = g.edges[b];
        float energy = 0.0f, weight = 0.0f;
        for (int32_t j = start; j < end; ++j) {
            const float e = values[j] * values[j];
            if (lowRate) {
                energy += e + energyMemory[j];
                energyMemory[j] = e;
            } else {
                energy += e;
            }
            weight += weights[j];
        }
        const int32_t n = end > start ? end - start : 1;
        level[b] = std::sqrt(energy / static_cast<float>(n)) + offset;
        bandWeight[b] = weight;
        total += level[b];
        start = end;
    }
    if (!lowRate)
        for (int32_t b = 0; b < g.bandCount; ++b) bandWeight[b] *= total;
    const float scale = static_cast<float>(g.bandCount) / total;
    for (int32_t b = 0; b < g.bandCount; ++b) level[b] = level[b] * scale - kLevelOne;
}

// Split vector quantisation of `target` (nb values); returns the sum of the
// sub-vectors' minimal distances.
float QuantiseSplit(ScratchArena *arena, LevelScratch *scratch, const LevelGeometry &g, const float *target,
                    const float *bandWeight, int32_t *indices, int32_t candidate = 0, float scale = 1.0f) {
    float *subTarget = scratch->subTarget, *subWeight = scratch->subWeight;
    float total = 0.0f;
    for (int32_t i = 0; i < g.splitCount; ++i) {
        if (g.blockKind == 0) {
            GatherSubvectorPow(target, subTarget, bandWeight, subWeight, i, g.dimension, g.splitCount);
        } else {
            GatherSubvectorSqrt(target, subTarget, bandWeight, subWeight, i, g.dimension, g.splitCount);
        }
        float distance = 0.0f;
        SearchCodebook(arena, subTarget, subWeight, &indices[i], &distance, g.codebookSize, g.dimension, g.codebook);
        if (g.tap && g.tap->level)
            g.tap->level(g.tap->context, g.blockKind, i, g.dimension, subTarget, subWeight, indices[i],
                                 candidate, scale);
        total += distance;
    }
    return total;
}

// Fixed-factor design: no prediction, or prediction with the block kind's
// factor, whichever codes with the smaller weighted error (integer parts
// compared; equal parts keep the prediction). Returns the choice.
int32_t ChooseLevelPrediction(ScratchArena *arena, LevelScratch *scratch, const LevelGeometry &g, bool predictable,
                              int32_t *indices, const float *previous) {
    float *level = scratch->level;
    const float *bandWeight = scratch->bandWeight;
    if (!predictable) {
        QuantiseSplit(arena, scratch, g, level, bandWeight, indices);
        DecodeSubvectors(indices, level, g.splitCount, g.dimension, g.codebook);
        return 0;
    }
    int32_t *plainIndices = scratch->plainIndices;
    const float plain = QuantiseSplit(arena, scratch, g, level, bandWeight, plainIndices);
    const float beta = g.predictionFactor;
    const float unit = kPredictionUnit - beta;
    float *target = scratch->target;
    for (int32_t b = 0; b < g.bandCount; ++b) target[b] = (level[b] - beta * previous[b]) / unit;
    const float predicted = unit * unit * QuantiseSplit(arena, scratch, g, target, bandWeight, indices, 1, unit * unit);
    const int32_t choice = std::trunc(double(plain)) < std::trunc(double(predicted)) ? 0 : 1;
    if (choice == 0)
        for (int32_t i = 0; i < g.splitCount; ++i) indices[i] = plainIndices[i];
    DecodeSubvectors(indices, level, g.splitCount, g.dimension, g.codebook);
    return choice;
}

// Low-rate design: a moving-average predictor with gain 0 or 1/2.
int32_t PredictLowRate(ScratchArena *arena, LevelScratch *scratch, const LevelGeometry &g, bool predictable,
                       int32_t *indices, const float *previous) {
    float *level = scratch->level;
    float rho = 0.0f;
    if (predictable) {
        double cross = 0.0, power = 0.0;
        for (int32_t b = 0; b < g.bandCount; ++b) {
            cross += double(previous[b]) * level[b];
            power += double(previous[b]) * previous[b];
        }
        rho = static_cast<float>(cross / (kPredictionRegulariser + power));
    }
    float gain;
    int32_t choice;
    QuantisePredictionGain(rho, &gain, &choice);
    if (g.tuned && predictable) {
        // The tuned encoder codes the levels with both gains and keeps the one with the
        // smaller weighted error, where the fitted gain only guesses it (mean NMR change
        // at the four low-rate variants: music -0.012, speech -0.005, onsets -0.043 dB).
        float *target = scratch->target;
        int32_t *plainIndices = scratch->plainIndices;
        const float plain = QuantiseSplit(arena, scratch, g, level, scratch->bandWeight, plainIndices, 2);
        for (int32_t b = 0; b < g.bandCount; ++b) target[b] = level[b] - kLevelPredictionGainStep * previous[b];
        const float predicted = QuantiseSplit(arena, scratch, g, target, scratch->bandWeight, indices, 2);
        choice = predicted < plain ? 1 : 0;
        if (choice == 1) {
            for (int32_t b = 0; b < g.bandCount; ++b) level[b] = target[b];
        } else {
            for (int32_t i = 0; i < g.splitCount; ++i) indices[i] = plainIndices[i];
        }
        DecodeSubvectors(indices, level, g.splitCount, g.dimension, g.codebook);
        return choice;
    }
    for (int32_t b = 0; b < g.bandCount; ++b) level[b] -= gain * previous[b];
    QuantiseSplit(arena, scratch, g, level, scratch->bandWeight, indices, 2);
    DecodeSubvectors(indices, level, g.splitCount, g.dimension, g.codebook);
    return choice;
}


void QuantiseBlock(ScratchArena *arena, const LevelGeometry &g, const float *weights, float *levelsOut,
                   const float *values, int32_t *indices, int32_t *choice, bool predictable, bool clearMemory,
                   float *energyMemory, float *previousLevels, bool lowRate) {
    LevelScratch *scratch = PushScratchArray<LevelScratch>(arena, 1);
    MeasureBands(g, values, weights, lowRate, clearMemory, energyMemory, scratch->level, scratch->bandWeight);
    *choice = lowRate ? PredictLowRate(arena, scratch, g, predictable, indices, previousLevels)
                      : ChooseLevelPrediction(arena, scratch, g, predictable, indices, previousLevels);
    if (g.tap && g.tap->levelChoice) g.tap->levelChoice(g.tap->context, g.blockKind, *choice);
    ReconstructBandLevels(scratch->level, previousLevels, *choice, g.predictionFactor, lowRate, g.edges, g.bandCount,
                          levelsOut);
    PopScratchArray<LevelScratch>(arena, 1);
}

bool FollowsOtherLength(int32_t frameType) { return frameType == 3 || frameType == 5; }

// The FrameType of a frame whose blocks have the same length as this kind's.
int32_t SameLengthFrameType(int32_t blockKind) { return blockKind == 1 ? 8 : 2; }

}  // namespace

void QuantisePredictionGain(float rho, float *gainOut, int32_t *indexOut) {
    int32_t index = static_cast<int32_t>(std::trunc(rho * kPredictionGainScale + kLevelPredictionGainStep));
    // The field has one bit: a negative fit means no prediction.
    if (index > 1) index = 1;
    if (index < 0) index = 0;
    *indexOut = index;
    *gainOut = static_cast<float>(index) * kLevelPredictionGainStep;
}

void QuantiseLongBandLevels(ScratchArena *arena, const float *weights, float *levelsOut, const float *values,
                            int32_t *indices, int32_t *choice, int32_t, int32_t frameType, float *energyMemory,
                            float *previousLevels, const EncoderState *state) {
    const LevelGeometry g = GeometryOf(state, 0);
    const bool fresh = FollowsOtherLength(frameType);
    QuantiseBlock(arena, g, weights, levelsOut, values, indices, choice, !fresh, fresh, energyMemory,
                  previousLevels, state->config.lowRateMono != 0);
}

void QuantiseBlockBandLevels(ScratchArena *arena, const float *weights, float *levelsOut, const float *values,
                             int32_t *indices, int32_t *choice, int32_t blockIndex, int32_t, int32_t previousFrameType,
                             float *energyMemory, float *previousLevels, int32_t blockKind,
                             const EncoderState *state) {
    const LevelGeometry g = GeometryOf(state, blockKind);
    // A block continues the previous one's length unless it opens a frame that
    // follows a frame of another block length.
    const bool fresh = blockIndex == 0 && previousFrameType != SameLengthFrameType(blockKind);
    QuantiseBlock(arena, g, weights, levelsOut, values, indices, choice, !fresh, fresh, energyMemory,
                  previousLevels, state->config.lowRateMono != 0);
}

void QuantiseBandLevels(ScratchArena *arena, const float *spectrum, const float *envelope, const float *periodic,
                        int32_t frameType, int32_t blockKind, int32_t *indices, int32_t *choices, float *weights,
                        float *values, float *levels, EncoderState *state) {
    const VariantConfig &c = state->config;
    BandLevelMemory *memory = state->bandLevelMemory;
    const int32_t L = c.longBlockLength;
    if (blockKind == 0) {
        for (int32_t ch = 0; ch < c.channelCount; ++ch) {
            const int32_t o = ch * L;
            for (int32_t k = o; k < o + L; ++k) {
                values[k] -= periodic[k];
                weights[k] = kWeightNumerator / envelope[k];
            }
            QuantiseLongBandLevels(arena, weights + o, levels + o, values + o, indices + ch * c.longLevelSplitCount,
                                   choices + ch, ch, frameType, memory->longEnergy + o,
                                   memory->longPreviousLevels + ch * c.longBandCount, state);
        }
    } else if (blockKind == 1 || blockKind == 2) {
        const bool medium = blockKind == 1;
        const int32_t a = medium ? c.mediumBlockLength : c.shortBlockLength;
        const int32_t n = medium ? c.mediumBlocksPerChannel : c.shortBlocksPerChannel;
        const int32_t nv = medium ? c.mediumLevelSplitCount : c.shortLevelSplitCount;
        const int32_t nb = medium ? c.mediumBandCount : c.shortBandCount;
        float *lastLevels = medium ? memory->lastMediumLevels : memory->lastShortLevels;
        float *energy = medium ? memory->mediumEnergy : memory->shortEnergy;
        float *previous = medium ? memory->mediumPreviousLevels : memory->shortPreviousLevels;
        float *normalised = c.lowRateMono ? nullptr : PushScratchArray<float>(arena, L);
        for (int32_t ch = 0; ch < c.channelCount; ++ch) {
            const int32_t o = ch * L;
            for (int32_t k = 0; k < a; ++k) weights[o + k] = kWeightNumerator / envelope[o + k];
            for (int32_t j = 1; j < n; ++j) CopyFloats(a, weights + o, weights + o + j * a);
            for (int32_t j = 0; j < n; ++j)
                for (int32_t k = 0; k < a; ++k) values[o + j * a + k] = spectrum[o + j * a + k] * envelope[o + k];
            const float *measured = values + o;
            if (normalised) {
                const double energySum = DotProduct(L, values + o, values + o);
                const float gain = static_cast<float>(kChannelNormalisedRms / std::sqrt((energySum + kChannelEnergyGuard) / L));
                ScaleCopy(L, gain, values + o, normalised);
                measured = normalised;
            }
            for (int32_t j = 0; j < n; ++j) {
                QuantiseBlockBandLevels(arena, weights + o + j * a, lastLevels + ch * a, measured + j * a,
                                        indices + (ch * n + j) * nv, choices + ch * n + j, j, ch,
                                        memory->previousFrameType, energy + ch * a, previous + ch * nb, blockKind,
                                        state);
                CopyFloats(a, lastLevels + ch * a, levels + o + j * a);
            }
        }
        if (normalised) PopScratchArray<float>(arena, L);
    }
    memory->previousFrameType = frameType;
}
