/*
 * Turns the library's variant rows into one plan per pair of generation and sample rate.
 * PlanGroups first gathers the rows in a map, taking the shared shape from the first row of each
 * pair and collecting the distinct parameter records as residual sets. A second pass names the
 * sets, selects the band tables and checks the table sizes against them. An inconsistency ends the
 * program through Fail with status 2, so a returned plan has passed these checks.
 */
#include "group_plan.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>

namespace {

[[noreturn]] void Fail(const char *what, const GroupPlan &group) {
    std::fprintf(stderr, "make_initial_codebooks: %s (generation %d, %d kHz)\n", what, group.generation,
                 group.sampleRateKhz);
    std::exit(2);
}

// The tables a group shares must have one shape for every record of the group.
bool SameSharedShape(const VariantParameters &a, const VariantParameters &b) {
    // Tables 3 to 5 hold the long, medium and short band levels and table 6 the periodic rows.
    // Tables 0 to 2 are residual tables, which may differ between the sets of a group and are not
    // compared.
    for (int i = 3; i < 7; ++i)
        if (a.tableSizes.count[i] != b.tableSizes.count[i]) return false;
    return a.lsfOrder == b.lsfOrder && a.lsfSetBits == b.lsfSetBits && a.lsfFirstStageBits == b.lsfFirstStageBits &&
           a.lsfSecondStageBits == b.lsfSecondStageBits && a.lsfSplitCount == b.lsfSplitCount &&
           a.longLevelSplitCount == b.longLevelSplitCount && a.mediumLevelSplitCount == b.mediumLevelSplitCount &&
           a.shortLevelSplitCount == b.shortLevelSplitCount && a.longBlockLength == b.longBlockLength &&
           a.mediumBlocksPerChannel == b.mediumBlocksPerChannel && a.shortBlocksPerChannel == b.shortBlocksPerChannel &&
           a.periodicSampleCount == b.periodicSampleCount && a.periodicBitsPerChannel == b.periodicBitsPerChannel;
}

}  // namespace

int32_t LsfSourceCount(const VariantParameters &p) {
    // Counts floats: the rows of both stages plus one row per set value, each lsfOrder wide. With
    // 7, 6 and 1 bits and order 10 this is (128 + 64 + 2) * 10 = 1940.
    return ((1 << p.lsfFirstStageBits) + (1 << p.lsfSecondStageBits) + (1 << p.lsfSetBits)) * p.lsfOrder;
}

// The table has 128 rows, so 1280 entries give a stride of 10. PlanGroups rejects counts that do
// not divide evenly.
int32_t PeriodicRowStride(const VariantParameters &p) { return p.tableSizes.count[6] / 128; }

std::vector<GroupPlan> PlanGroups() {
    int rowCount = 0;
    const VariantLookup *rows = VariantCodeTable(&rowCount);
    // The map's key order gives the promised order of the plan: generation first, then rate.
    std::map<std::pair<int, int>, GroupPlan> groups;
    for (int r = 0; r < rowCount; ++r) {
        const VariantLookup &row = rows[r];
        GroupPlan &group = groups[{row.generation, row.sampleRateKhz}];
        // operator[] value-initialises a new entry, so a null shared pointer marks a pair seen for
        // the first time.
        if (!group.shared) {
            group.generation = row.generation;
            group.sampleRateKhz = row.sampleRateKhz;
            group.sampleRate = row.sampleRate;
            group.shared = row.parameters;
            group.fileStem = "codebooks_g" + std::to_string(row.generation) + "_" +
                             std::to_string(row.sampleRateKhz) + "k";
        }
        if (!SameSharedShape(*group.shared, *row.parameters)) Fail("records of one group differ in shape", group);
        // Sets are told apart by the address of their parameter record, not by its contents. Rows
        // that point to the same record become one set, which keeps the bit rate of the first such
        // row.
        auto known = std::find_if(group.sets.begin(), group.sets.end(),
                                  [&](const ResidualSetPlan &s) { return s.parameters == row.parameters; });
        if (known == group.sets.end()) group.sets.push_back({row.bitRateKbps, row.parameters, ""});
    }
    std::vector<GroupPlan> plan;
    for (auto &entry : groups) {
        GroupPlan &group = entry.second;
        std::sort(group.sets.begin(), group.sets.end(),
                  [](const ResidualSetPlan &a, const ResidualSetPlan &b) { return a.bitRateKbps < b.bitRateKbps; });
        for (ResidualSetPlan &set : group.sets) {
            set.setName = "codebookSetG" + std::to_string(group.generation) + "R" +
                          std::to_string(group.sampleRateKhz);
            // The bit rate is added only where it is needed to tell sets apart: a lone set is
            // codebookSetG1R44, one of several is codebookSetG1R44B32.
            if (group.sets.size() > 1) set.setName += "B" + std::to_string(set.bitRateKbps);
        }
        const VariantParameters &p = *group.shared;
        // Both block lengths must be set before SelectBandTables, which takes them as input.
        group.mediumBlockLength = p.longBlockLength / p.mediumBlocksPerChannel;
        group.shortBlockLength = p.longBlockLength / p.shortBlocksPerChannel;
        if (SelectBandTables(group.sampleRateKhz, group.generation, p.longBlockLength, group.mediumBlockLength,
                             group.shortBlockLength, &group.bands) != 0)
            Fail("no band tables", group);
        const int levelRows = 1 << p.longLevelBits;
        // Each row codes one sub-vector of bands / splits levels. With 5 bits, 20 bands and 5
        // splits, 32 * 20 / 5 = 128 entries are expected, that is 32 rows of 4.
        if (p.tableSizes.count[3] != levelRows * group.bands.longBandCount / p.longLevelSplitCount ||
            p.tableSizes.count[4] != (1 << p.mediumLevelBits) * group.bands.mediumBandCount / p.mediumLevelSplitCount ||
            p.tableSizes.count[5] != (1 << p.shortLevelBits) * group.bands.shortBandCount / p.shortLevelSplitCount)
            Fail("band-level table sizes do not match the band counts", group);
        for (const ResidualSetPlan &set : group.sets)
            for (int i = 0; i < 3; ++i)
                if (set.parameters->tableSizes.count[i] % 64 != 0) Fail("residual size not 64 rows", group);
        if (p.tableSizes.count[6] % 128 != 0) Fail("periodic size not 128 rows", group);
        plan.push_back(group);
    }
    return plan;
}
