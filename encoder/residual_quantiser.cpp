#include "encoder/residual_quantiser.h"

#include <cmath>

#include "dsp/companding.h"
#include "dsp/dequantisers.h"
#include "encoder/codebook_pair_search.h"
#include "encoder/stereo_error.h"
#include "encoder/training_tap.h"
#include "encoder/tuned_search_lists.h"
#include "tables/codec_constants.h"

namespace {

constexpr int32_t kMaxValues = 4096;
constexpr int32_t kMaxSubvectorLength = 96;
constexpr int32_t kPaddedSubvectorLength = kMaxSubvectorLength + 8;
constexpr int32_t kMaxGroups = 32;
// One pass keeps nearly all of what more passes find (0.003 dB NMR less than
// two on the validation files) for half the time.
constexpr int32_t kRefinePasses = 1;
constexpr int32_t kRefineRateLimitKhz = 44;

// 16-bit weights span the whole positive range, 0 .. 32767 (kappa_w): weights
// keep 45 dB of range before they round to zero, and a target at the residual
// scale reaches 4 r where the weight is largest, saturating only beyond 8
// times the rms. (8192 loses 0.2 dB more against the float search on tones.)
constexpr float kIntegerWeightPeak = 32767.0f;
constexpr int kTargetShift = 13;
constexpr int64_t kTargetRoundingHalf = int64_t(1) << (kTargetShift - 1);
constexpr double kTargetClamp = 1099511627776.0;  // 2^40
constexpr float kWeightPeakFloor = 1e-30f;

// Ratio guards: the energies are sums of squared rows (about 1e6 a value)
// times positive weights, so 1e-20 only matters for an empty group
// (epsilon_1, epsilon_3); the frame gain is at least the scale's first level
// (epsilon_2).
constexpr double kLongRatioGuard = 1e-20;
constexpr double kFrameGainGuard = 1e-20;
constexpr double kBlockRatioGuard = 1e-20;

// A block gain g (codebook units, the block scale's value times K_val) makes
// the block's absolute gain Gamma g / s with Gamma the absolute frame gain, so
// the energy of the error g^2 m - 2 g s is the group's energy times Gamma / s
// (kappa_alpha): the correlation s already carries the old absolute gain.
constexpr double kBlockEnergyScale = 1.0 / kResidualScale;

// Borrowed view of one block kind's tables: the pointers belong to the encoder state, and nothing
// here is released.
struct ResidualKind {
    int32_t subvectorCount, candidates, rowStride, groupShift;
    const float *codebookA, *codebookB, *energyA, *energyB;
    const float *columnsA, *columnsB, *energyColumnsA, *energyColumnsB;  // 256-bit kernels only
    const int16_t *codebookA16, *codebookB16, *energyA16, *energyB16;
    int32_t rowStride16;
    const int32_t *positions, *starts;
    const SubvectorLayout *layout;
    int32_t blocksPerChannel, values;
};

// The braces fill ResidualKind by position, so the order of values must follow the order of its
// fields; swapping two pointers of one type would still compile. The padded and column tables are
// numbered differently from the block kinds: entries 0 and 1 are long, 2 and 3 short, 4 and 5
// medium, whereas the subvector layouts use the block kind itself (1 medium, 2 short).
ResidualKind KindOf(const EncoderState *state, int32_t blockKind) {
    const VariantConfig &c = state->config;
    const WorkingCodebooks &b = state->codebooks;
    const PaddedCodebooks &p = state->padded;
    const ColumnCodebooks &w = state->columns;
    const InterleaveTables &t = state->interleave;
    switch (blockKind) {
        case 1:
            return {c.mediumSubvectorCount, c.mediumCandidates, c.mediumRowStride, c.mediumLog2,
                    b.mediumCodebookA, b.mediumCodebookB, b.mediumEnergyA, b.mediumEnergyB,
                    w.codebook[4], w.codebook[5], w.energy[4], w.energy[5],
                    p.codebook[4], p.codebook[5], p.energy[4], p.energy[5], p.mediumRowStride,
                    t.mediumPositions, t.mediumStarts, &state->subvectorLayout[1],
                    c.mediumBlocksPerChannel, c.mediumBlockTotal * c.mediumBlockLength};
        case 2:
            return {c.shortSubvectorCount, c.shortCandidates, c.shortRowStride, c.shortLog2,
                    b.shortCodebookA, b.shortCodebookB, b.shortEnergyA, b.shortEnergyB,
                    w.codebook[2], w.codebook[3], w.energy[2], w.energy[3],
                    p.codebook[2], p.codebook[3], p.energy[2], p.energy[3], p.shortRowStride,
                    t.shortPositions, t.shortStarts, &state->subvectorLayout[2],
                    c.shortBlocksPerChannel, c.shortBlockTotal * c.shortBlockLength};
        default:
            return {c.longSubvectorCount, c.longCandidates, c.longRowStride, c.longLog2,
                    b.longCodebookA, b.longCodebookB, b.longEnergyA, b.longEnergyB,
                    w.codebook[0], w.codebook[1], w.energy[0], w.energy[1],
                    p.codebook[0], p.codebook[1], p.energy[0], p.energy[1], p.longRowStride,
                    t.longPositions, t.longStarts, &state->subvectorLayout[0],
                    1, c.channelCount * c.longBlockLength};
    }
}

// The range is tested on the double before the cast, since converting an out-of-range value to
// int16_t is undefined.
int16_t RoundToInt16(double v) {
    const double r = std::nearbyint(v);
    if (r >= 32767.0) return 32767;
    if (r <= -32768.0) return -32768;
    return static_cast<int16_t>(r);
}

}  // namespace

