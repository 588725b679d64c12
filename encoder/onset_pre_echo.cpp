#include "encoder/onset_pre_echo.h"

namespace {

// Hops of a sixteenth of a long block: 2.9 ms at 44.1 kHz, 4 ms at 8 and 16 kHz,
// short enough to place an onset within a short block.
constexpr int32_t kHopsPerBlock = 16;
// The quiet stretch an onset is judged against: half a long block before it, about
// as far as a long block's noise reaches ahead of it.
constexpr int32_t kQuietHops = 8;
// The onset's level: its first three hops, as a voiced onset takes about 10 ms to rise.
constexpr int32_t kLoudHops = 3;
// A long block leaves its noise some 15-20 dB under the block's mean level, and a
// word that starts mid-window fills about half of it: a rise of more than about
// 23 dB over the quiet stretch leaves that noise above the pause's own level
// (mean NMR change on 7 variants, speech / onset file: -0.061 / -0.014 dB at 60,
// -0.059 / -0.034 at 200, -0.050 / -0.037 at 500; medium blocks instead of short
// ones at 200: -0.018 / -0.016).
constexpr double kAudibleRise = 200.0;
// The onset's own first hop must stand clear of the quiet stretch: its first hop
// holds at least part of the rise.
constexpr double kOnsetStart = 10.0;
// One LSB squared per sample: a digitally silent pause is judged as the faintest
// sound it could hold, not as zero, so the ratio stays finite.
constexpr double kQuietFloor = 1.0;

}  // namespace

int32_t DetectAudiblePreEcho(ScratchArena *arena, const float *frame, const EncoderState *state) {
    const VariantConfig &c = state->config;
    const int32_t L = c.longBlockLength, S = c.shortBlockLength;
    const int32_t hop = L / kHopsPerBlock;
    // The transient detector's span starts L/2 + S/2 into the current block and is one
    // block long; the quiet stretch lies before it and the onset's hops may run past it.
    const int32_t firstOnset = kQuietHops, lastOnset = kQuietHops + kHopsPerBlock - 1;
    const int32_t hopCount = lastOnset + kLoudHops;
    const int32_t start = S / 2;
    float *run = PushScratchArray<float>(arena, static_cast<uint32_t>(hopCount * hop));
    double energy[kQuietHops + kHopsPerBlock + kLoudHops];
    int32_t onset = 0;
    for (int32_t ch = 0; ch < c.channelCount && !onset; ++ch) {
        GatherChannelSegment(start, hopCount * hop, ch, frame, run, L, c.channelCount);
        // Four hops' sums side by side: each is a chain of additions in the order
        // of its samples, which alone would wait on every addition.
        int32_t h = 0;
        for (; h + 4 <= hopCount; h += 4) {
            const float *r = run + h * hop;
            double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
            for (int32_t i = 0; i < hop; ++i) {
                s0 += double(r[i]) * r[i];
                s1 += double(r[hop + i]) * r[hop + i];
                s2 += double(r[2 * hop + i]) * r[2 * hop + i];
                s3 += double(r[3 * hop + i]) * r[3 * hop + i];
            }
            energy[h] = s0 / hop;
            energy[h + 1] = s1 / hop;
            energy[h + 2] = s2 / hop;
            energy[h + 3] = s3 / hop;
        }
        for (; h < hopCount; ++h) {
            double sum = 0.0;
            for (int32_t i = 0; i < hop; ++i) sum += double(run[h * hop + i]) * run[h * hop + i];
            energy[h] = sum / hop;
        }
        for (int32_t k = firstOnset; k <= lastOnset && !onset; ++k) {
            double quiet = 0.0, loud = 0.0;
            for (int32_t j = k - kQuietHops; j < k; ++j) quiet += energy[j];
            for (int32_t j = k; j < k + kLoudHops; ++j) loud += energy[j];
            quiet = quiet / kQuietHops + kQuietFloor;
            loud /= kLoudHops;
            // The rise must start in hop k itself: a rise in the hops after the span is the
            // next frame's, and switching for it now would leave it to a long window.
            if (loud > kAudibleRise * quiet && energy[k] > kOnsetStart * quiet) onset = 1;
        }
    }
    PopScratchArray<float>(arena, static_cast<uint32_t>(hopCount * hop));
    return onset;
}
