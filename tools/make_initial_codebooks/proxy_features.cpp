/*
 * Turns audio signals into training data by an open-loop analysis. Each signal is cut into frames
 * of 2n samples that advance by n; a frame gives a predictor b and its envelope frequencies, and b
 * then flattens the MDCT of the long, medium and short blocks around the frame's centre.
 * MeasureLevels reduces a flattened block to normalised band levels and to the rms values that
 * scale its coefficients. Smoothing uses the block before, so frames must be visited in time
 * order.
 */
#include "proxy_features.h"

#include <cmath>

#include "lpc_analysis.h"
#include "mdct.h"

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kSilentMeanSquare = 1e-9;        // about -90 dBFS
constexpr double kResidualValuesPerKind = 1.2e6;  // enough for the residual training

// Working state of one block kind. The tables stay fixed during the extraction; previousValid is
// cleared at a gap or signal end, while blockCounter runs on across signals, so thinning is spread
// over all of them.
struct KindContext {
    int length;
    const uint16_t *edges;
    int bandCount;
    MdctPlan mdct;
    std::vector<double> flattenedPrevious;  // energy smoothing of the low-rate design
    bool previousValid = false;
    int keepEvery = 1;
    long blockCounter = 0;
    std::vector<double> cosines, sines;  // cos and sin of j w_i at every bin i, j = 0 .. order
};

// Band levels of one flattened block, normalised to mean 1, minus 1; false for a silent block.
bool MeasureLevels(KindContext &k, const std::vector<double> &flat, bool smoothEnergy, float *levels,
                   std::vector<double> &bandRms) {
    double total = 0;
    int start = 0;
    // edges[b] is the exclusive end of band b and the start of the next one. No band may be empty,
    // since its width is a divisor.
    for (int b = 0; b < k.bandCount; ++b) {
        const int end = k.edges[b];
        double energy = 0, plain = 0;
        for (int j = start; j < end; ++j) {
            plain += flat[j] * flat[j];
            energy += flat[j] * flat[j];
            // The two blocks' energies are added, not averaged: the factor is common to all bands
            // and cancels in the normalisation below. plain leaves the previous block out, because
            // this block's coefficients are scaled by their own rms.
            if (smoothEnergy && k.previousValid) energy += k.flattenedPrevious[j] * k.flattenedPrevious[j];
        }
        bandRms[b] = std::sqrt(plain / (end - start));
        levels[b] = float(std::sqrt(energy / (end - start)));
        total += levels[b];
        start = end;
    }
    if (!(total > 1e-30)) return false;
    // Levels 1 and 3 in two bands have total 4 and become -0.5 and 0.5, so a block's values sum to
    // zero.
    for (int b = 0; b < k.bandCount; ++b) levels[b] = float(levels[b] * k.bandCount / total - 1.0);
    return true;
}

}  // namespace

