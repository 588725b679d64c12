/*
 * Works out how many bits of a frame remain for the residual once the side information is charged,
 * and how the coefficients are dealt to subvectors of at most 14 bits. ComputeFrameBudget does the
 * arithmetic and writes the position lists; BuildFrameTables calls it, stores the results in the
 * configuration and splits the same totals again into the layouts. Both rely on SplitEvenly, so
 * that starts and layout lengths describe the same subvectors. BuildFrameLayout needs the residual
 * fields stored here, so it comes later.
 */
#include "bitstream/frame_budget.h"

#include <cstring>

#include "bitstream/frame_layout.h"
#include "tables/codec_constants.h"

namespace {

// Sampling rate in Hz of a rate class, 0 for a class the family does not have.
double RateOfClass(int32_t sampleRateKhz) {
    switch (sampleRateKhz) {
        case 44: return 44100.0;
        case 22: return 22050.0;
        case 16: return 16000.0;
        case 11: return 11025.0;
        case 8: return 8000.0;
        default: return 0.0;
    }
}

int32_t CeilDivide(int32_t value, int32_t divisor) { return (value + divisor - 1) / divisor; }

int32_t Largest(int32_t a, int32_t b) { return a > b ? a : b; }

// Writes the position list and starts of one kind. Subvector j takes every
// n-th coefficient number X; in the rows where `rotated` holds, row k is
// rotated by `Rotation(j, k)` so that successive entries wander across
// channels or blocks. `placeGroups` coefficient numbers are dealt over
// groups (channels or blocks) of `groupLength`: position = (X mod groups) *
// groupLength + X div groups.
template <typename Rotated, typename Rotation>
void WriteInterleave(int32_t *positions, int32_t *starts, const int32_t *lengths, int32_t n, int32_t groups,
                     int32_t groupLength, Rotated rotated, Rotation rotation) {
    // The running entry makes starts a prefix sum of lengths. With 2 groups of length 100,
    // coefficient number 7 lands at (7 % 2) * 100 + 7 / 2 = 103.
    int32_t entry = 0;
    for (int32_t j = 0; j < n; ++j) {
        starts[j] = entry;
        for (int32_t k = 0; k < lengths[j]; ++k) {
            const int32_t x = rotated(k) ? k * n + rotation(j, k) % n : j + k * n;
            positions[entry++] = (x % groups) * groupLength + x / groups;
        }
    }
}

}  // namespace

