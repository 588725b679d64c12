// Look-ups in the twelve parameter sets and the VariantCode table, whose
// records are in tables/variant_parameters.h.
//
// Design notes (bits per frame of every variant and block kind are listed in
// docs/variant-parameters.md, produced by the test that checks the budgets):
// - Line-spectral envelope: order 12 below 16 kHz (formants of narrow-band
//   speech need no more), 16 from 16 kHz up; one predictor-set bit, a 64-row
//   first stage and a 16-row second stage split in 3 (order 12) or 4 (order 16).
// - Band levels: 6-bit codebooks. At 8 and 11 kHz and 16 kHz stereo dimension
//   8..10 (18..24 bits a long block, about one bit per band): there every bit
//   taken from the residual costs more than finer levels give. 16 kHz mono
//   takes 4 medium splits of 5 and 10 long splits of 3 over its 30 bands (2
//   bits a band): 6 of 5 measured 0.07-0.12 dB better than 3 of 10, and 10 of 3
//   another 0.03 dB on speech and 0.13 on music after training for 24 bits more
//   (40 bands in 10 of 4 gained only music). At 22.05 kHz the long levels take
//   8 splits of dimension 4 and medium blocks 4 splits of 5 (1.5 bits a band):
//   the coded band energies decide the weights and what the residual has to
//   restore, and the finer levels measured 0.1-0.2 dB of mean NMR better for 24
//   bits a long block and 12 a medium one; finer still (48 bands in 16 of 3, 32
//   in 16 of 2, 40 in 10 of 4) measured at most 0.05 dB better before training
//   and up to 0.12 worse on stereo speech. Both generations have 32 long bands
//   (the format's count), so R3 and R5 take 8 of 4 (16 of 2 measured 0.01-0.02
//   dB worse). 44.1 kHz takes 4 medium splits of 5 and its 40 long bands in 10
//   splits of 4 (1.5 bits a band; 20 of 2 would need 40 of a stereo frame's 32
//   level words): 10 of 4 measured 0.4-0.7 dB better than 4 of 10. The finer
//   48 bands in 16 of 3 it had before measured 0.1-0.3 dB better than 40 in 10
//   of 4, which the format's band count rules out; wider low bands win back a
//   part of it (tools/design_band_tables.py).
// - Harmonic component: 14 bits per channel at 8 and 11 kHz (one subvector of
//   24 samples), 28 bits (two subvectors of 20) from 16 kHz up.
//   Its search keeps 8 candidates a codebook (16 and 32 measured 0.019 and 0.024 dB
//   of mean NMR better, but a synthetic chord at 8 kHz stereo then parts the float
//   and 16-bit searches by 1.6 dB: not worth the two paths drifting apart).
// - Everything else goes to the residual: 0.6 to 1.0 bit per coefficient.
// - Residual search candidates (long/short/medium): the preselection's lists
//   decide most of the quality (mean NMR over the validation files 1.46 dB at
//   10/8/8, 1.14 at 16/12/12, 0.89 at 24/20/20) and the pair search costs their
//   product: 32/32/32 at 8 and 11 kHz, where encoding has the most headroom
//   (0.03-0.12 dB better than 24/20/20 there, still 3-8 times faster than the
//   peer), 24/20/20 for the mono sets of 16 and 22.05 kHz (0.10-0.18 dB better
//   than 16/12/12, still twice as fast as the peer), 20/20/20 for the others
//   (long lists of 20 measured 0.07-0.25 dB better than 16 at every variant
//   there, for 11-13 % more instructions, which the array logarithms of the
//   weights had just saved; 24 gave another 0.04-0.2 dB for 10 % more, 8 was
//   0.4-1.9 dB worse. Medium and short lists of 20 instead of 12: another
//   0.01-0.14 dB, for 0.5 % more instructions on music and 5-10 % on speech,
//   whose onsets take the shorter blocks; 32 gave 0.02-0.07 dB more for
//   18-33 % on speech). These are the reference encoder's (pruned) lists; the
//   tuned encoder takes its own (encoder/tuned_search_lists.cpp).
// Sets that share codebooks (44.1 kHz: R6..R8; 8 kHz generation 1: R9 and R12;
// mono and stereo users of one set) share every level, envelope and harmonic
// parameter, so their tables have one shape.
#include "tables/variant_parameters.h"

using namespace variant_records;


const VariantLookup *FindVariant(uint32_t variantCode) {
    for (const VariantLookup &row : variantCodes)
        if (row.variantCode == variantCode) return &row;
    return nullptr;
}

const VariantLookup *VariantCodeTable(int *count) {
    *count = static_cast<int>(sizeof variantCodes / sizeof variantCodes[0]);
    return variantCodes;
}

const VariantParameters *ParametersForRatePair(int32_t sampleRateKhz, int32_t bitRateKbps) {
    struct Pair { int32_t khz, kbps; const VariantParameters *record; };
    static const Pair pairs[] = {{44, 32, &R6}, {44, 40, &R7}, {44, 48, &R8}, {22, 24, &R5},
                                 {16, 16, &R11}, {11, 10, &R10}, {8, 8, &R12}, {8, 6, &R9}};
    for (const Pair &pair : pairs)
        if (pair.khz == sampleRateKhz && pair.kbps == bitRateKbps) return pair.record;
    return nullptr;
}