GroupFeatures ExtractGroupFeatures(const GroupPlan &plan, const std::vector<const std::vector<float> *> &signals) {
    const VariantParameters &p = *plan.shared;
    const int n = p.longBlockLength, order = p.lsfOrder;
    const bool lowRateMono = plan.generation == 0;  // every generation-0 variant is a low-rate mono one
    GroupFeatures features;
    features.order = order;

    double totalSamples = 0;
    for (const std::vector<float> *s : signals) totalSamples += double(s->size());

    KindContext kinds[3];
    const int lengths[3] = {n, plan.mediumBlockLength, plan.shortBlockLength};
    const uint16_t *edges[3] = {plan.bands.longEdges, plan.bands.mediumEdges, plan.bands.shortEdges};
    const int bandCounts[3] = {plan.bands.longBandCount, plan.bands.mediumBandCount, plan.bands.shortBandCount};
    for (int k = 0; k < 3; ++k) {
        kinds[k].length = lengths[k];
        kinds[k].edges = edges[k];
        kinds[k].bandCount = bandCounts[k];
        kinds[k].mdct = MakeMdctPlan(lengths[k]);
        kinds[k].flattenedPrevious.assign(lengths[k], 0.0);
        // Each kind yields about one coefficient per input sample, so one limit suits all three.
        // 12 million samples give keepEvery 10, which keeps every tenth block.
        kinds[k].keepEvery = std::max(1, int(totalSamples / kResidualValuesPerKind));
        // Each bin owns a row of order + 1 entries, found again at i * (order + 1); w is the bin's
        // centre frequency.
        for (int i = 0; i < lengths[k]; ++i)
            for (int j = 0; j <= order; ++j) {
                const double w = kPi * (i + 0.5) / lengths[k];
                kinds[k].cosines.push_back(std::cos(j * w));
                kinds[k].sines.push_back(std::sin(j * w));
            }
        features.kinds[k].blockLength = lengths[k];
        features.kinds[k].bandCount = bandCounts[k];
    }

    const std::vector<double> window = MakeSineWindow(2 * n);
    std::vector<double> flat, bandRms(64);
    std::vector<float> levels(64);
    for (const std::vector<float> *signal : signals) {
        const float *x = signal->data();
        const long length = long(signal->size());
        FeatureRun lsfRun;
        FeatureRun levelRuns[3];
        // Clearing previousValid along with the runs stops the energy smoothing from reaching
        // across a gap or into the next signal.
        auto endRuns = [&]() {
            if (!lsfRun.values.empty()) features.lsfRuns.push_back(std::move(lsfRun));
            lsfRun = FeatureRun();
            for (int k = 0; k < 3; ++k) {
                if (!levelRuns[k].values.empty()) features.kinds[k].levelRuns.push_back(std::move(levelRuns[k]));
                levelRuns[k] = FeatureRun();
                kinds[k].previousValid = false;
            }
        };
        for (long t = 1; (t + 1) * n <= length; ++t) {
            const float *frame = x + (t - 1) * n;
            double r[kMaxOrder + 1], a[kMaxOrder + 1], b[kMaxOrder + 1], lsf[kMaxOrder];
            ComputeWindowedAutocorrelation(frame, window.data(), 2 * n, order, r);
            if (r[0] / (2 * n) < kSilentMeanSquare) {
                endRuns();
                continue;
            }
            ApplyLagWindow(r, order, p.lagWindowWidth, plan.sampleRate);
            if (!SolveLevinson(r, order, a) || !RefitSquareRootEnvelope(a, order, b) ||
                !ConvertPredictorToLsf(b, order, lsf)) {
                endRuns();
                continue;
            }
            for (int j = 0; j < order; ++j) lsfRun.values.push_back(float(lsf[j]));

            for (int k = 0; k < 3; ++k) {
                KindContext &kind = kinds[k];
                const int N = kind.length;
                flat.assign(N, 0.0);
                // The inverse envelope depends only on the bin, so it is shared by the frame's blocks.
                std::vector<double> inverse(N);
                for (int i = 0; i < N; ++i) {
                    const double *c = &kind.cosines[size_t(i) * (order + 1)];
                    const double *s = &kind.sines[size_t(i) * (order + 1)];
                    double re = 0, im = 0;
                    for (int j = 0; j <= order; ++j) {
                        re += b[j] * c[j];
                        im -= b[j] * s[j];
                    }
                    inverse[i] = re * re + im * im;
                }
                for (int j = 0; j < n / N; ++j) {
                    // The n / N blocks tile the n samples around the frame's centre. With n = 256,
                    // N = 64 and t = 1 the block centres are 160, 224, 288 and 352, and the one
                    // long block is centred on 256.
                    const long centre = t * n - n / 2 + long(j) * N + N / 2;
                    const long first = centre - N;
                    if (first < 0 || first + 2 * N > length) {
                        kind.previousValid = false;
                        continue;
                    }
                    ComputeMdct(kind.mdct, x + first, flat.data());
                    for (int i = 0; i < N; ++i) flat[i] *= inverse[i];
                    const bool measured = MeasureLevels(kind, flat, lowRateMono, levels.data(), bandRms);
                    // Must follow MeasureLevels, which still needs the block before this one.
                    kind.flattenedPrevious = flat;
                    kind.previousValid = measured;
                    if (!measured) continue;
                    levelRuns[k].values.insert(levelRuns[k].values.end(), levels.begin(),
                                               levels.begin() + kind.bandCount);
                    if (kind.blockCounter++ % kind.keepEvery != 0) continue;
                    std::vector<float> &out = features.kinds[k].residual;
                    int start = 0;
                    for (int band = 0; band < kind.bandCount; ++band) {
                        const int end = kind.edges[band];
                        // With smoothing, a block can pass on the previous block's energy while
                        // its own band is zero, hence the guard.
                        const double scale = bandRms[band] > 0 ? 1.0 / bandRms[band] : 0.0;
                        for (int i = start; i < end; ++i) out.push_back(float(flat[i] * scale));
                        start = end;
                    }
                    // Bins above the last band become zeros, so residual stays a whole number of
                    // blocks of N values; BuildResidualVectors relies on this when it divides by
                    // the length.
                    for (int i = start; i < N; ++i) out.push_back(0.0f);
                }
            }
        }
        endRuns();
    }
    return features;
}
