// Working codebooks of an instance, converted at open from the library's
// table set: one conversion for the encoder and the decoder.
#ifndef QAR_DSP_WORKING_CODEBOOKS_H
#define QAR_DSP_WORKING_CODEBOOKS_H

#include <cstdint>

#include "api/variant_catalogue.h"
#include "tables/codebook_sets.h"

struct WorkingCodebooks {
    // float form, element counts from TableSizes
    float *longCodebookA, *longCodebookB, *shortCodebookA, *shortCodebookB, *mediumCodebookA, *mediumCodebookB;
    float *longLevelCodebook, *mediumLevelCodebook, *shortLevelCodebook, *periodicCodebook;
    float *longEnergyA, *longEnergyB, *shortEnergyA, *shortEnergyB, *mediumEnergyA, *mediumEnergyB;
    const float *lsfSourceTable;
    float energyScale;  // the share of a row's energy in the search score (codebookEnergyScale)
};

// Energies are the squared rows times energyScale (kCodebookEnergyScale but in
// the trainer's encoders). 0, or 1 when an allocation fails (what was
// allocated stays set for ReleaseCodebooks).
int BuildFloatCodebooks(WorkingCodebooks *codebooks, const CodebookSet *set, const TableSizes *sizes,
                        float energyScale);
void ReleaseCodebooks(WorkingCodebooks *codebooks);

#endif
