// The twelve parameter records and the VariantCode table: fixed data of the
// library, visible to the compiler wherever it is included, so that the table
// sets (tables/codebook_sets.h) can be checked against the records at compile
// time. Design notes on the values: tables/variant_parameters.cpp.
#ifndef QAR_TABLES_VARIANT_PARAMETERS_H
#define QAR_TABLES_VARIANT_PARAMETERS_H

#include "api/variant_catalogue.h"

namespace variant_records {

// Fields in record order:
// nominalBitRate, longBlockLength, lagWindowWidth (Hz of half-power lag smoothing),
// shortBlocksPerChannel, mediumBlocksPerChannel, globalGainBits, globalGainPeak,
// blockGainBits, blockGainPeak, globalGainMu, lsfOrder, lsfSetBits,
// lsfFirstStageBits, lsfSecondStageBits, lsfSplitCount, long/short/medium level
// split counts, long/short/medium level bits, pitchBits, periodicCandidates,
// periodicBitsPerChannel, periodicSampleCount, periodicGainBits, periodicGainMu,
// long/short/medium candidates, tableSizes.
//
// Gains: the frame gain is an rms of envelope-flattened coefficients, at most
// a few times 32767 for full-scale input; a peak of 60000 with mu 1000 gives
// 0.5 dB steps over 60 dB of logarithmic range with 7 bits. Block gains are
// relative to the frame gain (at most sqrt(16) = 4) and carried at the residual
// scale (kResidualScale), so their range is 4 x 1024.
inline constexpr VariantParameters R1 = {10000.0f, 512, 80.0f, 8, 2, 7, 60000, 4, 4096.0f, 1000.0f, 12, 1, 6, 4, 3,
                                         3, 1, 2, 6, 6, 6, 7, 8, 14, 24, 4, 100, 32, 32, 32,
                                         {{1216, 1344, 1152, 512, 512, 512, 3072}}};
inline constexpr VariantParameters R2 = {16000.0f, 1024, 70.0f, 8, 2, 7, 60000, 4, 4096.0f, 1000.0f, 16, 1, 6, 4, 4,
                                         10, 1, 4, 6, 6, 6, 7, 8, 28, 40, 4, 100, 24, 20, 20,
                                         {{1024, 1024, 1024, 192, 320, 640, 2560}}};
inline constexpr VariantParameters R3 = {24000.0f, 1024, 70.0f, 8, 2, 7, 60000, 4, 4096.0f, 1000.0f, 16, 1, 6, 4, 4,
                                         8, 1, 4, 6, 6, 6, 7, 8, 28, 40, 4, 100, 24, 20, 20,
                                         {{960, 960, 960, 256, 320, 640, 2560}}};
inline constexpr VariantParameters R4 = {8000.0f, 512, 80.0f, 8, 2, 7, 60000, 4, 4096.0f, 1000.0f, 12, 1, 6, 4, 3,
                                         3, 1, 2, 6, 6, 6, 7, 8, 14, 24, 4, 100, 32, 32, 32,
                                         {{1024, 1152, 1024, 640, 640, 640, 3072}}};
inline constexpr VariantParameters R5 = {24000.0f, 1024, 70.0f, 8, 2, 7, 60000, 4, 4096.0f, 1000.0f, 16, 1, 6, 4, 4,
                                         8, 1, 4, 6, 6, 6, 7, 8, 28, 40, 4, 100, 20, 20, 20,
                                         {{960, 960, 960, 256, 320, 640, 2560}}};
inline constexpr VariantParameters R6 = {32000.0f, 2048, 60.0f, 16, 4, 7, 60000, 4, 4096.0f, 1000.0f, 16, 1, 6, 4, 4,
                                         10, 1, 4, 6, 6, 6, 7, 8, 28, 40, 4, 100, 20, 20, 20,
                                         {{1408, 1472, 1408, 256, 320, 640, 2560}}};
inline constexpr VariantParameters R7 = {40000.0f, 2048, 60.0f, 16, 4, 7, 60000, 4, 4096.0f, 1000.0f, 16, 1, 6, 4, 4,
                                         10, 1, 4, 6, 6, 6, 7, 8, 28, 40, 4, 100, 20, 20, 20,
                                         {{1088, 1152, 1088, 256, 320, 640, 2560}}};
inline constexpr VariantParameters R8 = {48000.0f, 2048, 60.0f, 16, 4, 7, 60000, 4, 4096.0f, 1000.0f, 16, 1, 6, 4, 4,
                                         10, 1, 4, 6, 6, 6, 7, 8, 28, 40, 4, 100, 20, 20, 20,
                                         {{896, 960, 896, 256, 320, 640, 2560}}};
inline constexpr VariantParameters R9 = {6000.0f, 512, 80.0f, 8, 2, 7, 60000, 4, 4096.0f, 1000.0f, 12, 1, 6, 4, 3,
                                         3, 1, 2, 6, 6, 6, 7, 8, 14, 24, 4, 100, 32, 32, 32,
                                         {{1472, 1728, 1472, 640, 640, 640, 3072}}};
inline constexpr VariantParameters R10 = {10000.0f, 512, 80.0f, 8, 2, 7, 60000, 4, 4096.0f, 1000.0f, 12, 1, 6, 4, 3,
                                          3, 1, 2, 6, 6, 6, 7, 8, 14, 24, 4, 100, 32, 32, 32,
                                          {{1216, 1344, 1152, 640, 640, 640, 3072}}};
inline constexpr VariantParameters R11 = {16000.0f, 1024, 70.0f, 8, 2, 7, 60000, 4, 4096.0f, 1000.0f, 16, 1, 6, 4, 4,
                                          3, 1, 2, 6, 6, 6, 7, 8, 28, 40, 4, 100, 20, 20, 20,
                                          {{1024, 1024, 960, 640, 640, 640, 2560}}};
inline constexpr VariantParameters R12 = {8000.0f, 512, 80.0f, 8, 2, 7, 60000, 4, 4096.0f, 1000.0f, 12, 1, 6, 4, 3,
                                          3, 1, 2, 6, 6, 6, 7, 8, 14, 24, 4, 100, 32, 32, 32,
                                          {{1088, 1152, 1024, 640, 640, 640, 3072}}};

// VariantCode, channels, generation, rate class, rate, bit-rate selector, record, filler.
inline constexpr VariantLookup variantCodes[] = {
    {0x1110, 1, 0, 11, 11025.0, 10, &R1, 0, {0, 0}},
    {0x1616, 1, 0, 16, 16000.0, 16, &R2, 0, {0, 0}},
    {0x2224, 1, 0, 22, 22050.0, 24, &R3, 1, {2, 0}},
    {0x8080, 1, 0, 8, 8000.0, 8, &R4, 0, {0, 0}},
    {0x12232, 1, 1, 22, 22050.0, 24, &R5, 0, {0, 0}},
    {0x14432, 1, 1, 44, 44100.0, 32, &R6, 1, {2, 0}},
    {0x14440, 1, 1, 44, 44100.0, 40, &R7, 1, {7, 0}},
    {0x14448, 1, 1, 44, 44100.0, 48, &R8, 1, {3, 0}},
    {0x18060, 1, 1, 8, 8000.0, 6, &R9, 0, {0, 0}},
    {0x31110, 2, 1, 11, 11025.0, 10, &R10, 0, {0, 0}},
    {0x31616, 2, 1, 16, 16000.0, 16, &R11, 0, {0, 0}},
    {0x32224, 2, 1, 22, 22050.0, 24, &R5, 1, {3, 0}},
    {0x32232, 2, 1, 22, 22050.0, 24, &R5, 0, {0, 0}},
    {0x34432, 2, 1, 44, 44100.0, 32, &R6, 1, {4, 0}},
    {0x34440, 2, 1, 44, 44100.0, 40, &R7, 2, {8, 5}},
    {0x34448, 2, 1, 44, 44100.0, 48, &R8, 1, {6, 0}},
    {0x38060, 2, 1, 8, 8000.0, 6, &R9, 0, {0, 0}},
    {0x38080, 2, 1, 8, 8000.0, 8, &R12, 0, {0, 0}},
};


}  // namespace variant_records

#endif
