// The spectrum of one frame: one long block, or a run of medium or short
// blocks centred on the long window's position, per channel.
#include "encoder/analysis.h"

namespace {

constexpr uint32_t kTransformScratchBytes = 45056;
constexpr int32_t kBlockOffset = 3072;  // floats: the gathered segment comes first

// The shape of medium block j of n: only the ends of a run carry a transition slope.
int32_t MediumShape(int32_t frameType, int32_t j, int32_t n) {
    if (frameType == kFrameShortToMedium && j == 0) return kFrameShortToMedium;
    if (frameType == kFrameMediumToShort && j == n - 1) return kFrameMediumToShort;
    return kFrameMedium;
}

}  // namespace

namespace {

// Walks the span [start, start + count) of the current block's timeline through
// the blocks that hold it, handing each run (block index, offset in the block,
// length, where it goes) to `copy`.
template <typename CopyRun>
void WalkSegment(int32_t start, int32_t count, int32_t longLength, float *destination, CopyRun copy) {
    // Floor division, so a start anywhere before the current block finds its block.
    int32_t block = start >= 0 ? start / longLength : -((-start + longLength - 1) / longLength);
    int32_t offset = start - block * longLength;
    while (count > 0) {
        int32_t run = longLength - offset;
        if (run > count) run = count;
        copy(block, offset, run, destination);
        destination += run;
        count -= run;
        ++block;
        offset = 0;
    }
}

}  // namespace

void GatherChannelSegment(int32_t start, int32_t count, int32_t channel, const float *framePointer,
                          float *destination, int32_t longLength, int32_t channelCount) {
    WalkSegment(start, count, longLength, destination, [&](int32_t block, int32_t offset, int32_t run, float *out) {
        const float *source = framePointer + (block * channelCount + channel) * longLength + offset;
        for (int32_t i = 0; i < run; ++i) out[i] = source[i];
    });
}

void GatherMidSegment(int32_t start, int32_t count, const float *framePointer, float *destination,
                      int32_t longLength) {
    WalkSegment(start, count, longLength, destination, [&](int32_t block, int32_t offset, int32_t run, float *out) {
        const float *left = framePointer + 2 * block * longLength + offset;
        const float *right = left + longLength;
        for (int32_t i = 0; i < run; ++i) out[i] = 0.5f * (left[i] + right[i]);
    });
}

void TransformFrame(ScratchArena *arena, const float *frame, int32_t frameType, int32_t *blockKind,
                    float *spectrum, EncoderState *state) {
    if (frameType < 0 || frameType > kFrameMedium) return;
    const VariantConfig &c = state->config;
    const int32_t L = c.longBlockLength, K = c.channelCount;
    float *scratch = PushScratchArray<float>(arena, kTransformScratchBytes / sizeof(float));
    float *segment = scratch;
    float *blocks = scratch + kBlockOffset;
    const int32_t kind = BlockKindOfFrameType(frameType);
    *blockKind = kind;
    if (kind == kBlockLong) {
        for (int32_t ch = 0; ch < K; ++ch) {
            float *block = blocks + 2 * ch * L;
            ApplyBlockWindow(frame + (ch - K) * L, frame + ch * L, block, frameType, &state->windows);
            ForwardMdct(arena, block, spectrum + ch * L, kBlockLong, &state->transform);
        }
    } else {
        const bool isShort = kind == kBlockShort;
        const int32_t a = isShort ? c.shortBlockLength : c.mediumBlockLength;
        const int32_t n = isShort ? c.shortBlocksPerChannel : c.mediumBlocksPerChannel;
        for (int32_t ch = 0; ch < K; ++ch) {
            GatherChannelSegment(-L + (L - a) / 2, L + a, ch, frame, segment, L, K);
            for (int32_t j = 0; j < n; ++j) {
                float *block = blocks + 2 * j * a;
                const int32_t shape = isShort ? kFrameShort : MediumShape(frameType, j, n);
                ApplyBlockWindow(segment + j * a, segment + (j + 1) * a, block, shape, &state->windows);
                ForwardMdct(arena, block, spectrum + ch * L + j * a, kind, &state->transform);
            }
        }
    }
    PopScratchArray<float>(arena, kTransformScratchBytes / sizeof(float));
}
