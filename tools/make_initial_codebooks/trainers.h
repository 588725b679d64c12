// Training of each kind of table from the proxy features.
#ifndef QAR_TOOLS_MAKE_INITIAL_CODEBOOKS_TRAINERS_H
#define QAR_TOOLS_MAKE_INITIAL_CODEBOOKS_TRAINERS_H

#include <string>
#include <vector>

#include "group_tables.h"
#include "proxy_features.h"

// First stage, second stage and predictor rows in the layout of the envelope source.
std::vector<float> TrainLsfSource(const GroupPlan &plan, const GroupFeatures &features, std::string *note);

// Mean spectral distortion (dB) of the quantiser run closed loop over the
// features' frames, and the share of frames above 2 dB.
double EvaluateLsfSource(const GroupPlan &plan, const std::vector<float> &source, const GroupFeatures &features,
                         double *outlierShare);

// One band-level codebook of a block kind (0 long, 1 medium, 2 short), Q12.
std::vector<int16_t> TrainLevelCodebook(const GroupPlan &plan, const GroupFeatures &features, int kind,
                                        std::string *note);

// Codebooks A and B of one block kind of one residual set, starting from `a` and `b`.
void TrainResidualPair(const GroupPlan &plan, const ResidualSetPlan &set, const GroupFeatures &features, int kind,
                       std::vector<int16_t> *a, std::vector<int16_t> *b, std::string *note);

// SNR (dB) of the pair search with these tables on the features' sub-vectors.
double EvaluateResidualPair(const ResidualSetPlan &set, const GroupFeatures &features, int kind,
                            const std::vector<int16_t> &tableA, const std::vector<int16_t> &tableB);

// SNR (dB) of the normalised levels (mean 1) rebuilt by the quantiser, run
// closed loop with the prediction design of the variant.
double EvaluateLevelCodebook(const GroupPlan &plan, const std::vector<int16_t> &table, const GroupFeatures &features,
                             int kind);

#endif
