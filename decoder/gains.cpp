// Gains of a frame from their companded indices: the encoder reconstructs the
// same indices with the same midpoint rule, and the two scale factors carry the
// residual scale of the codebooks back out.
#include "decoder/decoder_stages.h"
#include "dsp/dequantisers.h"

void DecodeGains(const FrameRecord *record, float *gains, DecoderState *state) {
    const VariantConfig &c = state->config;
    const int32_t *indices = record->words + kRecordGainIndices;
    const int32_t blockKind = record->words[kRecordBlockKind];
    if (blockKind == kBlockLong) {
        for (int32_t ch = 0; ch < c.channelCount; ++ch)
            gains[ch] = DequantiseGainIndex(indices[ch], c.globalGainStep, c.globalGainPeak, c.globalGainMu) *
                        kDecoderLongGainScale;
        return;
    }
    const int32_t blocks = blockKind == kBlockMedium ? c.mediumBlocksPerChannel : c.shortBlocksPerChannel;
    for (int32_t ch = 0; ch < c.channelCount; ++ch) {
        const int32_t *group = indices + ch * (blocks + 1);
        const float frameGain =
            DequantiseGainIndex(group[0], c.globalGainStep, c.globalGainPeak, c.globalGainMu) * kDecoderBlockGainScale;
        for (int32_t j = 0; j < blocks; ++j)
            gains[ch * blocks + j] =
                DequantiseGainIndex(group[1 + j], c.blockGainStep, c.blockGainPeak, c.globalGainMu) * frameGain;
    }
}
