// The predictive two-stage envelope quantiser.
//
// Set 0 predicts each frequency from the previous frame's codebook vector
// with a per-frequency coefficient; set 1 does not predict (coefficients 0),
// which serves onsets and is what the first frame after open uses. The first
// stage therefore learns both kinds of targets: predicted targets
// t = (l - c m) / (1 - c) and plain frequencies l; the second stage learns,
// per split, what the first leaves.
//
// Steps: per-frequency coefficients from the open-loop target recursion;
// for a few scalings of them an open-loop k-means start, judged by running
// the quantiser closed loop over the training frames; then closed-loop
// re-estimation of both stages for the best scaling (each row becomes the
// weighted mean of what the frames that chose it wanted from it).
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "deterministic_random.h"
#include "kmeans.h"
#include "lpc_analysis.h"
#include "trainers.h"

namespace {

// Turns runs of line spectral frequencies into one flat codebook array, and scores such an array
// on other runs. Training and scoring share the same closed-loop search, so both judge the tables
// alike. A model object carries the tables between steps: it is sized from the variant parameters,
// must receive its prediction coefficients before the open-loop start, and is then refined from
// the per-frame records which the search collects. The flat array holds first-stage rows,
// second-stage rows and coefficients, and the scoring entry point relies on that order.
constexpr double kPi = 3.14159265358979323846;
// One-tap moving-average prediction through the codebook memory is only
// stable for c < 1/2 (the target recursion has its pole at -c / (1 - c)).
constexpr double kMaxPrediction = 0.45;
constexpr double kPredictionGridStep = 0.025;
// The factor 0.0 makes set 0 unpredicted as well, so prediction is kept only if it lowers the
// closed-loop distortion.
const double kPredictionScalings[] = {0.0, 0.5, 0.75, 1.0};
// In radians, like the frequencies themselves.
constexpr float kMinimumGap = 0.005f;
constexpr int kIterations = 30;
constexpr int kClosedLoopIterations = 4;
constexpr int kFirstStageCandidates = 4;
constexpr size_t kMaxPoints = 120000;
constexpr double kOutlierDb = 2.0;

// Returns splits + 1 edges; split k covers frequencies bounds[k] up to but not including bounds[k
// + 1]. For order 16, two splits give {0, 7, 16}, three give {0, 4, 11, 16} and four give {0, 3,
// 7, 11, 16}.
std::vector<int> SplitBounds(int order, int splits) {
    switch (splits) {
        case 1: return {0, order};
        case 2: return {0, order / 2 - 1, order};
        case 3: return {0, order / 3 - 1, order - order / 3, order};
        case 4: return {0, order / 4 - 1, order / 2 - 1, order / 4 + order / 2 - 1, order};
        default: return {};
    }
}

// Inverse-spacing weights, normalised to mean 1: narrow pairs (formant peaks)
// matter most to the envelope.
void ComputeSpacingWeights(const float *l, int order, float *w) {
    double total = 0;
    for (int k = 0; k < order; ++k) {
        // The ends of the range, 0 and pi, stand in as neighbours of the first and last frequency.
        const double below = l[k] - (k ? l[k - 1] : 0.0);
        const double above = (k + 1 < order ? l[k + 1] : kPi) - l[k];
        // Flooring each spacing at 0.01 caps the raw weight at 200, so two coinciding frequencies
        // cannot divide by zero or swamp the rest. Spacings of 0.1 and 0.2 give 10 + 5 = 15.
        w[k] = float(1.0 / std::max(below, 0.01) + 1.0 / std::max(above, 0.01));
        total += w[k];
    }
    for (int k = 0; k < order; ++k) w[k] = float(w[k] * order / total);
}

// Per frequency, the coefficient whose targets, scaled back by (1 - c), spread least.
std::vector<double> ChoosePredictor(const std::vector<FeatureRun> &runs, int order) {
    // The mean of the plain frequencies serves as the centre for every coefficient tried. That
    // fits because the target recursion has unit gain for a constant input: if l and the previous
    // target are both v, then (v - c v) / (1 - c) = v.
    std::vector<double> mean(order, 0.0);
    double frames = 0;
    for (const FeatureRun &run : runs)
        for (size_t i = 0; i < run.values.size(); i += order) {
            for (int j = 0; j < order; ++j) mean[j] += run.values[i + j];
            frames += 1;
        }
    for (double &m : mean) m /= std::max(frames, 1.0);
    std::vector<double> best(order, 0.0);
    for (int j = 0; j < order; ++j) {
        double bestSpread = 1e300;
        // The small tolerance keeps the last grid point, 0.45, although repeated adding of 0.025
        // may land slightly above it.
        for (double c = 0; c <= kMaxPrediction + 1e-9; c += kPredictionGridStep) {
            double spread = 0;
            for (const FeatureRun &run : runs) {
                // The first frame has no predecessor, so its own value acts as its target and
                // starts the recursion. A run must therefore hold at least one frame.
                double previous = run.values[j];
                for (size_t i = order; i < run.values.size(); i += order) {
                    const double target = (run.values[i + j] - c * previous) / (1.0 - c);
                    // An error in the target shrinks by (1 - c) on its way back to a frequency.
                    // With c = 0.4 a target 0.1 off the mean counts as 0.06, squared 0.0036;
                    // without the factor larger coefficients would look worse than they are.
                    spread += (1.0 - c) * (1.0 - c) * (target - mean[j]) * (target - mean[j]);
                    previous = target;
                }
            }
            // The strict comparison keeps the smaller coefficient on a tie.
            if (spread < bestSpread) {
                bestSpread = spread;
                best[j] = c;
            }
        }
    }
    return best;
}

// Codebook rows used without prediction must be valid frequencies.
void MakeAscending(float *row, int order) {
    // After sorting, the forward pass pushes frequencies up to keep the gap: 1.000 and 1.002
    // become 1.000 and 1.005. That can push the top ones past pi, so the last is clamped and the
    // backward pass moves its neighbours down again. The backward pass must come last, since the
    // clamp may close gaps the forward pass had opened.
    std::sort(row, row + order);
    row[0] = std::max(row[0], kMinimumGap);
    for (int j = 1; j < order; ++j) row[j] = std::max(row[j], row[j - 1] + kMinimumGap);
    row[order - 1] = std::min(row[order - 1], float(kPi) - kMinimumGap);
    for (int j = order - 2; j >= 0; --j) row[j] = std::min(row[j], row[j + 1] - kMinimumGap);
}

// The tables in float, plus the shape needed to index them. A second-stage row spans the full
// order, but its columns are independent per split: a frame may take row 3 in one split and row 9
// in the next, so a row as a whole has no meaning of its own.
struct LsfModel {
    int order = 0, firstRows = 0, secondRows = 0;
    std::vector<int> bounds;
    std::vector<float> first, second;          // rows of `order`
    std::vector<std::vector<double>> predictor;  // per set
};

// One frame as the quantiser coded it.
struct CodedFrame {
    // One second-stage row per split; entries beyond the split count stay 0.
    int set, firstRow, rows[4];
    // Fixed arrays, so the order must not exceed kMaxOrder.
    float target[kMaxOrder], weight[kMaxOrder];  // weight: in the target domain
    double distortion;                           // dB
};

// Weighted squared distance over the half-open range lo to hi, which lets one function serve both
// a single split and the whole vector.
double Weighted(const float *x, const float *y, const float *w, int lo, int hi) {
    double d = 0;
    for (int j = lo; j < hi; ++j) d += double(w[j]) * (x[j] - y[j]) * (x[j] - y[j]);
    return d;
}

// Closed loop over one run: the memory holds the previous winner's codebook vector.
void QuantiseRun(const LsfModel &m, const FeatureRun &run, std::vector<CodedFrame> *coded, double *sdSum,
                 size_t *outliers, size_t *frames) {
    const int p = m.order;
    std::vector<float> memory(p, 0.0f), w(p), t(p), y(p), bestY(p), q(p), bestQ(p);
    for (size_t i = 0; i < run.values.size(); i += p) {
        const float *l = &run.values[i];
        // Without a memory every set codes the plain frequencies, so all sets reach the same
        // distance in the first frame and the strict comparison below records set 0.
        const bool predicted = i > 0;
        ComputeSpacingWeights(l, p, w.data());
        double best = 1e300;
        CodedFrame frame = {};
        for (size_t s = 0; s < m.predictor.size(); ++s) {
            const std::vector<double> &c = m.predictor[s];
            for (int j = 0; j < p; ++j) {
                const double n = predicted ? 1.0 - c[j] : 1.0;
                // Solves l = c m + (1 - c) t for t. With l = 1.0, c = 0.4 and m = 0.9 the target
                // is (1.0 - 0.36) / 0.6 = 1.067.
                t[j] = float((l[j] - (predicted ? c[j] * memory[j] : 0.0)) / n);
            }
            // Four first-stage candidates by unweighted distance.
            int candidates[kFirstStageCandidates];
            std::vector<double> e(m.firstRows);
            for (int r = 0; r < m.firstRows; ++r) {
                double d = 0;
                for (int j = 0; j < p; ++j) {
                    const double v = t[j] - m.first[size_t(r) * p + j];
                    d += v * v;
                }
                e[r] = d;
            }
            // Taking the minimum and then overwriting it with a huge value yields the next best
            // row on the following pass. The first stage needs at least four rows for the
            // candidates to be distinct.
            for (int k = 0; k < kFirstStageCandidates; ++k) {
                candidates[k] = int(std::min_element(e.begin(), e.end()) - e.begin());
                e[candidates[k]] = 1e300;
            }
            for (int first : candidates) {
                int rows[4] = {0, 0, 0, 0};
                // The distance is a sum over frequencies, so for a fixed first-stage row each
                // split can be searched on its own, without trying combinations of rows.
                for (size_t k = 0; k + 1 < m.bounds.size(); ++k) {
                    double splitBest = 1e300;
                    for (int r = 0; r < m.secondRows; ++r) {
                        for (int j = m.bounds[k]; j < m.bounds[k + 1]; ++j)
                            y[j] = m.first[size_t(first) * p + j] + m.second[size_t(r) * p + j];
                        const double d = Weighted(t.data(), y.data(), w.data(), m.bounds[k], m.bounds[k + 1]);
                        if (d < splitBest) {
                            splitBest = d;
                            rows[k] = r;
                        }
                    }
                    // The search leaves the last row tried in y, so the winning row has to be
                    // written back before y is used.
                    for (int j = m.bounds[k]; j < m.bounds[k + 1]; ++j)
                        y[j] = m.first[size_t(first) * p + j] + m.second[size_t(rows[k]) * p + j];
                }
                for (int j = 0; j < p; ++j) {
                    const double n = predicted ? 1.0 - c[j] : 1.0;
                    // Undoes the target step: 0.6 * 1.067 + 0.36 gives 1.0 again.
                    q[j] = float(n * y[j] + (predicted ? c[j] * memory[j] : 0.0));
                }
                // Candidates are compared as frequencies, not as targets, because the target scale
                // differs between sets with different coefficients.
                const double d = Weighted(l, q.data(), w.data(), 0, p);
                if (d < best) {
                    best = d;
                    frame.set = int(s);
                    frame.firstRow = first;
                    std::copy(rows, rows + 4, frame.rows);
                    for (int j = 0; j < p; ++j) {
                        const double n = predicted ? 1.0 - c[j] : 1.0;
                        frame.target[j] = t[j];
                        // An error in the codebook vector moves the frequency by n times as much,
                        // so its squared error counts n * n. With w = 1.5 and c = 0.4 the weight
                        // is 1.5 * 0.36 = 0.54.
                        frame.weight[j] = float(w[j] * n * n);
                    }
                    bestY = y;
                    bestQ = q;
                }
            }
        }
        // The memory takes the codebook vector, not the rebuilt frequencies. A frame thus depends
        // only on its own rows and those of the frame before, and a wrong vector affects no more
        // than two frames.
        memory = bestY;
        // Distortion of the model the decoder rebuilds (sorted, kept apart, as the quantiser does).
        MakeAscending(bestQ.data(), p);
        double lsf[kMaxOrder], lsfQ[kMaxOrder], a[kMaxOrder + 1], b[kMaxOrder + 1];
        for (int j = 0; j < p; ++j) {
            lsf[j] = l[j];
            lsfQ[j] = bestQ[j];
        }
        ConvertLsfToPredictor(lsf, p, a);
        ConvertLsfToPredictor(lsfQ, p, b);
        frame.distortion = ComputeSpectralDistortion(a, b, p);
        *sdSum += frame.distortion;
        if (frame.distortion > kOutlierDb) ++*outliers;
        ++*frames;
        // Callers that want only the score pass null and avoid storing the records.
        if (coded) coded->push_back(frame);
    }
}

struct Score {
    double meanSd = 0, outlierShare = 0;
};

// Every run starts with a fresh memory, but the sums are pooled, so long runs weigh more than
// short ones. Records are appended to coded without clearing it; with no frames the score stays
// zero.
Score Evaluate(const LsfModel &m, const std::vector<FeatureRun> &runs, std::vector<CodedFrame> *coded) {
    double sum = 0;
    size_t outliers = 0, frames = 0;
    for (const FeatureRun &run : runs) QuantiseRun(m, run, coded, &sum, &outliers, &frames);
    Score s;
    if (frames) {
        s.meanSd = sum / frames;
        s.outlierShare = double(outliers) / frames;
    }
    return s;
}

// Open-loop start for one set of coefficients.
void TrainOpenLoop(LsfModel &m, const std::vector<FeatureRun> &runs, uint64_t seed) {
    const int p = m.order;
    // Only set 0 shapes the predicted targets; the sets with zero coefficients are served by the
    // plain frequencies.
    const std::vector<double> &c = m.predictor[0];
    TrainingSet points;
    points.dim = p;
    std::vector<float> w(p), scaled(p), target(p);
    for (const FeatureRun &run : runs) {
        std::vector<float> previous(run.values.begin(), run.values.begin() + p);
        for (size_t i = 0; i < run.values.size(); i += p) {
            const float *l = &run.values[i];
            ComputeSpacingWeights(l, p, w.data());
            // Each frame enters as plain frequencies, and each frame after the first also as a
            // predicted target, so a run of 5 frames gives 9 points.
            AddPoint(points, l, w.data());
            if (i == 0) continue;
            // The distance of a predicted target counts (1 - c)^2 in the frequency domain.
            for (int j = 0; j < p; ++j) {
                // Here the previous value is the unquantised target, since no codebook exists yet;
                // this is what makes the start open loop.
                target[j] = float((l[j] - c[j] * previous[j]) / (1.0 - c[j]));
                scaled[j] = float(w[j] * (1.0 - c[j]) * (1.0 - c[j]));
            }
            AddPoint(points, target.data(), scaled.data());
            previous = target;
        }
    }
    const TrainingSet thinned = Thin(points, kMaxPoints);
    m.first = TrainKMeans(thinned, m.firstRows, kIterations, seed);
    // Must precede the residual training below, so that the second stage learns what is left by
    // the rows as finally stored.
    for (int r = 0; r < m.firstRows; ++r) MakeAscending(&m.first[size_t(r) * p], p);
    m.second.assign(size_t(m.secondRows) * p, 0.0f);
    for (size_t s = 0; s + 1 < m.bounds.size(); ++s) {
        const int lo = m.bounds[s], dim = m.bounds[s + 1] - lo;
        TrainingSet residual;
        residual.dim = dim;
        std::vector<float> e(dim);
        for (size_t i = 0; i < thinned.Count(); ++i) {
            const float *x = &thinned.values[i * p];
            const float *xw = &thinned.weights[i * p];
            // The single nearest row is used here, whereas the closed loop tries several
            // candidates.
            const int row = FindNearest(x, xw, m.first.data(), m.firstRows, p, nullptr);
            for (int j = 0; j < dim; ++j) e[j] = x[lo + j] - m.first[size_t(row) * p + lo + j];
            AddPoint(residual, e.data(), xw + lo);
        }
        // Each split gets a seed of its own, apart from the first stage's.
        const std::vector<float> rows = TrainKMeans(residual, m.secondRows, kIterations, seed + 1 + s);
        for (int r = 0; r < m.secondRows; ++r)
            for (int j = 0; j < dim; ++j) m.second[size_t(r) * p + lo + j] = rows[size_t(r) * dim + j];
    }
}

// Each row becomes the weighted mean of what its frames wanted from it.
void Reestimate(LsfModel &m, const std::vector<CodedFrame> &coded) {
    const int p = m.order;
    std::vector<double> sum(m.first.size(), 0.0), mass(m.first.size(), 0.0);
    // Finds the split that holds frequency j: with bounds {0, 7, 16}, j = 6 gives 0 and j = 7
    // gives 1.
    auto splitOf = [&](int j) {
        int k = 0;
        while (j >= m.bounds[k + 1]) ++k;
        return k;
    };
    for (const CodedFrame &f : coded)
        for (int j = 0; j < p; ++j) {
            const size_t e = size_t(f.firstRow) * p + j;
            // With the second stage held fixed, the first stage ideally equals the target minus
            // the second-stage value; the weighted mean of these differences minimises the
            // weighted squared error.
            sum[e] += f.weight[j] * (f.target[j] - m.second[size_t(f.rows[splitOf(j)]) * p + j]);
            mass[e] += f.weight[j];
        }
    // An entry no frame chose has no mass and keeps its old value.
    for (size_t e = 0; e < m.first.size(); ++e)
        if (mass[e] > 0) m.first[e] = float(sum[e] / mass[e]);
    // The reordering may move rows, so it comes before the second stage is fitted to them.
    for (int r = 0; r < m.firstRows; ++r) MakeAscending(&m.first[size_t(r) * p], p);
    std::vector<double> sum2(m.second.size(), 0.0), mass2(m.second.size(), 0.0);
    for (const CodedFrame &f : coded)
        for (int j = 0; j < p; ++j) {
            const size_t e = size_t(f.rows[splitOf(j)]) * p + j;
            // Uses the first-stage rows just updated, not those with which the frames were coded.
            sum2[e] += f.weight[j] * (f.target[j] - m.first[size_t(f.firstRow) * p + j]);
            mass2[e] += f.weight[j];
        }
    for (size_t e = 0; e < m.second.size(); ++e)
        if (mass2[e] > 0) m.second[e] = float(sum2[e] / mass2[e]);
}

// Row counts are powers of two, so 5 bits give 32 rows. The predictor stays empty and is left to
// the caller.
LsfModel ModelOf(const VariantParameters &p) {
    LsfModel m;
    m.order = p.lsfOrder;
    m.firstRows = 1 << p.lsfFirstStageBits;
    m.secondRows = 1 << p.lsfSecondStageBits;
    m.bounds = SplitBounds(p.lsfOrder, p.lsfSplitCount);
    return m;
}

}  // namespace

