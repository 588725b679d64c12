// Lost frames: the first is replaced by the spectral peaks of a window across
// the last frame boundary, resynthesised and folded like a block's first half;
// the next two repeat that extrapolation, the fourth fades it out, and from the
// fifth on the output is silent.
#include <cmath>

#include "decoder/decoder_stages.h"
#include "dsp/fft.h"

namespace {

// The falling slope the last good frame left in the overlap.
const float *FallingWindowOf(const DecoderState *state) {
    switch (state->previousFrameType) {
        case 1: case 2: case 7: return state->shortTransitionWindow;
        case 4: case 6: case 8: return state->mediumTransitionWindow;
        default: return state->windows.longWindow;
    }
}

// Peaks of channel 0's power spectrum (floats 0 .. L of the real transform).
int32_t MarkPeaks(const float *spectrum, int32_t L, uint8_t *peak) {
    const int32_t top = L / 2;
    auto power = [spectrum](int32_t k) {
        // Double precision: a frame of arbitrary bytes may decode to samples whose
        // squares overflow a float.
        const double re = spectrum[2 * k], im = spectrum[2 * k + 1];
        return re * re + im * im;
    };
    int32_t count = 0;
    double previous = power(0), current = power(1);
    peak[0] = current < previous;
    count += peak[0];
    for (int32_t k = 1; k < top; ++k) {
        const double next = power(k + 1);
        peak[k] = current > previous && current > next;
        count += peak[k];
        previous = current;
        current = next;
    }
    peak[top] = previous < current;
    count += peak[top];
    return count;
}

}  // namespace

void ConcealFirstFrame(ScratchArena *arena, float *output, DecoderState *state) {
    const VariantConfig &c = state->config;
    const int32_t L = c.longBlockLength, log2L = c.longLog2;
    const int32_t n = state->concealWindowLength;
    const int32_t f = static_cast<int32_t>(std::floor(static_cast<double>(n) * kConcealCentre));
    const int32_t g = f + 1;
    float *z = PushScratchArray<float>(arena, L + 2);
    float *segment = PushScratchArray<float>(arena, n + 1);
    uint8_t *peak = PushScratchArray<uint8_t>(arena, L / 2 + 1);
    const float *window = FallingWindowOf(state);
    float scale = 0.0f;
    for (int32_t ch = 0; ch < c.channelCount; ++ch) {
        float *previous = output + ch * L;
        float *overlap = state->overlapBuffer + ch * L;
        for (int32_t i = 0; i < f; ++i) segment[i] = previous[L - f + i];
        for (int32_t i = 0; i < g; ++i) segment[f + i] = overlap[i];
        for (int32_t i = 0; i < f + g && i < n; ++i) segment[i] *= state->concealWindow[i];
        // The window centre moves to sample 0, so the peaks' phases continue the frame boundary.
        for (int32_t i = 0; i < L + 2; ++i) z[i] = 0.0f;
        for (int32_t i = 0; i < g; ++i) z[i] = segment[f + i];
        for (int32_t i = 0; i < f; ++i) z[L - f + i] = segment[i];
        RunRealFft(z, log2L, FftForward);
        if (ch == 0) {
            const int32_t peaks = MarkPeaks(z, L, peak);
            // No peak (silence): extrapolate nothing, the overlap alone continues.
            scale = peaks > 0 ? kConcealPeakScale / static_cast<float>(peaks) * kConcealDamping : 0.0f;
        }
        for (int32_t k = 0; k <= L / 2; ++k) {
            if (peak[k]) continue;
            z[2 * k] = 0.0f;
            z[2 * k + 1] = 0.0f;
        }
        RunInverseRealFft(z, log2L, FftNoScale);
        float *extrapolation = z;
        for (int32_t i = 0; i < L; ++i) extrapolation[i] *= scale;
        // Folded like the first half of a block that overlaps the last frame's falling slope.
        for (int32_t k = 0; k < L / 2; ++k) {
            const float t = extrapolation[k] * window[k] - extrapolation[L - 1 - k] * window[L - 1 - k];
            previous[k] = t * window[k] + overlap[k];
            previous[L - 1 - k] = -t * window[L - 1 - k] + overlap[L - 1 - k];
        }
        for (int32_t i = 0; i < L; ++i) overlap[i] = extrapolation[i];
    }
    PopScratchArray<uint8_t>(arena, L / 2 + 1);
    PopScratchArray<float>(arena, n + 1);
    PopScratchArray<float>(arena, L + 2);
}

void ConcealLaterFrame(float *output, DecoderState *state) {
    const VariantConfig &c = state->config;
    const int32_t L = c.longBlockLength, total = c.channelCount * L;
    float *overlap = state->overlapBuffer;
    if (state->missingFrames <= 3) {
        for (int32_t i = 0; i < total; ++i) output[i] = overlap[i];
    } else if (state->missingFrames == 4) {
        const float *slope = state->windows.longWindow;
        for (int32_t ch = 0; ch < c.channelCount; ++ch)
            for (int32_t k = 0; k < L; ++k) output[ch * L + k] = overlap[ch * L + k] * slope[L - 1 - k];
        for (int32_t i = 0; i < total; ++i) overlap[i] = 0.0f;
    } else {
        for (int32_t i = 0; i < total; ++i) output[i] = 0.0f;
    }
}
