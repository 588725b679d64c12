#include "encoder/tuned_bandwidth.h"

#include "bitstream/frame_layout.h"
#include "dsp/batch_math.h"
#include "tables/codec_constants.h"

#include <cmath>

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
// The quiet top of the band (every 44.1 kHz variant): above this frequency
// sources hold next to nothing (every file resampled from 48 kHz, most
// recordings), and the lowest-level noise the decoder leaves there is what a
// perceptual measure's bandwidth detection reads as the coded band's end (the
// basic version's, from 21.56 kHz up). Validation music at 44.1 kHz stereo,
// PEAQ with the band above cleared and weighed 32-fold in long blocks: 21.5
// kHz +0.15 / +0.27 / +0.52 at 64 / 80 / 96 kbit/s; 21 kHz +0.12 / +0.20 /
// +0.48; 21.8 kHz, above the detector's edge, no gain; 19 to 20 kHz, weights 4
// to 8-fold, +0.10 to +0.37.
constexpr double kQuietTopHz = 21500.0;
// How much more an error above kQuietTopHz counts in the residual search in
// mono, so the codebook rows it picks stay near zero there (the target is
// zero): music PEAQ +0.15 / +0.20 / +0.14 at 32 / 40 / 48 kbit/s, speech and NMR
// unchanged. Mono's thinning drops the weakest noise besides; the stereo floor
// below (24-fold) gained mono PEAQ 0.01 to 0.12 more but cost speech PESQ 0.02 at 40.
constexpr float kQuietTopWeight = 32.0f;
// Stereo: the tuned weights count noise at the top for little (the threshold in
// quiet is high there), so a weight relative to its own value is not enough: a
// source that fills the band to 21 kHz kept 7-9 dB more above 21.6 kHz than the
// reference encoder at 64 and 80 kbit/s with 32-fold weights. Above the quiet
// top each weight is first raised to the geometric mean of the channel's
// weights below it, then multiplied by this. Validation music PEAQ at 64 / 80 /
// 96 kbit/s against 32-fold weights without the floor: 16: +0.37 / +0.19 /
// +0.05 (training music +0.78 / +0.41 / +0.05); 24: +0.04 / +0.07 / +0.02
// more, but speech PESQ -0.014 at 80 kbit/s (16: -0.009) and a voice with a
// spectral valley lost 0.02 dB NMR at 64.
constexpr float kQuietTopStereoWeight = 16.0f;
// Stereo frames whose source above the quiet top holds this much less power
// per coefficient than the frame's mean (30 dB) take the quiet top; others
// (noise that fills the band, as in a test signal) code the top as ever: there
// the cleared top and its weights cost 0.5-1 dB NMR on speech over white
// noise. Every frame of the validation music and speech lies further down.
constexpr double kQuietTopGateRatio = 1e-3;
// Keeps the logarithm of a zero weight (a silent channel's) finite.
constexpr float kWeightFloor = 1e-30f;
// The floor's geometric mean takes every fourth weight: the weights vary
// smoothly over a few coefficients, and the logarithms of all of them made the
// quiet top cost 1 % of the encoding instructions at 44.1 kHz stereo.
constexpr int32_t kFloorStride = 4;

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
// those variants cut only at the quiet top, which the weights keep quiet.
bool Limited(const EncoderState *state) {
    return TunedProfile(state) && state->config.sampleRateKhz == kBandwidthRateKhz &&
           HonoursSparseField(&state->config);
}

// The quiet top applies to every tuned variant at 44.1 kHz.
bool QuietTop(const EncoderState *state) {
    return TunedProfile(state) && state->config.sampleRateKhz == kBandwidthRateKhz;
}

// First coefficient of a block of `length` whose centre, (k + 1/2) fs / (2 a),
// lies above `hz`.
int32_t FirstAbove(double hz, int32_t length, const VariantConfig &c) {
    const double perCoefficient = c.sampleRate / (2.0 * length);
    return static_cast<int32_t>(hz / perCoefficient + 0.5);
}

