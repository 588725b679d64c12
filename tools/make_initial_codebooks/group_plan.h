// Which generated file holds which table sets, derived from the library's own
// VariantCode table so that the generator and the library cannot disagree.
#ifndef QAR_TOOLS_MAKE_INITIAL_CODEBOOKS_GROUP_PLAN_H
#define QAR_TOOLS_MAKE_INITIAL_CODEBOOKS_GROUP_PLAN_H

#include <cstdint>
#include <string>
#include <vector>

#include "api/variant_catalogue.h"

struct ResidualSetPlan {
    int32_t bitRateKbps;
    const VariantParameters *parameters;
    std::string setName;  // name of the CodebookSet record, e.g. codebookSetG1R44B32
};

// One rate class of one generation: one generated file, one set of band-level,
// periodic and envelope tables, one or more residual sets.
struct GroupPlan {
    int32_t generation;
    int32_t sampleRateKhz;
    double sampleRate;
    std::string fileStem;  // codebooks_g1_44k
    const VariantParameters *shared;
    BandTableChoice bands;
    int32_t mediumBlockLength, shortBlockLength;
    std::vector<ResidualSetPlan> sets;
};

// Every group in a fixed order (generation, then rate); exits on an inconsistency.
std::vector<GroupPlan> PlanGroups();

int32_t LsfSourceCount(const VariantParameters &p);
int32_t PeriodicRowStride(const VariantParameters &p);

#endif
