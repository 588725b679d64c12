/*
 * Turns a variant code into the sizes, bit widths, codebook dimensions and quantizer steps a codec
 * instance works with. The code is looked up first, and the parameter record found there feeds the
 * rest. Order matters in the derivation: block lengths must be known before the band tables are
 * selected, and band counts before the level dimensions. A caller may use the result only after a
 * return of 0, since a failed band table selection leaves it partly filled.
 */
#include "api/variant_config.h"

#include <cstring>

#include "tables/codec_constants.h"

namespace {
// Finds the smallest exponent whose power of two is not below value: 512 gives 9, while 96 would
// give 7, so the result is exact for powers of two only. Values of 1 or less give 0.
int32_t Log2Exact(int32_t value) {
    int32_t log = 0;
    while ((1 << log) < value) ++log;
    return log;
}
}  // namespace

// Writes splitCount + 1 boundaries from 0 up to p and leaves the remaining entries zero. An order
// of 16 in four splits gives 0, 3, 7, 11, 16. A count outside 2 to 4 leaves all five entries zero.
void BuildLsfSplitBounds(int32_t p, int32_t splitCount, int32_t bounds[5]) {
    for (int i = 0; i < 5; ++i) bounds[i] = 0;
    switch (splitCount) {
        case 2: bounds[1] = p / 2 - 1; bounds[2] = p; break;
        case 3: bounds[1] = p / 3 - 1; bounds[2] = p - p / 3; bounds[3] = p; break;
        case 4: bounds[1] = p / 4 - 1; bounds[2] = p / 2 - 1; bounds[3] = p / 4 + p / 2 - 1; bounds[4] = p; break;
        default: break;
    }
}