void ClearAbove(float *values, int32_t first, const Blocks &b, const VariantConfig &c) {
    if (first >= b.length) return;
    for (int32_t ch = 0; ch < c.channelCount; ++ch)
        for (int32_t j = 0; j < b.count; ++j) {
            float *block = values + ch * c.longBlockLength + j * b.length;
            for (int32_t k = first; k < b.length; ++k) block[k] = 0.0f;
        }
}

// Sum of squares, in eight lanes that the compiler keeps in vector registers
// (one running sum would serialise every addition).
float PowerOf(const float *x, int32_t n) {
    float lane[8] = {0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f};
    int32_t k = 0;
    for (; k + 8 <= n; k += 8)
        for (int32_t i = 0; i < 8; ++i) lane[i] += x[k + i] * x[k + i];
    float sum = ((lane[0] + lane[1]) + (lane[2] + lane[3])) + ((lane[4] + lane[5]) + (lane[6] + lane[7]));
    for (; k < n; ++k) sum += x[k] * x[k];
    return sum;
}

// Whether the source's power per coefficient from `first` up, over every block
// of every channel, lies kQuietTopGateRatio or more below the frame's mean.
bool TopIsQuiet(const float *spectrum, int32_t first, const Blocks &b, const VariantConfig &c) {
    double top = 0.0, all = 0.0;
    for (int32_t ch = 0; ch < c.channelCount; ++ch)
        for (int32_t j = 0; j < b.count; ++j) {
            const float *block = spectrum + ch * c.longBlockLength + j * b.length;
            all += PowerOf(block, first);
            top += PowerOf(block + first, b.length - first);
        }
    all += top;
    const double blocks = static_cast<double>(c.channelCount) * b.count;
    return top / (blocks * (b.length - first)) <= kQuietTopGateRatio * all / (blocks * b.length);
}

}  // namespace

int32_t LimitTunedBandwidth(float *spectrum, int32_t blockKind, const EncoderState *state) {
    if (!QuietTop(state)) return 0;
    const VariantConfig &c = state->config;
    const Blocks b = BlocksOf(c, blockKind);
    const bool limited = Limited(state);
    const int32_t first = FirstAbove(limited ? kCutoffHz : kQuietTopHz, b.length, c);
    if (first >= b.length) return 0;
    if (!limited && !TopIsQuiet(spectrum, first, b, c)) return 0;
    ClearAbove(spectrum, first, b, c);
    return 1;
}

void WeighQuietTop(ScratchArena *arena, float *weights, int32_t quietTop, int32_t blockKind,
                   const EncoderState *state) {
    // Long blocks only: in medium blocks (the stereo speech at 96 kbit/s takes
    // them for a silent side) 32-fold weights cost speech PESQ 0.016 there and
    // gained music PEAQ no more than 0.04.
    if (!quietTop || blockKind != kBlockLong) return;
    const VariantConfig &c = state->config;
    const int32_t L = c.longBlockLength;
    const int32_t first = FirstAbove(kQuietTopHz, L, c);
    if (first <= 0 || first >= L) return;
    const bool stereo = c.channelCount == 2;
    const float scale = stereo ? kQuietTopStereoWeight : kQuietTopWeight;
    const int32_t samples = first / kFloorStride;
    float *logs = stereo ? PushScratchArray<float>(arena, samples) : nullptr;
    for (int32_t ch = 0; ch < c.channelCount; ++ch) {
        float *w = weights + ch * L;
        float floor = 0.0f;
        if (stereo && samples > 0) {
            for (int32_t i = 0; i < samples; ++i) {
                const float x = w[i * kFloorStride];
                logs[i] = x > kWeightFloor ? x : kWeightFloor;
            }
            LogOfEach(samples, logs, logs, state->wideKernels);
            double sum = 0.0;
            for (int32_t i = 0; i < samples; ++i) sum += logs[i];
            floor = static_cast<float>(std::exp(sum / samples));
        }
        for (int32_t k = first; k < L; ++k) w[k] = scale * (w[k] > floor ? w[k] : floor);
    }
    if (stereo) PopScratchArray<float>(arena, samples);
}

void ChooseDecoderThinning(int32_t blockKind, float demand, FrameRecord *record, const EncoderState *state) {
    if (!Limited(state) || blockKind == kBlockShort) return;
    if (demand >= kThinningDemand) record->words[kRecordSparseMode] = 1;
}
