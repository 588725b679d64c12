// Which table set a variant opens with. The tables themselves live in the
// generated files tables/codebooks_g<generation>_<rate>k.cpp, one file per
// rate class and generation: the band-level, periodic and envelope tables of
// such a file are shared by all its sets (their parameter records agree on
// every level, harmonic and envelope parameter); only the residual tables
// differ between the bit rates of a rate class.
#include "tables/codebook_sets.h"

static_assert(codebook_choice::EveryVariantHasASet(), "a row of the VariantCode table has no table set");

const CodebookSet *SelectCodebookSet(int32_t sampleRateKhz, int32_t bitRateKbps, int32_t generation) {
    const int choice = codebook_choice::ChoiceOf(sampleRateKhz, bitRateKbps, generation);
    return choice < 0 ? nullptr : codebook_choice::setChoices[choice].set;
}
