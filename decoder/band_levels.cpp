// Band levels of every block from their split vector indices and the previous
// block's coded residuals, by the reconstruction rules the encoder applies to
// its own quantised levels.
#include "decoder/decoder_stages.h"
#include "dsp/dequantisers.h"
#include "dsp/vq_kernels.h"

namespace {

constexpr int32_t kMaxBands = 64;
constexpr int32_t kMaxLevelSplits = 32;

struct LevelGeometry {
    int32_t blockLength, blocks, bandCount, splitCount, dimension, codebookSize;
    const uint16_t *bandEdges;
    const float *codebook;
    float *memory;
    float factor;
};

LevelGeometry GeometryOf(const DecoderState *state, int32_t blockKind) {
    const VariantConfig &c = state->config;
    const WorkingCodebooks &b = state->codebooks;
    switch (blockKind) {
        case kBlockMedium:
            return {c.mediumBlockLength, c.mediumBlocksPerChannel, c.mediumBandCount, c.mediumLevelSplitCount,
                    c.mediumLevelDimension, c.mediumLevelCodebookSize, c.mediumBandEdges, b.mediumLevelCodebook,
                    state->mediumLevelMemory, kLevelPredictionMedium};
        case kBlockShort:
            return {c.shortBlockLength, c.shortBlocksPerChannel, c.shortBandCount, c.shortLevelSplitCount,
                    c.shortLevelDimension, c.shortLevelCodebookSize, c.shortBandEdges, b.shortLevelCodebook,
                    state->shortLevelMemory, kLevelPredictionShort};
        default:
            return {c.longBlockLength, 1, c.longBandCount, c.longLevelSplitCount, c.longLevelDimension,
                    c.longLevelCodebookSize, c.longBandEdges, b.longLevelCodebook, state->longLevelMemory,
                    kLevelPredictionLong};
    }
}

// One block: decode the residuals, reconstruct, spread over the bands, and keep
// the residuals as the channel's previous levels.
void DecodeBlockLevels(const LevelGeometry &g, const int32_t *indexWords, int32_t choice, float *previous,
                       float *levels, bool lowRateMono) {
    int32_t indices[kMaxLevelSplits];
    for (int32_t i = 0; i < g.splitCount; ++i) indices[i] = indexWords[i] & (g.codebookSize - 1);
    float residuals[kMaxBands];
    DecodeSubvectors(indices, residuals, g.splitCount, g.dimension, g.codebook);
    ReconstructBandLevels(residuals, previous, choice, g.factor, lowRateMono, g.bandEdges, g.bandCount, levels);
    for (int32_t k = g.bandEdges[g.bandCount - 1]; k < g.blockLength; ++k) levels[k] = 0.0f;
}

}  // namespace

void DecodeBandLevels(const FrameRecord *record, float *levels, DecoderState *state) {
    const VariantConfig &c = state->config;
    const int32_t blockKind = record->words[kRecordBlockKind];
    const LevelGeometry g = GeometryOf(state, blockKind);
    const bool lowRateMono = c.lowRateMono != 0;
    for (int32_t ch = 0; ch < c.channelCount; ++ch) {
        // Every block of a channel reads the memory row the block before it wrote.
        float *previous = g.memory + ch * g.bandCount;
        for (int32_t j = 0; j < g.blocks; ++j) {
            const int32_t block = ch * g.blocks + j;
            const int32_t choice = record->words[kRecordLevelChoices + block] & 1;
            DecodeBlockLevels(g, record->words + kRecordLevelIndices + block * g.splitCount, choice, previous,
                              levels + ch * c.longBlockLength + j * g.blockLength, lowRateMono);
        }
    }
}
