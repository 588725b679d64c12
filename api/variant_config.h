// The configuration an encoder or decoder derives from its VariantCode at
// open. Both sides derive it by the same routine, so every width, length and
// table they use agrees.
#ifndef QAR_API_VARIANT_CONFIG_H
#define QAR_API_VARIANT_CONFIG_H

#include <cstdint>

#include "api/variant_catalogue.h"

struct VariantConfig {
    // identity
    uint32_t variantCode;
    int32_t generation;
    int32_t sampleRateKhz;        // 8, 11, 16, 22, 44
    double sampleRate;            // Hz
    int32_t bitRateKbps;          // 6 .. 48
    const VariantParameters *parameters;
    const VariantLookup *lookup;  // the VariantCode row (filler fields)
    int32_t channelCount;
    uint16_t lowRateMono;         // mono and generation 0

    // block geometry
    int32_t longBlockLength, mediumBlockLength, shortBlockLength, shortHalfLength;
    int32_t longLog2, mediumLog2, shortLog2;
    int32_t shortBlocksPerChannel, mediumBlocksPerChannel;
    int32_t shortBlockTotal, mediumBlockTotal;
    int32_t frameSampleCount;
    int32_t longCodedLength, mediumCodedLength, shortCodedLength;

    // residual, filled by the frame budget
    int32_t longResidualBits, mediumResidualBits, shortResidualBits;
    int32_t longSubvectorCount, mediumSubvectorCount, shortSubvectorCount;
    int32_t longRowStride, mediumRowStride, shortRowStride;  // float codebook strides
    int32_t longCandidates, shortCandidates, mediumCandidates;

    // spectral envelope
    int32_t lsfOrder, lsfSetBits, lsfFirstStageBits, lsfSecondStageBits, lsfSplitCount;
    int32_t lsfSetCount, lsfFirstStageSize, lsfSecondStageSize;
    int32_t lsfSplitBounds[5];

    // periodic component
    int32_t pitchBits, pitchMaxIndex;
    int32_t periodicCandidates, periodicBitsPerChannel, periodicCodebookRows, periodicSampleCount;
    int32_t periodicGainBits, periodicGainMaxIndex;
    float periodicGainStep, periodicGainMu, periodicGainPeak;
    int32_t periodicSubvectorCount, periodicDimension, periodicBits, periodicRowStride;

    // band levels
    int32_t longLevelSplitCount, shortLevelSplitCount, mediumLevelSplitCount;
    int32_t longLevelBits, shortLevelBits, mediumLevelBits;
    int32_t longLevelCodebookSize, shortLevelCodebookSize, mediumLevelCodebookSize;
    int32_t longLevelDimension, shortLevelDimension, mediumLevelDimension;
    int32_t longLevelFieldBits, shortLevelFieldBits, mediumLevelFieldBits;
    int32_t longBandCount, shortBandCount, mediumBandCount;
    const uint16_t *longBandEdges, *shortBandEdges, *mediumBandEdges;

    // gains
    int32_t globalGainBits, globalGainLevels;
    float globalGainPeak, globalGainMu, globalGainStep;
    int32_t blockGainBits, blockGainLevels;
    float blockGainPeak, blockGainStep;
};

// Fills everything that follows from the VariantCode and its parameter record
// (all but the residual fields, which the frame budget sets). 0 on success, 1
// for an unknown code or a missing band table.
int DeriveVariantConfig(uint32_t variantCode, VariantConfig *config);

// The line-spectral split boundaries for an order and split count.
void BuildLsfSplitBounds(int32_t order, int32_t splitCount, int32_t bounds[5]);

#endif
