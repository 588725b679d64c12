#include "encoder/tuned_transient_thresholds.h"

#include "encoder/tuned_rate_classes.h"

namespace {

constexpr int32_t kTunedRateKhz = 22;
constexpr int32_t kWideRateKhz = 44;
// Mono at 24 kbit/s (reference 1.02 / 2.2): short blocks for frames without the
// tonal flag from a rise of 1.5, which the detector's reference threshold leaves
// in long or medium blocks; validation music PEAQ -3.705 -> -3.660, NMR 0.55 ->
// 0.20 dB, speech PESQ 3.848 -> 3.846 (training excerpts: PEAQ +0.064, PESQ
// +0.002). 1.3 and 1.4 gain music more but cost speech PESQ 0.04 to 0.08.
constexpr float kMonoShortThreshold = 1.5f;
// With more short blocks, slightly fewer medium ones: music NMR 0.46 -> 0.20 dB
// against 1.02; 1.15 and above lower NMR further but lose PEAQ and PESQ.
constexpr float kMonoMediumThreshold = 1.06f;
// Stereo at 2 x 24 kbit/s (reference 1.3): medium blocks from a rise of 1.1 for
// frames without the tonal flag; validation speech PESQ +0.028, music PEAQ
// +0.034, both NMR 0.01 to 0.03 dB lower (training excerpts: PESQ +0.018, PEAQ
// +0.030). A lower short threshold there (1.3 or 1.4) gains music PEAQ 0.03
// but loses speech PESQ 0.04 to 0.06; 1.7 gains validation speech 0.02 and
// loses training music PEAQ 0.016.
constexpr float kStereoMediumThreshold = 1.1f;

// The tuned encoder at 44.1 kHz asks for short blocks only on a rise a fifth
// steeper than the reference's thresholds: its masked weights and onset test
// already hold the noise of a long or medium block under most rises there, and
// a short block's coarse spectrum costs the harmonics of voiced speech more
// (validation excerpts at 32 to 96 kbit/s: speech PESQ +0.02 to +0.04 and music
// PEAQ +0.01 to +0.07, the percussion and castanets of the training music
// +0.01 to +0.09; 1.35: music as much, speech 0.01 less).
constexpr float kWideShortScale = 1.2f;
// Mono below 40 kbit/s (32) a little steeper still: with its flatter music
// weights (encoder/masked_weights.cpp) a long or medium block holds more rises
// well enough there, and the short blocks' bits go further in the longer ones
// (validation excerpts, against 1.2: music PEAQ -2.292 -> -2.262, the metal
// +0.12; ViSQOL +0.002; speech PESQ +0.006; training music PEAQ +0.015; the
// tilted pad -0.014; 1.5 gained music less, +0.019, and lost the plucked
// excerpt 0.08).
constexpr float kWideShortScaleLowRateMono = 1.35f;
// And for medium blocks on a rise a tenth gentler: a medium block's spectrum still
// resolves the harmonics, and it keeps the noise of a rise the long block would
// spread (validation excerpts: music PEAQ +0.08 to +0.13, speech PESQ up to
// +0.03; training music +0.02 and +0.04 at 48 kbit/s mono and 96 kbit/s stereo,
// the ambient pad -0.11 at 96; 0.8 lost the vocals with band 1.0 at 96, 0.95
// gains the music less than half as much).
constexpr float kWideMediumScale = 0.9f;

}  // namespace

void TunedTransientThresholds(const VariantConfig *config, float thresholds[4]) {
    if (config->sampleRateKhz == kWideRateKhz) {
        const float shortScale = LowRateWideMono(*config) ? kWideShortScaleLowRateMono : kWideShortScale;
        thresholds[0] *= kWideMediumScale;
        thresholds[1] *= shortScale;
        thresholds[2] *= shortScale;
        thresholds[3] *= kWideMediumScale;
        return;
    }
    if (config->sampleRateKhz != kTunedRateKhz) return;
    if (config->channelCount == 1 && config->lowRateMono) {
        thresholds[0] = kMonoMediumThreshold;
        thresholds[1] = kMonoShortThreshold;
    } else if (config->channelCount == 2) {
        thresholds[0] = kStereoMediumThreshold;
    }
}
