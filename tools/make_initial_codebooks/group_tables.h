// The contents of one generated file before it is written.
#ifndef QAR_TOOLS_MAKE_INITIAL_CODEBOOKS_GROUP_TABLES_H
#define QAR_TOOLS_MAKE_INITIAL_CODEBOOKS_GROUP_TABLES_H

#include <cstdint>
#include <string>
#include <vector>

#include "group_plan.h"

struct ResidualTables {
    std::vector<int16_t> table[6];  // long A, long B, short A, short B, medium A, medium B
    std::string note;               // how they were made
};

struct GroupTables {
    std::vector<int16_t> longLevel, mediumLevel, shortLevel;  // Q12 residuals around 0
    std::vector<int16_t> periodic;                            // Q12, 64 A rows then 64 B rows
    std::vector<float> lsfSource;                             // radians; predictor rows plain coefficients
    std::vector<ResidualTables> residual;                     // one per ResidualSetPlan of the group
    std::string levelNote, periodicNote, lsfNote;
};

// Writes tables/<fileStem>.cpp; the first line names the tool (e.g.
// "tools/make_initial_codebooks") and the command that made it.
bool WriteGroupFile(const std::string &path, const GroupPlan &plan, const GroupTables &tables,
                    const std::string &tool, const std::string &command);

#endif
