// Which table set a variant opens with. The tables themselves live in the
// generated files tables/codebooks_g<generation>_<rate>k.cpp, one file per
// rate class and generation: the band-level, periodic and envelope tables of
// such a file are shared by all its sets (their parameter records agree on
// every level, harmonic and envelope parameter); only the residual tables
// differ between the bit rates of a rate class.
#include "tables/codebook_sets.h"

#include "encoder/training_tap.h"

extern const CodebookSet codebookSetG0R8;
extern const CodebookSet codebookSetG0R11;
extern const CodebookSet codebookSetG0R16;
extern const CodebookSet codebookSetG0R22;
extern const CodebookSet codebookSetG1R8B6;
extern const CodebookSet codebookSetG1R8B8;
extern const CodebookSet codebookSetG1R11;
extern const CodebookSet codebookSetG1R16;
extern const CodebookSet codebookSetG1R22;
extern const CodebookSet codebookSetG1R44B32;
extern const CodebookSet codebookSetG1R44B40;
extern const CodebookSet codebookSetG1R44B48;

namespace {

constexpr int32_t kAnyBitRate = -1;  // the rate class has a single set

struct SetChoice {
    int32_t generation;
    int32_t sampleRateKhz;
    int32_t bitRateKbps;
    const CodebookSet *set;
};

const SetChoice setChoices[] = {
    {0, 8, kAnyBitRate, &codebookSetG0R8},
    {0, 11, kAnyBitRate, &codebookSetG0R11},
    {0, 16, kAnyBitRate, &codebookSetG0R16},
    {0, 22, kAnyBitRate, &codebookSetG0R22},
    {1, 8, 6, &codebookSetG1R8B6},
    {1, 8, 8, &codebookSetG1R8B8},
    {1, 11, kAnyBitRate, &codebookSetG1R11},
    {1, 16, kAnyBitRate, &codebookSetG1R16},
    {1, 22, kAnyBitRate, &codebookSetG1R22},
    {1, 44, 32, &codebookSetG1R44B32},
    {1, 44, 40, &codebookSetG1R44B40},
    {1, 44, 48, &codebookSetG1R44B48},
};

}  // namespace

const CodebookSet *SelectCodebookSet(int32_t sampleRateKhz, int32_t bitRateKbps, int32_t generation) {
    // The trainer's tables, while it runs (encoder/training_tap.h).
    if (g_trainingTap && g_trainingTap->codebookSet) {
        const CodebookSet *trained =
            g_trainingTap->codebookSet(g_trainingTap->context, sampleRateKhz, bitRateKbps, generation);
        if (trained) return trained;
    }
    for (const SetChoice &choice : setChoices) {
        if (choice.generation != generation || choice.sampleRateKhz != sampleRateKhz) continue;
        if (choice.bitRateKbps == kAnyBitRate || choice.bitRateKbps == bitRateKbps) return choice.set;
    }
    return nullptr;
}

float CodebookEnergyScale() {
    if (g_trainingTap && g_trainingTap->codebookEnergyScale) {
        const float scale = g_trainingTap->codebookEnergyScale(g_trainingTap->context);
        if (scale > 0.0f) return scale;
    }
    return kCodebookEnergyScale;
}
