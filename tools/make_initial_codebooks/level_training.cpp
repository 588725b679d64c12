// Band-level codebooks: k-means on the interleaved sub-vectors of the level
// residuals that the quantiser codes, with and without prediction from the
// previous block (open loop: the previous target stands for its decoded value).
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "deterministic_random.h"
#include "kmeans.h"
#include "tables/codec_constants.h"
#include "trainers.h"

namespace {

constexpr int kIterations = 25;
// Thin reduces larger sets to this size, which bounds the cost of each k-means pass.
constexpr size_t kMaxPoints = 150000;
// Scale of the int16 tables: 1.0 is stored as 4096, so entries reach just under 8 in magnitude
// before ClampToInt16 limits them.
constexpr double kQ12 = 4096.0;

struct LevelDesign {
    int splitCount;
    int codebookSize;
    float prediction;  // two-candidate design: the fixed factor of the block kind
};

// kind 0 is long and 1 medium; any other value is taken as short. The row count is a power of two,
// so 5 level bits give 32 rows.
LevelDesign DesignOf(const VariantParameters &p, int kind) {
    switch (kind) {
        case 0: return {p.longLevelSplitCount, 1 << p.longLevelBits, kLevelPredictionLong};
        case 1: return {p.mediumLevelSplitCount, 1 << p.mediumLevelBits, kLevelPredictionMedium};
        default: return {p.shortLevelSplitCount, 1 << p.shortLevelBits, kLevelPredictionShort};
    }
}

// Sub-vectors take every splits-th band, so each one spans the whole spectrum: 8 bands in 2 splits
// give bands 0, 2, 4, 6 and 1, 3, 5, 7. bands should be a multiple of splits, since the integer
// division leaves any remainder out.
void AddSubvectors(TrainingSet &points, const float *levels, int bands, int splits) {
    const int dim = bands / splits;
    std::vector<float> v(dim);
    for (int i = 0; i < splits; ++i) {
        for (int j = 0; j < dim; ++j) v[j] = levels[i + j * splits];
        AddPoint(points, v.data(), nullptr);
    }
}

}  // namespace

// Gathers plain and predicted targets of all runs into one training set, so that a single codebook
// serves both modes. The centroids are then rounded to Q12. kind selects the block features, the
// design and the seed.
std::vector<int16_t> TrainLevelCodebook(const GroupPlan &plan, const GroupFeatures &features, int kind,
                                        std::string *note) {
    const BlockKindFeatures &data = features.kinds[kind];
    const LevelDesign design = DesignOf(*plan.shared, kind);
    const bool lowRateMono = plan.generation == 0;
    const int bands = data.bandCount;
    TrainingSet points;
    points.dim = bands / design.splitCount;
    std::vector<float> target(bands);
    size_t blocks = 0;
    for (const FeatureRun &run : data.levelRuns) {
        // Prediction does not cross from one run into the next; each run starts afresh.
        std::vector<float> previous(bands, 0.0f);
        for (size_t i = 0; i < run.values.size(); i += bands, ++blocks) {
            const float *level = &run.values[i];
            // The plain target is added for every block, including the first of a run, where
            // nothing precedes it to predict from.
            AddSubvectors(points, level, bands, design.splitCount);
            if (i == 0) {
                previous.assign(level, level + bands);
                continue;
            }
            if (lowRateMono) {
                // Prediction gain 0 or 1/2, from the correlation with the previous block.
                double cross = 0, energy = 0.1;
                for (int b = 0; b < bands; ++b) {
                    cross += previous[b] * level[b];
                    energy += previous[b] * previous[b];
                }
                // The threshold lies halfway between the gains 0 and 1/2, so the ratio is rounded
                // to the nearer one. The 0.1 that energy starts with keeps the ratio finite when
                // the previous block is all zero.
                const double gain = (cross / energy >= 0.25) ? kLevelPredictionGainStep : 0.0;
                for (int b = 0; b < bands; ++b) target[b] = float(level[b] - gain * previous[b]);
                if (gain > 0) AddSubvectors(points, target.data(), bands, design.splitCount);  // else plain, added above
            } else {
                const float beta = design.prediction;
                // Inverts the reconstruction (1 - beta) * decoded + beta * previous. With beta
                // 0.5, level 3 and previous 1 the target is 2.5 / 0.5 = 5, and 0.5 * 5 + 0.5 * 1
                // gives 3 again.
                for (int b = 0; b < bands; ++b) target[b] = (level[b] - beta * previous[b]) / (1.0f - beta);
                AddSubvectors(points, target.data(), bands, design.splitCount);
            }
            // The target is carried forward, not the level: prediction works from the previous
            // codebook contribution, as EvaluateLevelCodebook does with its decoded vector.
            previous = target;
        }
    }
    // The table number 40 + kind gives each block kind its own seed, so a kind trains the same
    // whether or not the others are trained.
    const std::vector<float> centroids =
        TrainKMeans(Thin(points, kMaxPoints), design.codebookSize, kIterations,
                    TableSeed(plan.generation, plan.sampleRateKhz, 0, 40 + kind));
    std::vector<int16_t> table(centroids.size());
    for (size_t i = 0; i < centroids.size(); ++i) table[i] = ClampToInt16(centroids[i] * kQ12);
    char text[200];
    // The note counts the sub-vectors before thinning, so it can exceed the number k-means
    // actually saw.
    std::snprintf(text, sizeof text, "k-means on %zu sub-vectors from %zu blocks (plain and predicted targets)",
                  points.Count(), blocks);
    *note = text;
    return table;
}