int ComputeFrameBudget(ScratchArena *arena, int32_t sampleRateKhz, int32_t bitRateKbps, int32_t stereoFlag,
                       int32_t *longPositions, int32_t *shortPositions, int32_t *mediumPositions,
                       int32_t *periodicPositions, int32_t *longStarts, int32_t *shortStarts,
                       int32_t *mediumStarts, int32_t *periodicStarts, int32_t *longResidualBitsOut,
                       int32_t *shortResidualBitsOut, int32_t *mediumResidualBitsOut, int32_t *longStrideOut,
                       int32_t *shortStrideOut, int32_t *mediumStrideOut, const VariantParameters *parameters,
                       int32_t generation) {
    // The refusals in this function come before the scratch push and the first output, so a return
    // of 1 leaves the arena balanced and the caller's tables untouched.
    if (stereoFlag != 0 && stereoFlag != 1) return 1;
    const VariantParameters *nominal = ParametersForRatePair(sampleRateKhz, bitRateKbps);
    const double rate = RateOfClass(sampleRateKhz);
    if (!nominal || rate <= 0.0 || !parameters) return 1;
    const VariantParameters &p = *parameters;
    if (p.shortBlocksPerChannel == 0 || p.mediumBlocksPerChannel == 0) return 1;

    const double f = nominal->nominalBitRate;
    const int32_t K = stereoFlag + 1;
    const int32_t L = p.longBlockLength;
    const int32_t blocksS = p.shortBlocksPerChannel, blocksM = p.mediumBlocksPerChannel;
    const int32_t S = L / blocksS, M = L / blocksM;
    const int32_t groupsS = K * blocksS, groupsM = K * blocksM;

    // Budget.
    const int32_t T = static_cast<int32_t>(f * (static_cast<double>(L * K) / rate) + kBudgetRoundingGuard);
    // D is one channel's global gain and envelope, paid in the three block kinds; E adds the
    // long-block extras. These sums must mirror the fields ListFrameFields emits: a field added
    // there without a charge here makes the packed frame exceed T.
    const int32_t D = p.globalGainBits + p.lsfSetBits + p.lsfFirstStageBits + p.lsfSplitCount * p.lsfSecondStageBits;
    const int32_t E = p.longLevelSplitCount * p.longLevelBits + 1 + p.pitchBits + p.periodicBitsPerChannel +
                      p.periodicGainBits + D;
    // FrameType takes 4 bits and the sparse field 2 more unless the rate is 6, the same test as in
    // HasSparseField. Short frames carry no sparse field, so shortBits subtracts a plain 4.
    const int32_t F = bitRateKbps == 6 ? 4 : 6;
    const int32_t sideS = p.blockGainBits + p.shortLevelSplitCount * p.shortLevelBits + 1;
    const int32_t sideM = p.blockGainBits + p.mediumLevelSplitCount * p.mediumLevelBits + 1;
    const int32_t longBits = T - K * E - F;
    const int32_t shortBits = T - groupsS * sideS - K * D - 4;
    const int32_t mediumBits = T - groupsM * sideM - F - K * D;
    // Without bits there would be no subvectors, and the strides below divide by their number.
    if (longBits <= 0 || shortBits <= 0 || mediumBits <= 0) return 1;
    // Rounding up keeps the largest share at 14 bits. For 100 bits, 113 / 14 = 8 subvectors, of
    // which SplitEvenly gives four 13 bits and four 12.
    const int32_t nL = (longBits + 13) / 14, nS = (shortBits + 13) / 14, nM = (mediumBits + 13) / 14;
    const int32_t nP = (K * p.periodicBitsPerChannel + 13) / 14;
    if (nL > kMaxSubvectors || nS > kMaxSubvectors || nM > kMaxSubvectors || nP > kMaxPeriodicSubvectors) return 1;
    const int32_t periodicCount = p.periodicSampleCount * K;
    // The short and medium lists hold at most L * K entries too, because S and M are truncated
    // quotients of L.
    if (L * K > kMaxPositions || periodicCount > kMaxPositions) return 1;

    // Row strides: the longest subvector the residual codebooks must hold.
    int32_t strideL, strideS, strideM;
    if (K == 1 && generation == 0) {
        strideL = CeilDivide(L, nL);
        strideS = CeilDivide(groupsS * S, nS);
        strideM = CeilDivide(groupsM * M, nM);
    } else {
        // One codebook serves the record's mono and stereo users, so it holds
        // the longest subvector of either.
        const int32_t P = static_cast<int32_t>(f * L / rate);
        const int32_t N = static_cast<int32_t>(f * L / rate * static_cast<double>(kTwoChannelBudgetFactor));
        const int32_t oneL = (P - F - E + 13) / 14, twoL = (N - 2 * E - F + 13) / 14;
        // The 9 is the round-up of 13 less the 4 FrameType bits of a short frame; long and medium
        // subtract F instead.
        const int32_t oneS = (P - blocksS * sideS - D + 9) / 14, twoS = (N - 2 * (blocksS * sideS + D) + 9) / 14;
        const int32_t oneM = (P - F - blocksM * sideM - D + 13) / 14,
                      twoM = (N - 2 * (blocksM * sideM + D) - F + 13) / 14;
        if (oneL <= 0 || twoL <= 0 || oneS <= 0 || twoS <= 0 || oneM <= 0 || twoM <= 0) return 1;
        strideL = Largest(CeilDivide(2 * L, twoL), CeilDivide(L, oneL));
        strideS = Largest(CeilDivide(2 * blocksS * S, twoS), CeilDivide(blocksS * S, oneS));
        strideM = Largest(CeilDivide(2 * blocksM * M, twoM), CeilDivide(blocksM * M, oneM));
    }

    // Interleave tables.
    int32_t *lengths = PushScratchArray<int32_t>(arena, kMaxSubvectors);
    SplitEvenly(nullptr, lengths, nL, longBits, L, K);
    // Lengths differ by at most one and the longest come first, so rows below lengths[0] - 1 are
    // complete. The last row stays unrotated: 10 coefficients in 4 subvectors give lengths 3, 3,
    // 2, 2, and rotating row 2 by 2 would yield numbers 10 and 11, past the end.
    const int32_t fullL = lengths[0] - 1;
    // With two channels and an even nL, j + k * nL has the parity of j, so a subvector would draw
    // on one channel alone. For nL = 4, rotation turns subvector 1 from 1, 5, 9, 13 into 1, 6, 11,
    // 12, which alternates channels; an odd nL alternates by itself.
    const bool rotateLong = K == 2 && nL % 2 == 0;
    WriteInterleave(
        longPositions, longStarts, lengths, nL, K, L, [&](int32_t k) { return rotateLong && k < fullL; },
        [](int32_t j, int32_t k) { return j + k; });

    SplitEvenly(nullptr, lengths, nS, shortBits, S, groupsS);
    const int32_t fullS = lengths[0] - 1;
    WriteInterleave(
        shortPositions, shortStarts, lengths, nS, groupsS, S, [&](int32_t k) { return nS % 2 == 0 && k < fullS; },
        [](int32_t j, int32_t k) { return j + k * k; });

    SplitEvenly(nullptr, lengths, nM, mediumBits, M, groupsM);
    const int32_t fullM = lengths[0] - 1;
    WriteInterleave(
        mediumPositions, mediumStarts, lengths, nM, groupsM, M, [&](int32_t k) { return nM % 2 == 0 && k < fullM; },
        [](int32_t j, int32_t k) { return j + k * k; });

    // The periodic rows are rotated only where every subvector has an entry:
    // a rotated incomplete last row would repeat some coefficients and skip others.
    SplitEvenly(nullptr, lengths, nP, K * p.periodicBitsPerChannel, p.periodicSampleCount, K);
    // The last subvector is the shortest, so its length counts the complete rows. With nP = 0
    // there is no last element to read.
    const int32_t completeP = nP > 0 ? lengths[nP - 1] : 0;
    const bool rotatePeriodic = K == 2 && nP % 2 == 0;
    WriteInterleave(
        periodicPositions, periodicStarts, lengths, nP, K, p.periodicSampleCount,
        [&](int32_t k) { return rotatePeriodic && k < completeP; }, [](int32_t j, int32_t k) { return j + k * k; });
    PopScratchArray<int32_t>(arena, kMaxSubvectors);

    *longResidualBitsOut = longBits;
    *shortResidualBitsOut = shortBits;
    *mediumResidualBitsOut = mediumBits;
    *longStrideOut = strideL;
    *shortStrideOut = strideS;
    *mediumStrideOut = strideM;
    return 0;
}