// Picks the best scaling by closed-loop distortion, refines that model while it improves, and
// flattens it. The result has (first rows + second rows + sets) * order values, and the note
// reports the figures before and after refinement.
std::vector<float> TrainLsfSource(const GroupPlan &plan, const GroupFeatures &features, std::string *note) {
    const VariantParameters &p = *plan.shared;
    const int order = p.lsfOrder, sets = 1 << p.lsfSetBits;
    const std::vector<double> chosen = ChoosePredictor(features.lsfRuns, order);
    // All scalings start from the same seed, so their scores do not differ merely through another
    // random start.
    const uint64_t seed = TableSeed(plan.generation, plan.sampleRateKhz, 0, 20);

    LsfModel best;
    Score bestScore;
    bestScore.meanSd = 1e300;
    double bestScaling = 0;
    for (double scaling : kPredictionScalings) {
        LsfModel m = ModelOf(p);
        m.predictor.assign(sets, std::vector<double>(order, 0.0));
        // Only set 0 receives coefficients; the others keep the zeros assigned above.
        for (int j = 0; j < order; ++j) m.predictor[0][j] = scaling * chosen[j];
        TrainOpenLoop(m, features.lsfRuns, seed);
        const Score score = Evaluate(m, features.lsfRuns, nullptr);
        if (score.meanSd < bestScore.meanSd) {
            best = m;
            bestScore = score;
            bestScaling = scaling;
        }
    }
    const Score openLoop = bestScore;
    for (int it = 0; it < kClosedLoopIterations; ++it) {
        // Works on a copy, so a pass that makes things worse leaves the best model untouched.
        LsfModel m = best;
        std::vector<CodedFrame> coded;
        Evaluate(m, features.lsfRuns, &coded);
        Reestimate(m, coded);
        const Score score = Evaluate(m, features.lsfRuns, nullptr);
        // New rows change the memory and with it the later targets, so a pass may fail to improve.
        // The negated test also stops when the mean is not a number.
        if (!(score.meanSd < bestScore.meanSd)) break;
        best = m;
        bestScore = score;
    }

    std::vector<float> source = best.first;
    source.insert(source.end(), best.second.begin(), best.second.end());
    for (int s = 0; s < sets; ++s)
        for (int j = 0; j < order; ++j) source.push_back(float(best.predictor[s][j]));

    double meanC = 0;
    for (int j = 0; j < order; ++j) meanC += best.predictor[0][j] / order;
    char text[300];
    std::snprintf(text, sizeof text,
                  "sqrt-envelope frequencies of %zu runs; set 0 coefficients x%.2f of the open-loop choice "
                  "(mean %.2f), set 1 unpredicted; training SD %.2f dB open loop, %.2f dB (%.1f%% > 2 dB) "
                  "after closed-loop re-estimation",
                  features.lsfRuns.size(), bestScaling, meanC, openLoop.meanSd, bestScore.meanSd,
                  100 * bestScore.outlierShare);
    *note = text;
    return source;
}

double EvaluateLsfSource(const GroupPlan &plan, const std::vector<float> &source, const GroupFeatures &features,
                         double *outlierShare) {
    const VariantParameters &p = *plan.shared;
    LsfModel m = ModelOf(p);
    const int order = m.order;
    // Reads the flat layout back. With 32 first-stage and 64 second-stage rows of order 16, the
    // coefficients of set 1 start at (32 + 64 + 1) * 16 = 1552.
    m.first.assign(source.begin(), source.begin() + size_t(m.firstRows) * order);
    m.second.assign(source.begin() + size_t(m.firstRows) * order,
                    source.begin() + size_t(m.firstRows + m.secondRows) * order);
    const int sets = 1 << p.lsfSetBits;
    for (int s = 0; s < sets; ++s) {
        const size_t base = size_t(m.firstRows + m.secondRows + s) * order;
        m.predictor.emplace_back(source.begin() + base, source.begin() + base + order);
    }
    const Score score = Evaluate(m, features.lsfRuns, nullptr);
    *outlierShare = score.outlierShare;
    return score.meanSd;
}
