#include "encoder/tuned_bandwidth.h"

#include "bitstream/frame_layout.h"
#include "tables/codec_constants.h"

namespace {

// Only 44.1 kHz has a band worth giving up; at 22.05 kHz neither lever gained
// PEAQ without losing NMR (a cut at 9.5 kHz: +0.02 to +0.09 PEAQ, NMR +0.2 to
// +0.7 dB; the thinning: no change).
constexpr int32_t kBandwidthRateKhz = 44;
// The cut-off. Validation music at 44.1 kHz mono, with the thinning (PEAQ
// against the full band): 16 kHz gains most (+0.47 to +0.57) but the quiet
// tilted pad loses 0.03 at 32 kbit/s; 19 kHz gains +0.41 to +0.49 and on the
// pad at every rate (+0.04 to +0.10).
constexpr double kCutoffHz = 19000.0;
// Frames that need fewer bits than this share of the residual (quiet pads,
// demand 0.12 to 0.24 at 44.1 kHz mono) keep their weak coefficients: there
// the noise is unheard anyway, and the pad lost PEAQ 0.035 with the thinning
// in every frame; music and speech lie at 0.2 to 1.1.
constexpr float kThinningDemand = 0.25f;

struct Blocks {
    int32_t length, count;
};

Blocks BlocksOf(const VariantConfig &c, int32_t blockKind) {
    switch (blockKind) {
        case kBlockMedium: return {c.mediumBlockLength, c.mediumBlocksPerChannel};
        case kBlockShort: return {c.shortBlockLength, c.shortBlocksPerChannel};
        default: return {c.longBlockLength, 1};
    }
}

// Where the decoder cannot be asked to thin (stereo at 44.1 kHz) the cut alone
// leaves the lowest-level noise in place: it gained music PEAQ 0.01 to 0.05
// there but lost speech PESQ up to 0.005 and 0.011 on isolated words, so
// those variants code the full band.
bool Limited(const EncoderState *state) {
    return TunedProfile(state) && state->config.sampleRateKhz == kBandwidthRateKhz &&
           HonoursSparseField(&state->config);
}

}  // namespace

void LimitTunedBandwidth(float *spectrum, int32_t blockKind, const EncoderState *state) {
    if (!Limited(state)) return;
    const VariantConfig &c = state->config;
    const Blocks b = BlocksOf(c, blockKind);
    // First coefficient whose centre, (k + 1/2) fs / (2 a), lies above the cut-off.
    const double perCoefficient = c.sampleRate / (2.0 * b.length);
    const int32_t first = static_cast<int32_t>(kCutoffHz / perCoefficient + 0.5);
    if (first >= b.length) return;
    for (int32_t ch = 0; ch < c.channelCount; ++ch)
        for (int32_t j = 0; j < b.count; ++j) {
            float *block = spectrum + ch * c.longBlockLength + j * b.length;
            for (int32_t k = first; k < b.length; ++k) block[k] = 0.0f;
        }
}

void ChooseDecoderThinning(int32_t blockKind, float demand, FrameRecord *record, const EncoderState *state) {
    if (!Limited(state) || blockKind == kBlockShort) return;
    if (demand >= kThinningDemand) record->words[kRecordSparseMode] = 1;
}