int DeriveVariantConfig(uint32_t variantCode, VariantConfig *c) {
    // Clearing first gives zero to the fields not assigned below: the residual fields and, without
    // periodic bits, the periodic subvector count and row stride.
    std::memset(c, 0, sizeof *c);
    const VariantLookup *row = FindVariant(variantCode);
    if (!row) return 1;
    const VariantParameters &p = *row->parameters;
    c->variantCode = variantCode;
    c->lookup = row;
    c->parameters = row->parameters;
    c->generation = row->generation;
    c->sampleRateKhz = row->sampleRateKhz;
    c->sampleRate = row->sampleRate;
    c->bitRateKbps = row->bitRateKbps;
    c->channelCount = row->channelCount;
    c->lowRateMono = (row->channelCount == 1 && row->generation == 0) ? 1 : 0;

    c->longBlockLength = p.longBlockLength;
    c->shortBlocksPerChannel = p.shortBlocksPerChannel;
    c->mediumBlocksPerChannel = p.mediumBlocksPerChannel;
    // The block counts divide here, so they must be nonzero; 1024 samples in 8 short blocks give
    // 128.
    c->shortBlockLength = p.longBlockLength / p.shortBlocksPerChannel;
    c->mediumBlockLength = p.longBlockLength / p.mediumBlocksPerChannel;
    c->shortHalfLength = c->shortBlockLength / 2;
    c->longLog2 = Log2Exact(c->longBlockLength);
    c->mediumLog2 = Log2Exact(c->mediumBlockLength);
    c->shortLog2 = Log2Exact(c->shortBlockLength);
    c->shortBlockTotal = c->channelCount * p.shortBlocksPerChannel;
    c->mediumBlockTotal = c->channelCount * p.mediumBlocksPerChannel;
    c->frameSampleCount = c->longBlockLength * c->channelCount;
    // The 6 kbit/s variants code only the lower three quarters of the band.
    bool narrow = c->bitRateKbps == 6;
    c->longCodedLength = narrow ? 3 * c->longBlockLength / 4 : c->longBlockLength;
    c->mediumCodedLength = narrow ? 3 * c->mediumBlockLength / 4 : c->mediumBlockLength;
    c->shortCodedLength = narrow ? 3 * c->shortBlockLength / 4 : c->shortBlockLength;

    c->longCandidates = p.longCandidates;
    c->shortCandidates = p.shortCandidates;
    c->mediumCandidates = p.mediumCandidates;

    c->lsfOrder = p.lsfOrder;
    c->lsfSetBits = p.lsfSetBits;
    c->lsfFirstStageBits = p.lsfFirstStageBits;
    c->lsfSecondStageBits = p.lsfSecondStageBits;
    c->lsfSplitCount = p.lsfSplitCount;
    c->lsfSetCount = 1 << p.lsfSetBits;
    c->lsfFirstStageSize = 1 << p.lsfFirstStageBits;
    c->lsfSecondStageSize = 1 << p.lsfSecondStageBits;
    BuildLsfSplitBounds(p.lsfOrder, p.lsfSplitCount, c->lsfSplitBounds);

    c->pitchBits = p.pitchBits;
    c->pitchMaxIndex = (1 << p.pitchBits) - 1;
    c->periodicCandidates = p.periodicCandidates;
    c->periodicBitsPerChannel = p.periodicBitsPerChannel;
    c->periodicCodebookRows = 64;
    c->periodicSampleCount = p.periodicSampleCount;
    c->periodicGainBits = p.periodicGainBits;
    c->periodicGainMaxIndex = (1 << p.periodicGainBits) - 1;
    c->periodicGainPeak = c->lowRateMono ? 20000.0f : 25000.0f;
    // With no gain bits the highest index is 0; the divisor then falls back to 1 and the step
    // equals the whole range.
    c->periodicGainStep = (c->lowRateMono ? kPeriodicGainRangeLowRate : kPeriodicGainRangeOther) /
                          static_cast<float>(c->periodicGainMaxIndex > 0 ? c->periodicGainMaxIndex : 1);
    c->periodicGainMu = static_cast<float>(p.periodicGainMu);
    c->periodicDimension = p.periodicSampleCount;
    c->periodicBits = p.periodicBitsPerChannel * c->channelCount;
    // Without periodic bits the subvector count would be 0 and the stride would divide by it.
    if (c->periodicBits > 0) {
        // Both divisions round up. 30 bits need (30 + 13) / 14 = 3 subvectors, and 40 values over
        // 3 subvectors need a stride of 14.
        c->periodicSubvectorCount = (c->periodicBits + 13) / 14;
        c->periodicRowStride = (c->periodicDimension * c->channelCount + c->periodicSubvectorCount - 1) /
                               c->periodicSubvectorCount;
    }

    c->longLevelSplitCount = p.longLevelSplitCount;
    c->shortLevelSplitCount = p.shortLevelSplitCount;
    c->mediumLevelSplitCount = p.mediumLevelSplitCount;
    c->longLevelBits = p.longLevelBits;
    c->shortLevelBits = p.shortLevelBits;
    c->mediumLevelBits = p.mediumLevelBits;
    c->longLevelCodebookSize = 1 << p.longLevelBits;
    c->shortLevelCodebookSize = 1 << p.shortLevelBits;
    c->mediumLevelCodebookSize = 1 << p.mediumLevelBits;

    BandTableChoice bands;
    if (SelectBandTables(c->sampleRateKhz, c->generation, c->longBlockLength, c->mediumBlockLength,
                         c->shortBlockLength, &bands))
        return 1;
    c->longBandCount = bands.longBandCount;
    c->mediumBandCount = bands.mediumBandCount;
    c->shortBandCount = bands.shortBandCount;
    // Only the pointers are kept, so the edge tables must outlive the configuration.
    c->longBandEdges = bands.longEdges;
    c->mediumBandEdges = bands.mediumEdges;
    c->shortBandEdges = bands.shortEdges;
    // The division drops any remainder, so the splits cover every band only if the split count
    // divides the band count.
    c->longLevelDimension = c->longBandCount / p.longLevelSplitCount;
    c->shortLevelDimension = c->shortBandCount / p.shortLevelSplitCount;
    c->mediumLevelDimension = c->mediumBandCount / p.mediumLevelSplitCount;
    c->longLevelFieldBits = p.longLevelBits * p.longLevelSplitCount + 1;
    c->shortLevelFieldBits = p.shortLevelBits * p.shortLevelSplitCount + 1;
    c->mediumLevelFieldBits = p.mediumLevelSplitCount * p.mediumLevelBits + 1;

    c->globalGainBits = p.globalGainBits;
    c->globalGainLevels = 1 << p.globalGainBits;
    c->globalGainPeak = static_cast<float>(p.globalGainPeak);
    c->globalGainMu = p.globalGainMu;
    // The levels run from 0 to the peak, so 7 bits give 128 levels but 127 steps. At least one bit
    // is needed for a nonzero divisor.
    c->globalGainStep = c->globalGainPeak / static_cast<float>(c->globalGainLevels - 1);
    c->blockGainBits = p.blockGainBits;
    c->blockGainLevels = 1 << p.blockGainBits;
    c->blockGainPeak = p.blockGainPeak;
    c->blockGainStep = c->blockGainPeak / static_cast<float>(c->blockGainLevels - 1);
    return 0;
}