int16_t TargetToInt16(double weightedTarget, bool roundAtTargetScale) {
    // Beyond 2^40 every value saturates; the clamp keeps the integer conversion defined.
    const double limited = weightedTarget > kTargetClamp    ? kTargetClamp
                           : weightedTarget < -kTargetClamp ? -kTargetClamp
                                                            : weightedTarget;
    const int64_t rounded = static_cast<int64_t>(std::nearbyint(limited));
    const int64_t shifted = (rounded + (roundAtTargetScale ? kTargetRoundingHalf : 0)) >> kTargetShift;
    // A target beyond 2^28 would wrap to the opposite sign in 16 bits and steer
    // the search to the negated rows; it saturates instead.
    if (shifted > 32767) return 32767;
    if (shifted < -32768) return -32768;
    return static_cast<int16_t>(shifted);
}

namespace {

// The per-frame temporaries, in one push.
struct ResidualScratch {
    float target[kMaxValues];                 // weighted target x of every value
    int16_t target16[kMaxValues];             // 16-bit path only
    int16_t weight16[kMaxValues];
    float subTarget[kMaxSubvectorLength];
    float subWeight[kMaxSubvectorLength];
    float chosen[kMaxSubvectorLength];
    int16_t subTarget16[kPaddedSubvectorLength];
    int16_t subWeight16[kPaddedSubvectorLength];
    double correlation[kMaxGroups];
    double energy[kMaxGroups];
    float groupGain[kMaxGroups];
    float rowEnergy[2][kCodebookRows];  // the wide preselection's energy terms, for the refinement
};

// The float and 16-bit lists can share storage because the path is fixed for a whole call.
union CandidatePair {
    CandidateList floatLists[2];
    CandidateList16 integerLists[2];
};

}  // namespace

// Starts from the index the compander gives and tries the level on either side, keeping the one
// with the least error. The companded rounding is nearest on the compander's curve, which need not
// be the level of least squared error.
void QuantiseGainWithNeighbours(float value, float correlation, float energy, float step, float peak, float mu,
                                int32_t levels, int32_t *indexOut, float *gainOut) {
    int32_t index;
    float gain, reciprocal;
    QuantiseCompanded(value, &index, &gain, &reciprocal, peak, mu, step);
    // An index past the table is pulled back to the last level, and its gain must be recomputed to
    // match.
    if (index > levels - 1) {
        index = levels - 1;
        gain = kGainNeighbourScale * DequantiseGainIndex(index, step, peak, mu);
    }
    // Squared error of gain g without its constant term, which is the same for every candidate, so
    // results may be negative. In the form g^2 m - 2 g s, m = 2 and s = 3 give -4.5 at g = 1.5 and
    // -4 at g = 1 or 2.
    auto error = [correlation, energy](double g) {
        return (g * energy - kGainErrorCorrelationFactor * double(correlation)) * g;
    };
    // Both neighbours are taken from this starting index, as index itself may move up before the
    // lower one is tried. The strict comparisons keep the earlier candidate on a tie, and the end
    // levels have one neighbour at most.
    const int32_t first = index;
    double bestError = error(gain);
    if (first + 1 < levels) {
        const float above = kGainNeighbourScale * DequantiseGainIndex(first + 1, step, peak, mu);
        const double e = error(above);
        if (e < bestError) {
            bestError = e;
            index = first + 1;
            gain = above;
        }
    }
    if (first - 1 >= 0) {
        const float below = kGainNeighbourScale * DequantiseGainIndex(first - 1, step, peak, mu);
        const double e = error(below);
        if (e < bestError) {
            index = first - 1;
            gain = below;
        }
    }
    *indexOut = index;
    *gainOut = gain;
}

