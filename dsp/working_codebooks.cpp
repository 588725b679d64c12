/*
 * Builds the float codebooks from 16-bit integer tables, along with a table of scaled squares for
 * each residual codebook, and releases them again. One list of member pointers drives both
 * allocation and release, so an owned field has to be in it to be handled by either. The envelope
 * source is only borrowed.
 */
#include "dsp/working_codebooks.h"

#include "api/heap.h"

namespace {

constexpr int kFloatTableCount = 16;

// The sixteen owned fields in allocation order (six residual codebooks, the
// four other codebooks, six energy tables), with the TableSizes entry of each.
struct OwnedTable {
    float *WorkingCodebooks::*field;
    // Index into TableSizes::count, which counts floats, not bytes.
    int sizeIndex;
};

// An energy table has the size index of the codebook it is computed from, since it holds one value
// for each codebook entry.
const OwnedTable ownedTables[kFloatTableCount] = {
    {&WorkingCodebooks::longCodebookA, 0},      {&WorkingCodebooks::longCodebookB, 0},
    {&WorkingCodebooks::shortCodebookA, 1},     {&WorkingCodebooks::shortCodebookB, 1},
    {&WorkingCodebooks::mediumCodebookA, 2},    {&WorkingCodebooks::mediumCodebookB, 2},
    {&WorkingCodebooks::longLevelCodebook, 3},  {&WorkingCodebooks::mediumLevelCodebook, 4},
    {&WorkingCodebooks::shortLevelCodebook, 5}, {&WorkingCodebooks::periodicCodebook, 6},
    {&WorkingCodebooks::longEnergyA, 0},        {&WorkingCodebooks::longEnergyB, 0},
    {&WorkingCodebooks::shortEnergyA, 1},       {&WorkingCodebooks::shortEnergyB, 1},
    {&WorkingCodebooks::mediumEnergyA, 2},      {&WorkingCodebooks::mediumEnergyB, 2},
};

void ConvertScaled(float *out, const int16_t *source, int count, float scale) {
    for (int i = 0; i < count; ++i) out[i] = scale * float(source[i]);
}

void ConvertUnscaled(float *out, const int16_t *source, int count) {
    for (int i = 0; i < count; ++i) out[i] = float(source[i]);
}

// Works entry by entry without summing over a row: an entry of 3 with share 0.5 gives 4.5.
void ComputeEnergies(float *out, const float *codebook, int count, float share) {
    for (int i = 0; i < count; ++i) out[i] = codebook[i] * codebook[i] * share;
}

}  // namespace

// Returns 0 on success and 1 on a null argument or failed allocation. After a failed allocation
// the earlier tables stay in the struct for ReleaseCodebooks to free, and the later fields keep
// their old values, so start from a zeroed struct. Pointers already held are overwritten, so
// release a filled struct before building again.
int BuildFloatCodebooks(WorkingCodebooks *codebooks, const CodebookSet *set, const TableSizes *sizes,
                        float energyScale) {
    if (!codebooks || !set || !sizes) return 1;
    for (const OwnedTable &table : ownedTables) {
        const int count = sizes->count[table.sizeIndex];
        float *block = static_cast<float *>(AllocateZeroed(sizeof(float) * count));
        if (!block) return 1;
        codebooks->*table.field = block;
    }

    // The order has to match set->residual and the energy list below: long, short, medium, each as
    // A then B.
    float *residual[kResidualTableCount] = {codebooks->longCodebookA,  codebooks->longCodebookB,
                                            codebooks->shortCodebookA, codebooks->shortCodebookB,
                                            codebooks->mediumCodebookA, codebooks->mediumCodebookB};
    float *energy[kResidualTableCount] = {codebooks->longEnergyA,  codebooks->longEnergyB,
                                          codebooks->shortEnergyA, codebooks->shortEnergyB,
                                          codebooks->mediumEnergyA, codebooks->mediumEnergyB};
    codebooks->energyScale = energyScale;
    const float share = energyScale;
    for (int t = 0; t < kResidualTableCount; ++t) {
        // A and B share a size, so t = 0 and 1 use count 0 (long), 2 and 3 count 1 (short), 4 and
        // 5 count 2 (medium).
        const int count = sizes->count[t / 2];
        ConvertUnscaled(residual[t], set->residual[t], count);
        // Reads the floats converted just above, so the conversion has to come first.
        ComputeEnergies(energy[t], residual[t], count, share);
    }
    ConvertScaled(codebooks->longLevelCodebook, set->longLevel, sizes->count[3], kLevelCodebookScale);
    // Among the level codebooks medium comes before short (4, then 5), the reverse of the residual
    // sizes.
    ConvertScaled(codebooks->mediumLevelCodebook, set->mediumLevel, sizes->count[4], kLevelCodebookScale);
    ConvertScaled(codebooks->shortLevelCodebook, set->shortLevel, sizes->count[5], kLevelCodebookScale);
    ConvertScaled(codebooks->periodicCodebook, set->periodic, sizes->count[6], kLevelCodebookScale);
    // Only the pointer is stored, so the source data must outlive these codebooks.
    codebooks->lsfSourceTable = set->lsfSource;
    return 0;
}

void ReleaseCodebooks(WorkingCodebooks *codebooks) {
    if (!codebooks) return;
    for (const OwnedTable &table : ownedTables) ReleaseField(&(codebooks->*table.field));
    // The envelope source is library data, used in place and never owned.
    codebooks->lsfSourceTable = nullptr;
    codebooks->energyScale = 0.0f;
}
