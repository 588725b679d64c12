#include "encoder/tuned_transient_thresholds.h"

namespace {

constexpr int32_t kTunedRateKhz = 22;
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

}  // namespace

void TunedTransientThresholds(const VariantConfig *config, float thresholds[4]) {
    if (config->sampleRateKhz != kTunedRateKhz) return;
    if (config->channelCount == 1 && config->lowRateMono) {
        thresholds[0] = kMonoMediumThreshold;
        thresholds[1] = kMonoShortThreshold;
    } else if (config->channelCount == 2) {
        thresholds[0] = kStereoMediumThreshold;
    }
}