void QuantiseSpectralResidual(ScratchArena *arena, const float *residual, float *weights, FrameRecord *record,
                              const float *gains, int32_t *gainWords, int32_t blockKind, const EncoderState *state) {
    if (blockKind < 0 || blockKind > 2) return;
    const VariantConfig &c = state->config;
    const ResidualKind kind = KindOf(state, blockKind);
    const bool integer = state->integerPath != 0;
    ResidualScratch *s = PushScratchArray<ResidualScratch>(arena, 1);
    CandidatePair *pairs = PushScratchArray<CandidatePair>(arena, 1);
    for (int32_t g = 0; g < kMaxGroups; ++g) s->correlation[g] = s->energy[g] = 0.0;
    const int32_t V = kind.values < kMaxValues ? kind.values : kMaxValues;

    if (!integer) {
        for (int32_t v = 0; v < V; ++v) {
            weights[v] *= weights[v];
            s->target[v] = residual[v] * weights[v];
        }
    } else {
        float peak = 0.0f;
        for (int32_t v = 0; v < V; ++v) {
            const float magnitude = std::fabs(weights[v]);
            if (magnitude > peak) peak = magnitude;
        }
        const float squaredPeak = peak * peak;
        const bool roundTargets = TunedProfile(state);
        const float scale = kIntegerWeightPeak / (squaredPeak > kWeightPeakFloor ? squaredPeak : kWeightPeakFloor);
        for (int32_t v = 0; v < V; ++v) {
            weights[v] = scale * weights[v] * weights[v];
            s->target[v] = residual[v] * weights[v];
            s->weight16[v] = RoundToInt16(weights[v]);
            s->target16[v] = TargetToInt16(s->target[v], roundTargets);
        }
        for (int32_t k = 0; k < kPaddedSubvectorLength; ++k) s->subTarget16[k] = s->subWeight16[k] = 0;
    }

    // Tuned stereo only: the stereo error measured in left and right (encoder/stereo_error.h).
    StereoCrossSearch *stereoCross =
        TunedProfile(state) ? BeginStereoCross(arena, state->stereoCross, blockKind, c.longBlockLength) : nullptr;

    const ResidualSearchLists lists = ChooseResidualSearchLists(state, blockKind, kind.candidates);
    // The tuned encoder refines each chosen pair by alternate re-picks below
    // 44.1 kHz: there it gains 0.03-0.12 dB of mean NMR for about a sixth more
    // encoding time, which the encoder has to spare against its peers; at
    // 44.1 kHz it would gain 0.06-0.15 dB but make the encoder slower than
    // they are. After an exhaustive search (which keeps every row at the sign
    // of its correlation) a re-pick can still flip a sign: 0.01 dB, at every
    // rate, since that search promises no speed. Mono material in stereo at
    // 44.1 kHz refines too (silentSideFrame): every subvector there is half
    // mid, half side, the side's half weighs next to nothing, and pairs ranked
    // from each codebook alone fit the mid's half poorly (validation speech:
    // PESQ +0.02 to +0.05, NMR -0.2 dB; 11 % more encoding time for those
    // streams only).
    const bool refine = TunedProfile(state) && (state->exhaustiveSearch || c.sampleRateKhz < kRefineRateLimitKhz ||
                                                state->silentSideFrame);
    const int32_t refinePasses = refine ? kRefinePasses : 0;
    int32_t *indexWords = record->words + kRecordResidualIndices;
    for (int32_t i = 0; i < kind.subvectorCount; ++i) {
        int32_t length = kind.layout->lengths[i];
        if (length > kMaxSubvectorLength) length = kMaxSubvectorLength;
        const int32_t bits = kind.layout->bitCounts[i];
        const int32_t signA = ((bits + 1) >> 1) - 6, signB = (bits >> 1) - 6;
        const int32_t *pos = kind.positions + kind.starts[i];
        for (int32_t k = 0; k < length; ++k) {
            s->subTarget[k] = s->target[pos[k]];
            s->subWeight[k] = weights[pos[k]];
        }
        // The column tables hold rows up to the stride.
        if (!integer && state->wideKernels && length <= kind.rowStride) {
#if defined(QAR_WIDE_KERNELS)
            CandidateList *a = &pairs->floatLists[0], *b = &pairs->floatLists[1];
            PreselectCodebookCandidatesWide(length, signA, kCodebookRows, lists.keepA, s->subTarget, kind.columnsA,
                                            kind.energyColumnsA, s->subWeight, a,
                                            refinePasses ? s->rowEnergy[0] : nullptr);
            PreselectCodebookCandidatesWide(length, signB, kCodebookRows, lists.keepB, s->subTarget, kind.columnsB,
                                            kind.energyColumnsB, s->subWeight, b,
                                            refinePasses ? s->rowEnergy[1] : nullptr);
            if (lists.prune) PruneCandidateLists(a, b);
            SearchCodebookPairWide(arena, i, length, signA, signB, a, b, indexWords, kind.subvectorCount,
                                   s->subWeight, kind.codebookA, kind.codebookB, kind.rowStride, s->chosen);
#endif
            if (refinePasses)
                RefineCodebookPair(arena, i, length, signA, signB, refinePasses, s->subTarget, s->subWeight,
                                   kind.codebookA, kind.energyA, kind.codebookB, kind.energyB, kind.rowStride,
                                   RowColumns{kind.columnsA, kind.energyColumnsA, s->rowEnergy[0]},
                                   RowColumns{kind.columnsB, kind.energyColumnsB, s->rowEnergy[1]}, indexWords,
                                   kind.subvectorCount, s->chosen);
        } else if (!integer) {
            CandidateList *a = &pairs->floatLists[0], *b = &pairs->floatLists[1];
            PreselectCodebookCandidates(arena, length, signA, kCodebookRows, lists.keepA, s->subTarget, kind.codebookA,
                                        kind.energyA, kind.rowStride, s->subWeight, a);
            PreselectCodebookCandidates(arena, length, signB, kCodebookRows, lists.keepB, s->subTarget, kind.codebookB,
                                        kind.energyB, kind.rowStride, s->subWeight, b);
            if (lists.prune) PruneCandidateLists(a, b);
            SearchCodebookPair(arena, i, length, signA, signB, a, b, indexWords, kind.subvectorCount, s->subWeight,
                               kind.codebookA, kind.codebookB, kind.rowStride, s->chosen);
            if (refinePasses)
                RefineCodebookPair(arena, i, length, signA, signB, refinePasses, s->subTarget, s->subWeight,
                                   kind.codebookA, kind.energyA, kind.codebookB, kind.energyB, kind.rowStride,
                                   RowColumns{nullptr, nullptr, nullptr}, RowColumns{nullptr, nullptr, nullptr},
                                   indexWords, kind.subvectorCount, s->chosen);
        } else {
            for (int32_t k = 0; k < length; ++k) {
                s->subTarget16[k] = s->target16[pos[k]];
                s->subWeight16[k] = s->weight16[pos[k]];
            }
            // Past the subvector the copies must read as zero (whole groups of 8).
            for (int32_t k = length; k < ((length + 7) & ~7); ++k) s->subTarget16[k] = s->subWeight16[k] = 0;
            CandidateList16 *a = &pairs->integerLists[0], *b = &pairs->integerLists[1];
            PreselectCodebookCandidates16(arena, length, signA, kCodebookRows, lists.keepA, s->subTarget16,
                                          kind.codebookA16, kind.energyA16, kind.rowStride16, s->subWeight16, a);
            PreselectCodebookCandidates16(arena, length, signB, kCodebookRows, lists.keepB, s->subTarget16,
                                          kind.codebookB16, kind.energyB16, kind.rowStride16, s->subWeight16, b);
            if (lists.prune) PruneCandidateLists16(a, b);
            SearchCodebookPair16(arena, i, length, signA, signB, a, b, indexWords, kind.subvectorCount,
                                 s->subWeight16, kind.codebookA16, kind.codebookB16, kind.rowStride16, s->chosen);
            if (refinePasses)
                RefineCodebookPair16(arena, i, length, signA, signB, refinePasses, s->subTarget16, s->subWeight16,
                                     kind.codebookA16, kind.energyA16, kind.codebookB16, kind.energyB16,
                                     kind.rowStride16, indexWords, kind.subvectorCount, s->chosen);
        }
        if (state->trainingTap && state->trainingTap->residual)
            state->trainingTap->residual(state->trainingTap->context, blockKind, i, length, s->subTarget, s->subWeight,
                                    indexWords[i], indexWords[i + kind.subvectorCount]);
        // Gain statistics of every group the subvector touches.
        for (int32_t k = 0; k < length; ++k) {
            int32_t group = pos[k] >> kind.groupShift;
            if (group >= kMaxGroups) group = kMaxGroups - 1;
            const double y = s->chosen[k];
            s->correlation[group] += y * s->subTarget[k];
            s->energy[group] += y * y * s->subWeight[k];
        }
        if (stereoCross) {
            ShiftPartnerTargets(stereoCross, pos, length, s->chosen, residual, weights, s->correlation, s->energy,
                                kind.groupShift, s->target);
            if (integer)
                for (int32_t k = 0; k < length; ++k) {
                    const int32_t partner = pos[k] < c.longBlockLength ? pos[k] + c.longBlockLength
                                                                       : pos[k] - c.longBlockLength;
                    s->target16[partner] = TargetToInt16(s->target[partner], TunedProfile(state));
                }
        }
    }
    EndStereoCross(arena, stereoCross);

    if (blockKind == 0) {
        for (int32_t ch = 0; ch < c.channelCount; ++ch) {
            const double correlation = s->correlation[ch] * gains[ch];
            const double ratio = correlation / (s->energy[ch] + kLongRatioGuard);
            QuantiseGainWithNeighbours(static_cast<float>(ratio * kResidualGainScale),
                                       static_cast<float>(correlation), static_cast<float>(s->energy[ch]),
                                       c.globalGainStep, c.globalGainPeak, c.globalGainMu, c.globalGainLevels,
                                       &gainWords[ch], &s->groupGain[ch]);
            if (state->trainingTap && state->trainingTap->residualGain)
                state->trainingTap->residualGain(state->trainingTap->context, 0, ch, s->groupGain[ch]);
        }
    } else {
        const int32_t n = kind.blocksPerChannel;
        for (int32_t ch = 0; ch < c.channelCount; ++ch) {
            const int32_t group = ch * (n + 1);
            const double frameGain = DequantiseGainIndex(gainWords[group], c.globalGainStep, c.globalGainPeak,
                                                         c.globalGainMu);
            const double alpha = kBlockEnergyScale * frameGain;
            const double beta = kResidualGainScale / (frameGain + kFrameGainGuard);
            for (int32_t j = 0; j < n; ++j) {
                const int32_t G = ch * n + j;
                const double correlation = s->correlation[G] * gains[G];
                const double ratio = correlation / (s->energy[G] + kBlockRatioGuard);
                QuantiseGainWithNeighbours(static_cast<float>(ratio * beta * kResidualGainScale),
                                           static_cast<float>(correlation), static_cast<float>(s->energy[G] * alpha),
                                           c.blockGainStep, c.blockGainPeak, c.globalGainMu, c.blockGainLevels,
                                           &gainWords[group + 1 + j], &s->groupGain[G]);
                if (state->trainingTap && state->trainingTap->residualGain)
                    state->trainingTap->residualGain(state->trainingTap->context, blockKind, G, s->groupGain[G]);
            }
        }
    }
    PopScratchArray<CandidatePair>(arena, 1);
    PopScratchArray<ResidualScratch>(arena, 1);
}
