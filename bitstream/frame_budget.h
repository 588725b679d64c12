// The frame's bit budget, the residual and periodic interleave tables and the
// subvector layouts, computed identically by encoder and decoder at open.
#ifndef QAR_BITSTREAM_FRAME_BUDGET_H
#define QAR_BITSTREAM_FRAME_BUDGET_H

#include <cstdint>

#include "api/scratch_arena.h"
#include "api/variant_config.h"

constexpr int kMaxSubvectors = 310;
constexpr int kMaxPeriodicSubvectors = 20;
constexpr int kMaxPositions = 4096;

// Positions of every subvector's coefficients, concatenated, plus where each
// subvector starts in the list.
struct InterleaveTables {
    int32_t longPositions[kMaxPositions];
    int32_t longStarts[kMaxSubvectors];
    int32_t shortPositions[kMaxPositions];
    int32_t shortStarts[kMaxSubvectors];
    int32_t mediumPositions[kMaxPositions];
    int32_t mediumStarts[kMaxSubvectors];
    int32_t periodicPositions[kMaxPositions];
    int32_t periodicStarts[kMaxPeriodicSubvectors];
};

// Bit count and length of every residual subvector of one block kind.
struct SubvectorLayout {
    uint8_t bitCounts[312];
    int32_t lengths[kMaxSubvectors];
};
// The same for the periodic component.
struct PeriodicLayout {
    uint8_t bitCounts[kMaxPeriodicSubvectors];
    int32_t lengths[kMaxPeriodicSubvectors];
};

// The budget routine with the interface of the frame format: fills the four
// position and start tables and returns the residual bits and row strides.
// Returns 0, or 1 for an unknown rate pair or stereo flag.
int ComputeFrameBudget(ScratchArena *arena, int32_t sampleRateKhz, int32_t bitRateKbps, int32_t stereoFlag,
                       int32_t *longPositions, int32_t *shortPositions, int32_t *mediumPositions,
                       int32_t *periodicPositions, int32_t *longStarts, int32_t *shortStarts,
                       int32_t *mediumStarts, int32_t *periodicStarts, int32_t *longResidualBitsOut,
                       int32_t *shortResidualBitsOut, int32_t *mediumResidualBitsOut, int32_t *longStrideOut,
                       int32_t *shortStrideOut, int32_t *mediumStrideOut, const VariantParameters *parameters,
                       int32_t generation);

// What both set-ups call: runs the budget, stores the residual fields in the
// configuration (bits, subvector counts, strides) and fills the subvector
// layouts (index 0 long, 1 medium, 2 short) and the periodic layout.
int BuildFrameTables(ScratchArena *arena, VariantConfig *config, InterleaveTables *tables,
                     SubvectorLayout layouts[3], PeriodicLayout *periodicLayout);

#endif
