// Gaussian and evenly spread tables that need no corpus: the starting point
// for tables that are not trained, and the fallback of --placeholder.
#ifndef QAR_TOOLS_MAKE_INITIAL_CODEBOOKS_PLACEHOLDER_TABLES_H
#define QAR_TOOLS_MAKE_INITIAL_CODEBOOKS_PLACEHOLDER_TABLES_H

#include "group_tables.h"

// rms of a residual row: the targets have rms kResidualScale and half the sum
// of two independent rows has rms sigma / sqrt 2.
constexpr double kResidualRowRms = 1448.0;
constexpr double kPeriodicRowRms = 4096.0;  // 1.0 in Q12
constexpr double kLevelPlaceholderRms = 0.3 * 4096.0;

std::vector<int16_t> MakeGaussianTable(size_t count, double rms, uint64_t seed);
ResidualTables MakePlaceholderResidual(const GroupPlan &plan, const ResidualSetPlan &set);
GroupTables MakePlaceholderGroup(const GroupPlan &plan);

#endif
