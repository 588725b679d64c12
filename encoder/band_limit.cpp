// Removes what the frame will not code: everything above the coded bandwidth,
// and in sparse mode all but the strongest coefficients of long and medium blocks.
#include "dsp/vq_kernels.h"
#include "encoder/analysis.h"
#include "tables/codec_constants.h"

namespace {
// An envelope this large makes every later stage treat the coefficient as irrelevant.
constexpr float kUncodedEnvelope = 100000.0f;
}  // namespace

void LimitBandAndSparsify(ScratchArena *arena, float *spectrum, float *envelope, int32_t tonalFlag,
                          int32_t sparseMode, int32_t blockKind, EncoderState *state) {
    (void)tonalFlag;
    const VariantConfig &c = state->config;
    int32_t a, blocks, coded;
    switch (blockKind) {
        case kBlockLong: a = c.longBlockLength; blocks = 1; coded = c.longCodedLength; break;
        case kBlockMedium: a = c.mediumBlockLength; blocks = c.mediumBlocksPerChannel; coded = c.mediumCodedLength; break;
        case kBlockShort: a = c.shortBlockLength; blocks = c.shortBlocksPerChannel; coded = c.shortCodedLength; break;
        default: return;
    }
    for (int32_t ch = 0; ch < c.channelCount; ++ch)
        for (int32_t j = 0; j < blocks; ++j) {
            const int32_t base = ch * c.longBlockLength + j * a;
            for (int32_t k = coded; k < a; ++k) {
                spectrum[base + k] = 0.0f;
                envelope[base + k] = kUncodedEnvelope;
            }
        }
    if (blockKind == kBlockShort || sparseMode != 1) return;
    int32_t keep = static_cast<int32_t>(static_cast<double>(coded) * kSparseRetention);
    if (keep < 1) keep = 1;  // the selection needs at least one survivor
    for (int32_t ch = 0; ch < c.channelCount; ++ch)
        for (int32_t j = 0; j < blocks; ++j) KeepLargest(arena, spectrum + ch * c.longBlockLength + j * a, keep, a);
}