namespace {

// Split vector quantisation of nb levels; returns the summed distance.
double QuantiseLevels(const float *target, int bands, int splits, const std::vector<float> &book, int rows,
                      float *decoded) {
    const int dim = bands / splits;
    std::vector<float> v(dim);
    double total = 0;
    for (int i = 0; i < splits; ++i) {
        for (int j = 0; j < dim; ++j) v[j] = target[i + j * splits];
        double d = 0;
        const int row = FindNearest(v.data(), nullptr, book.data(), rows, dim, &d);
        total += d;
        // Writes the row back to the same interleaved bands it was read from, so decoded lines up
        // with target.
        for (int j = 0; j < dim; ++j) decoded[i + j * splits] = book[size_t(row) * dim + j];
    }
    return total;
}

}  // namespace

// Codes the features with the finished table and returns the signal-to-noise ratio in dB. Unlike
// training this is a closed loop: each block is predicted from the decoded vector of the one
// before, so quantisation errors carry over as they would in a decoder.
double EvaluateLevelCodebook(const GroupPlan &plan, const std::vector<int16_t> &table, const GroupFeatures &features,
                             int kind) {
    const BlockKindFeatures &data = features.kinds[kind];
    const LevelDesign design = DesignOf(*plan.shared, kind);
    const bool lowRateMono = plan.generation == 0;
    const int bands = data.bandCount;
    std::vector<float> book(table.size());
    for (size_t i = 0; i < table.size(); ++i) book[i] = float(table[i] / kQ12);
    std::vector<float> previous(bands), target(bands), decoded(bands), plainDecoded(bands);
    double signal = 0, error = 0;
    for (const FeatureRun &run : data.levelRuns) {
        for (size_t i = 0; i < run.values.size(); i += bands) {
            const float *level = &run.values[i];
            // The first block of a run has no predecessor and must be coded plain.
            const bool mayPredict = i > 0;
            if (lowRateMono) {
                double cross = 0, energy = 0.1;
                for (int b = 0; b < bands; ++b) {
                    cross += previous[b] * level[b];
                    energy += previous[b] * previous[b];
                }
                const double gain = mayPredict && cross / energy >= 0.25 ? kLevelPredictionGainStep : 0.0;
                for (int b = 0; b < bands; ++b) target[b] = float(level[b] - gain * previous[b]);
                QuantiseLevels(target.data(), bands, design.splitCount, book, design.codebookSize, decoded.data());
                for (int b = 0; b < bands; ++b) {
                    const double v = gain * previous[b] + decoded[b] + kLevelOne;
                    error += (v - level[b] - 1.0) * (v - level[b] - 1.0);
                }
            } else {
                const double plain =
                    QuantiseLevels(level, bands, design.splitCount, book, design.codebookSize, plainDecoded.data());
                double beta = 0;
                decoded = plainDecoded;
                if (mayPredict) {
                    const float b1 = design.prediction;
                    for (int b = 0; b < bands; ++b) target[b] = (level[b] - b1 * previous[b]) / (1.0f - b1);
                    // The decoder scales the codebook vector by 1 - beta, so its squared error
                    // shrinks by the square of that. With beta 0.5 a distance of 0.4 counts as 0.1
                    // and beats a plain distance of 0.2.
                    const double predicted = (1.0 - b1) * (1.0 - b1) *
                        QuantiseLevels(target.data(), bands, design.splitCount, book, design.codebookSize, decoded.data());
                    if (plain < predicted) decoded = plainDecoded;
                    else beta = b1;
                }
                for (int b = 0; b < bands; ++b) {
                    const double v = (1.0 - beta) * decoded[b] + beta * previous[b] + kLevelOne;
                    error += (v - level[b] - 1.0) * (v - level[b] - 1.0);
                }
            }
            // Levels are stored as residuals around 0, so the reference signal is level + 1. The
            // error sums above subtract the same 1.
            for (int b = 0; b < bands; ++b) signal += (level[b] + 1.0) * (level[b] + 1.0);
            // Keeps the codebook vector before prediction is mixed in, matching what training
            // carried forward.
            previous = decoded;
        }
        // Clears the state so that the next run does not predict from this one.
        std::fill(previous.begin(), previous.end(), 0.0f);
    }
    // The floor on the error avoids a division by zero when the levels are reproduced exactly.
    return 10 * std::log10(signal / std::max(error, 1e-30));
}
