// What the encoder's stages would see, approximated open loop from audio:
// envelope frequencies per frame, normalised band levels per block, and
// envelope-flattened, level-normalised coefficients per block.
#ifndef QAR_TOOLS_MAKE_INITIAL_CODEBOOKS_PROXY_FEATURES_H
#define QAR_TOOLS_MAKE_INITIAL_CODEBOOKS_PROXY_FEATURES_H

#include <vector>

#include "group_plan.h"

// One run of consecutive frames or blocks (a silent or failed frame ends a run).
struct FeatureRun {
    std::vector<float> values;  // items x dim
};

struct BlockKindFeatures {
    int blockLength = 0;
    int bandCount = 0;
    std::vector<FeatureRun> levelRuns;  // dim bandCount: level / mean level - 1
    std::vector<float> residual;        // kept blocks x blockLength, every band at unit rms (0 where silent)
};

struct GroupFeatures {
    int order = 0;
    std::vector<FeatureRun> lsfRuns;  // dim order, radians ascending
    BlockKindFeatures kinds[3];       // long, medium, short
};

GroupFeatures ExtractGroupFeatures(const GroupPlan &plan, const std::vector<const std::vector<float> *> &signals);

#endif
