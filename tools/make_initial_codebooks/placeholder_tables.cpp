/*
 * Builds starting tables from seeded pseudo-random draws instead of a corpus. The group builder
 * fills the level, periodic and envelope tables, then calls the residual builder once for each set
 * of the plan. Each table gets its own seed from the generation, sampling rate, bit rate and a
 * tag, so changing the size of one table leaves the draws of the others alone.
 */
#include "placeholder_tables.h"

#include <algorithm>
#include <cmath>

#include "deterministic_random.h"
#include "tables/codebook_sets.h"

std::vector<int16_t> MakeGaussianTable(size_t count, double rms, uint64_t seed) {
    DeterministicRandom r = MakeRandom(seed);
    std::vector<int16_t> table(count);
    for (int16_t &v : table) v = ClampToInt16(rms * DrawGaussian(r));
    return table;
}

ResidualTables MakePlaceholderResidual(const GroupPlan &plan, const ResidualSetPlan &set) {
    ResidualTables r;
    for (int t = 0; t < 6; ++t) {
        // Tables come in A/B pairs of equal size, hence t / 2: t = 2 and 3 both use count[1]. The
        // tag 10 + t still gives the two different rows.
        r.table[t] = MakeGaussianTable(set.parameters->tableSizes.count[t / 2], kResidualRowRms,
                                       TableSeed(plan.generation, plan.sampleRateKhz, set.bitRateKbps, 10 + t));
        const size_t stride = r.table[t].size() / 64;  // the zero row codes silence
        std::fill(r.table[t].begin() + kZeroResidualRow * stride, r.table[t].begin() + (kZeroResidualRow + 1) * stride, 0);
    }
    r.note = "Gaussian placeholder rows, rms 1448";
    return r;
}

GroupTables MakePlaceholderGroup(const GroupPlan &plan) {
    const VariantParameters &p = *plan.shared;
    const int g = plan.generation, khz = plan.sampleRateKhz;
    GroupTables t;
    t.longLevel = MakeGaussianTable(p.tableSizes.count[3], kLevelPlaceholderRms, TableSeed(g, khz, 0, 1));
    t.mediumLevel = MakeGaussianTable(p.tableSizes.count[4], kLevelPlaceholderRms, TableSeed(g, khz, 0, 2));
    t.shortLevel = MakeGaussianTable(p.tableSizes.count[5], kLevelPlaceholderRms, TableSeed(g, khz, 0, 3));
    t.periodic = MakeGaussianTable(p.tableSizes.count[6], kPeriodicRowRms, TableSeed(g, khz, 0, 4));

    // Envelope: first-stage rows spread evenly over (0, pi) with jitter, a small
    // second stage, and fixed predictors (0.5 and 0.1).
    DeterministicRandom r = MakeRandom(TableSeed(g, khz, 0, 5));
    // lsfSource is one flat array whose order matters: first-stage rows, second-stage rows, then
    // one predictor row per set.
    const int order = p.lsfOrder;
    const int first = 1 << p.lsfFirstStageBits, second = 1 << p.lsfSecondStageBits, sets = 1 << p.lsfSetBits;
    const double spacing = M_PI / (order + 1);
    for (int row = 0; row < first; ++row) {
        std::vector<float> values(order);
        for (int j = 0; j < order; ++j) values[j] = float(spacing * (j + 1) + 0.3 * spacing * DrawGaussian(r));
        // Jitter can swap neighbours, and a row must ascend. The clamp that follows cannot undo
        // the sorting.
        std::sort(values.begin(), values.end());
        for (float &v : values) v = std::min(std::max(v, 0.01f), float(M_PI) - 0.01f);
        t.lsfSource.insert(t.lsfSource.end(), values.begin(), values.end());
    }
    for (int row = 0; row < second * order; ++row) t.lsfSource.push_back(float(0.1 * spacing * DrawGaussian(r)));
    for (int s = 0; s < sets; ++s)
        for (int j = 0; j < order; ++j) t.lsfSource.push_back(s == 0 ? 0.5f : 0.1f);

    for (const ResidualSetPlan &set : plan.sets) t.residual.push_back(MakePlaceholderResidual(plan, set));
    t.levelNote = "Gaussian placeholder, rms 0.3";
    t.periodicNote = "Gaussian placeholder rows, rms 1.0";
    t.lsfNote = "evenly spread placeholder first stage, Gaussian second stage, predictors 0.5 and 0.1";
    return t;
}