// On failure the configuration and layouts stay as they were. The stereo flag is channelCount - 1,
// so counts other than 1 and 2 fail.
int BuildFrameTables(ScratchArena *arena, VariantConfig *c, InterleaveTables *tables, SubvectorLayout layouts[3],
                     PeriodicLayout *periodicLayout) {
    if (ComputeFrameBudget(arena, c->sampleRateKhz, c->bitRateKbps, c->channelCount - 1, tables->longPositions,
                           tables->shortPositions, tables->mediumPositions, tables->periodicPositions,
                           tables->longStarts, tables->shortStarts, tables->mediumStarts, tables->periodicStarts,
                           &c->longResidualBits, &c->shortResidualBits, &c->mediumResidualBits, &c->longRowStride,
                           &c->shortRowStride, &c->mediumRowStride, c->parameters, c->generation))
        return 1;
    // The same round-up as in ComputeFrameBudget; another count here would disagree with the
    // starts already written.
    c->longSubvectorCount = (c->longResidualBits + 13) / 14;
    c->mediumSubvectorCount = (c->mediumResidualBits + 13) / 14;
    c->shortSubvectorCount = (c->shortResidualBits + 13) / 14;

    // layouts is a pointer here, so the size is spelled out as three elements. Entries past the
    // subvector count stay zero.
    std::memset(layouts, 0, 3 * sizeof(SubvectorLayout));
    SplitEvenly(layouts[0].bitCounts, layouts[0].lengths, c->longSubvectorCount, c->longResidualBits,
                c->longBlockLength, c->channelCount);
    SplitEvenly(layouts[1].bitCounts, layouts[1].lengths, c->mediumSubvectorCount, c->mediumResidualBits,
                c->mediumBlockLength, c->mediumBlockTotal);
    SplitEvenly(layouts[2].bitCounts, layouts[2].lengths, c->shortSubvectorCount, c->shortResidualBits,
                c->shortBlockLength, c->shortBlockTotal);
    std::memset(periodicLayout, 0, sizeof *periodicLayout);
    SplitEvenly(periodicLayout->bitCounts, periodicLayout->lengths, c->periodicSubvectorCount, c->periodicBits,
                c->periodicDimension, c->channelCount);
    return 0;
}
