// The variant family: parameter sets selected by VariantCode, band tables,
// and the catalogue of described entries offered to hosts.
#ifndef QAR_API_VARIANT_CATALOGUE_H
#define QAR_API_VARIANT_CATALOGUE_H

#include <cstdint>

#include "qar/qar.h"

// Element counts of one table set: [0] each long residual codebook (A and B),
// [1] each short one, [2] each medium one, [3] long band-level codebook,
// [4] medium band-level codebook, [5] short band-level codebook, [6] periodic codebook.
struct TableSizes {
    uint16_t count[7];
};

struct VariantParameters {
    float nominalBitRate;
    uint16_t longBlockLength;
    float lagWindowWidth;
    uint8_t shortBlocksPerChannel;
    uint8_t mediumBlocksPerChannel;
    uint8_t globalGainBits;
    int32_t globalGainPeak;
    uint8_t blockGainBits;
    float blockGainPeak;
    float globalGainMu;
    uint8_t lsfOrder;
    uint8_t lsfSetBits;
    uint8_t lsfFirstStageBits;
    uint8_t lsfSecondStageBits;
    uint8_t lsfSplitCount;
    uint8_t longLevelSplitCount, shortLevelSplitCount, mediumLevelSplitCount;
    uint8_t longLevelBits, shortLevelBits, mediumLevelBits;
    uint8_t pitchBits;
    uint8_t periodicCandidates;
    uint8_t periodicBitsPerChannel;
    uint8_t periodicSampleCount;
    uint8_t periodicGainBits;
    uint8_t periodicGainMu;
    uint8_t longCandidates, shortCandidates, mediumCandidates;
    TableSizes tableSizes;
};

// What the set-up derives from a VariantCode.
struct VariantLookup {
    uint32_t variantCode;
    uint8_t channelCount;
    uint8_t generation;
    int32_t sampleRateKhz;   // 8, 11, 16, 22, 44
    double sampleRate;       // Hz
    int32_t bitRateKbps;     // 6, 8, 10, 16, 24, 32, 40, 48
    const VariantParameters *parameters;
    uint8_t fillerCount;     // filler fields appended to every field list
    uint8_t fillerBits[2];
};

// Returns the row of the VariantCode table, or nullptr for a code the set-up does not know.
const VariantLookup *FindVariant(uint32_t variantCode);
// Every row of the VariantCode table (18 rows).
const VariantLookup *VariantCodeTable(int *count);

// The parameter record that a (rate class, bit-rate selector) pair names; used
// by the frame budget for the nominal rate.
const VariantParameters *ParametersForRatePair(int32_t sampleRateKhz, int32_t bitRateKbps);

struct BandTableChoice {
    const uint16_t *longEdges, *mediumEdges, *shortEdges;
    int32_t longBandCount, mediumBandCount, shortBandCount;
};
// 0 on success, 1 when a block length has no band table for the rate and generation.
int SelectBandTables(int32_t sampleRateKhz, int32_t generation, int32_t longLength, int32_t mediumLength,
                     int32_t shortLength, BandTableChoice *out);

// One entry of the described catalogue.
struct CatalogueRow {
    uint32_t sampleRate, bitRate;
    uint16_t samplesPerFrame;
    uint32_t bitsPerFrame;
    uint32_t classCode, altClassCode;
};
struct VariantDescriptor {
    uint32_t variantCode;
    uint16_t hostWord;
    uint32_t hostValue1, hostValue2;
    char shortName[5];
    char nameSuffix[3];
    char fourCc[4];
    uint8_t isStereo;
    void (*describe)(FormatDescription *description);
};
// Catalogue entry n (0 .. 15), or nullptr beyond the catalogue.
const VariantDescriptor *CatalogueEntry(uint32_t entry);
const CatalogueRow *CatalogueRowOf(uint32_t entry);

#endif
