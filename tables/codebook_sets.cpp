// Which table set a variant opens with. The tables themselves live in the
// generated files tables/codebooks_g<generation>_<rate>k.cpp, one file per
// rate class and generation: the band-level, periodic and envelope tables of
// such a file are shared by all its sets (their parameter records agree on
// every level, harmonic and envelope parameter); only the residual tables
// differ between the bit rates of a rate class.
#include "tables/codebook_sets.h"

#include "encoder/training_tap.h"

static_assert(codebook_choice::EveryVariantHasASet(), "a row of the VariantCode table has no table set");

const CodebookSet *SelectCodebookSet(int32_t sampleRateKhz, int32_t bitRateKbps, int32_t generation) {
    // The trainer's tables, while it runs (encoder/training_tap.h).
    if (g_trainingTap && g_trainingTap->codebookSet) {
        const CodebookSet *trained =
            g_trainingTap->codebookSet(g_trainingTap->context, sampleRateKhz, bitRateKbps, generation);
        if (trained) return trained;
    }
    return codebook_choice::ChooseSet(sampleRateKhz, bitRateKbps, generation);
}

float CodebookEnergyScale() {
    if (g_trainingTap && g_trainingTap->codebookEnergyScale) {
        const float scale = g_trainingTap->codebookEnergyScale(g_trainingTap->context);
        if (scale > 0.0f) return scale;
    }
    return kCodebookEnergyScale;
}
