// Spectrum back to samples: inverse MDCT of every block, windowed with the
// shape of the frame type and overlap-added, with the blocks placed exactly as
// the encoder's forward transform placed them so the aliasing cancels.
#include "decoder/decoder_stages.h"
#include "dsp/lapped_transform.h"

namespace {

// Re-shapes the overlap left by concealment so that it meets the rising slope of
// the frame that follows as a regular block's second half would.
void RewindowAfterConcealment(ScratchArena *arena, int32_t frameType, DecoderState *state) {
    const VariantConfig &c = state->config;
    const int32_t L = c.longBlockLength;
    const float *window;
    switch (frameType) {
        case 2: case 3: case 4: window = state->shortTransitionWindow; break;
        case 5: case 7: case 8: window = state->mediumTransitionWindow; break;
        default: window = state->windows.longWindow; break;
    }
    float *d = PushScratchArray<float>(arena, L);
    for (int32_t ch = 0; ch < c.channelCount; ++ch) {
        float *overlap = state->overlapBuffer + ch * L;
        for (int32_t k = 0; k < L; ++k) d[k] = overlap[k] * window[L - 1 - k];
        for (int32_t k = 0; k < L / 2; ++k) {
            const float t = d[k] + d[L - 1 - k];
            d[k] = t;
            d[L - 1 - k] = t;
        }
        for (int32_t k = 0; k < L; ++k) overlap[k] = d[k] * window[L - 1 - k];
    }
    PopScratchArray<float>(arena, L);
    state->framesConcealed = 0;
}

// Medium and short frames: the blocks start e = (L - a) / 2 into the frame, so
// the last one runs e samples past it; those samples open the next frame.
void InverseTransformBlocks(ScratchArena *arena, const float *spectrum, int32_t frameType, int32_t blockKind,
                            float *out, float *samples, DecoderState *state) {
    const VariantConfig &c = state->config;
    const int32_t L = c.longBlockLength;
    const bool medium = blockKind == kBlockMedium;
    const int32_t a = medium ? c.mediumBlockLength : c.shortBlockLength;
    const int32_t log2a = medium ? c.mediumLog2 : c.shortLog2;
    const int32_t blocks = medium ? c.mediumBlocksPerChannel : c.shortBlocksPerChannel;
    const int32_t e = (L - a) / 2;
    for (int32_t ch = 0; ch < c.channelCount; ++ch) {
        float *q = out + ch * L;
        float *overlap = state->overlapBuffer + ch * L;
        for (int32_t k = 0; k < e; ++k) q[k] = overlap[k];
        for (int32_t j = 0; j < blocks; ++j) {
            int32_t shape = medium ? kFrameMedium : kFrameShort;
            if (medium && j == 0 && frameType == kFrameShortToMedium) shape = kFrameShortToMedium;
            if (medium && j == blocks - 1 && frameType == kFrameMediumToShort) shape = kFrameMediumToShort;
            InverseMdct(arena, spectrum + ch * L + j * a, samples, a, log2a, L / a, state->frequencyCosineTable);
            OverlapAddBlock(samples, q + e + j * a, overlap + e, shape, state);
        }
        // Moved before the next channel's output overwrites the spill.
        for (int32_t k = 0; k < e; ++k) overlap[k] = q[L + k];
        for (int32_t k = e + a; k < L; ++k) overlap[k] = 0.0f;
    }
}

}  // namespace

void OverlapAddBlock(const float *y, float *out, float *overlap, int32_t shape, const DecoderState *state) {
    const WindowShape w = ShapeOfFrameType(shape, &state->windows);
    const int32_t a = w.blockLength, h = a / 2;
    const int32_t riseStart = h - w.risingLength / 2, riseEnd = h + w.risingLength / 2;
    int32_t k = 0;
    for (; k < riseStart; ++k) out[k] = overlap[k];
    for (int32_t j = 0; k < riseEnd; ++k, ++j) out[k] = y[k] * w.rising[j] + overlap[k];
    for (; k < a; ++k) out[k] = y[k] + overlap[k];

    const int32_t fallStart = h - w.fallingLength / 2, fallEnd = h + w.fallingLength / 2;
    const int32_t d = w.fallingLength;
    k = 0;
    for (; k < fallStart; ++k) overlap[k] = y[a + k];
    for (int32_t j = 0; k < fallEnd; ++k, ++j) overlap[k] = y[a + k] * w.falling[d - 1 - j];
    for (; k < a; ++k) overlap[k] = 0.0f;
}

void InverseTransformFrame(ScratchArena *arena, const float *spectrum, int32_t frameType, int32_t blockKind,
                           float *out, DecoderState *state) {
    const VariantConfig &c = state->config;
    const int32_t L = c.longBlockLength;
    float *samples = PushScratchArray<float>(arena, 2 * L);
    if (state->framesConcealed != 0) RewindowAfterConcealment(arena, frameType, state);
    state->previousFrameType = frameType;
    if (blockKind == kBlockLong) {
        for (int32_t ch = 0; ch < c.channelCount; ++ch) {
            InverseMdct(arena, spectrum + ch * L, samples, L, c.longLog2, 1, state->frequencyCosineTable);
            OverlapAddBlock(samples, out + ch * L, state->overlapBuffer + ch * L, frameType, state);
        }
    } else {
        InverseTransformBlocks(arena, spectrum, frameType, blockKind, out, samples, state);
    }
    PopScratchArray<float>(arena, 2 * L);
}
