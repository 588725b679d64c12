#include "encoder/tuned_search_lists.h"

#include "encoder/codebook_pair_search.h"

namespace {

struct TunedLists {
    int32_t khz, channels;
    int32_t longA, longB, blockA, blockB;  // long blocks; short and medium blocks
};
// 0 keeps the variant's count. Mean NMR on the validation excerpts against
// the pruned lists of the variant (negative is better), instructions on 10 s of
// music:
constexpr TunedLists kTunedLists[] = {
    // 8 and 11.025 kHz: the variant's 32 in both, unpruned: -0.01 to -0.05 dB for
    // 0-2 % (24 A rows gave back all of it).
    {8, 0, 0, 0, 0, 0},
    {11, 0, 0, 0, 0, 0},
    // 16 and 22.05 kHz, 16 A and 32 B rows: -0.01 to -0.07 dB mono, -0.06 to -0.21 dB
    // stereo, for 2-8 % (still 1.1-1.7 times faster than the peer); 16 and 24 kept
    // about half of it for 2 % less.
    {16, 0, 16, 32, 16, 32},
    {22, 0, 16, 32, 16, 32},
    // 44.1 kHz mono, 16 A and 24 B rows: -0.08 to -0.14 dB for 2 % less.
    {44, 1, 16, 24, 16, 24},
    // 44.1 kHz stereo, where the encoder must keep pace with its peer: 10 A and 24 B
    // rows in every block, 11 % fewer instructions for about the pruned lists'
    // quality (+0.03 to +0.10 dB); 12 and 24 throughout gave -0.01 to -0.07 dB for
    // 8 % fewer, 11 and 24 level for 9 %; 12 A rows in short and medium blocks
    // 0.02-0.04 dB less than 10 for 1 % more time, 9 A rows in long blocks
    // 0.02-0.06 dB more for 1 % less.
    {44, 2, 10, 24, 10, 24},
};

}  // namespace

ResidualSearchLists ChooseResidualSearchLists(const EncoderState *state, int32_t blockKind, int32_t tableCount) {
    if (state->exhaustiveSearch) return {kCodebookRows, kCodebookRows, 1};
    if (!TunedProfile(state)) return {tableCount, tableCount, 1};
    const VariantConfig &c = state->config;
    for (const TunedLists &t : kTunedLists) {
        if (t.khz != c.sampleRateKhz || (t.channels != 0 && t.channels != c.channelCount)) continue;
        const int32_t a = blockKind == 0 ? t.longA : t.blockA, b = blockKind == 0 ? t.longB : t.blockB;
        return {a > 0 ? a : tableCount, b > 0 ? b : tableCount, 0};
    }
    return {tableCount, tableCount, 0};
}
