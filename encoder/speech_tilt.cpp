#include "encoder/speech_tilt.h"

#include <cmath>

#include "bitstream/frame_record.h"

namespace {

// A frame counts as a pause when its energy lies 15 dB or more below the mean of
// the history: the gaps between words and phrases do, the quieter notes of
// music rarely (over 2 s, pause shares of 0.07 to 0.35 in the median of the
// validation speech, 0 for the music but a vocal with band, up to 0.14 there).
constexpr float kPauseRatio = 0.03f;
// The share of pauses in the history from which the tilt starts and where it is
// whole: from 0.02 the vocal with band took it in a third of its frames and lost
// PEAQ 0.04 at 48 kbit/s mono, 0.3 at 96 kbit/s stereo; from 0.05 nearly none.
constexpr float kShareStart = 0.05f;
constexpr float kShareFull = 0.15f;
// The weights below 1 kHz raised by 9 dB: the pitch harmonics of voiced speech,
// whose noise the envelope and the band levels leave at the mask or above (speech
// PESQ at 48 kbit/s mono, validation excerpts: with the cut above +0.16 at 6 dB
// and +0.17 at 9; without it +0.13 at 9 and +0.10 at 12).
constexpr float kLowBoostDb = 9.0f;
constexpr double kLowEdgeHz = 1000.0;
// Mono: the weights above 8 kHz lowered by 12 dB, bits the wide-band speech
// measures hardly hear (-6 dB: PESQ 0.01 to 0.02 less; -20 dB: the same PESQ,
// music PEAQ 0.01 lower). Stereo keeps them: there the vocal with band lost PEAQ
// 0.14 at 96 kbit/s with -6 dB, the speech gained 0.01.
constexpr float kHighCutDbMono = -12.0f;
constexpr float kHighCutDbStereo = 0.0f;
constexpr double kHighEdgeHz = 8000.0;
// Only at 44.1 kHz: the rates below have little or no band above 8 kHz to take
// bits from, and were not measured with the tilt.
constexpr int32_t kTiltRateKhz = 44;
// One LSB squared per coefficient: a digitally silent pause is as quiet as the
// faintest frame, and the mean stays above zero.
constexpr float kEnergyFloor = 1.0f;
// Frames before the first at this mean energy (10 LSB rms) are the stream's
// lead-in (the encoder's priming, a silent start), not pauses between words.
constexpr double kStartEnergy = 100.0;

}  // namespace

void TrackSpeechPauses(const float *spectrum, EncoderState *state) {
    PauseTracker *t = &state->pauseTracker;
    t->speechShare = 0.0f;
    if (!TunedProfile(state) || state->config.sampleRateKhz != kTiltRateKhz) return;
    const int32_t count = state->config.longBlockLength * state->config.channelCount;
    // Eight sums side by side, which the compiler keeps in vector registers: the
    // energy only has to tell a pause from a word.
    float lanes[8] = {0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f};
    int32_t k = 0;
    for (; k + 8 <= count; k += 8)
        for (int32_t j = 0; j < 8; ++j) lanes[j] += spectrum[k + j] * spectrum[k + j];
    double e = 0.0;
    for (int32_t j = 0; j < 8; ++j) e += lanes[j];
    for (; k < count; ++k) e += double(spectrum[k]) * spectrum[k];
    e /= count;
    if (t->filled == 0 && e < kStartEnergy) return;
    t->energy[t->next] = static_cast<float>(e) + kEnergyFloor;
    t->next = t->next + 1 == kPauseHistoryFrames ? 0 : t->next + 1;
    if (t->filled < kPauseHistoryFrames) ++t->filled;
    double mean = 0.0;
    for (int32_t i = 0; i < t->filled; ++i) mean += t->energy[i];
    mean /= t->filled;
    int32_t quiet = 0;
    for (int32_t i = 0; i < t->filled; ++i) quiet += t->energy[i] < kPauseRatio * mean ? 1 : 0;
    // Over the whole history's length, so a stream's first seconds need as many pauses.
    const float share = static_cast<float>(quiet) / kPauseHistoryFrames;
    const float s = (share - kShareStart) / (kShareFull - kShareStart);
    t->speechShare = s < 0.0f ? 0.0f : (s > 1.0f ? 1.0f : s);
}

void TiltWeightsForSpeech(float *weights, int32_t blockKind, const EncoderState *state) {
    const float s = state->pauseTracker.speechShare;
    if (!(s > 0.0f)) return;
    const VariantConfig &c = state->config;
    const int32_t L = c.longBlockLength;
    const int32_t a =
        blockKind == kBlockLong ? L : (blockKind == kBlockMedium ? c.mediumBlockLength : c.shortBlockLength);
    const double binHz = c.sampleRate / (2.0 * a);
    const float cut = c.channelCount == 1 ? kHighCutDbMono : kHighCutDbStereo;
    const float low = std::pow(10.0f, s * kLowBoostDb / 20.0f), high = std::pow(10.0f, s * cut / 20.0f);
    // Coefficient k (centre binHz (k + 1/2)) is raised below the low edge, lowered above the high one.
    const double lowCount = std::ceil(kLowEdgeHz / binHz - 0.5), highFirst = std::floor(kHighEdgeHz / binHz - 0.5) + 1.0;
    const int32_t lowEnd = lowCount < 0.0 ? 0 : (lowCount > a ? a : static_cast<int32_t>(lowCount));
    int32_t highStart = highFirst < 0.0 ? 0 : (highFirst > a ? a : static_cast<int32_t>(highFirst));
    if (!(cut < 0.0f)) highStart = a;
    // Every block of every channel: channel c's block j starts at c L + j a.
    for (int32_t o = 0; o < L * c.channelCount; o += a) {
        for (int32_t k = 0; k < lowEnd; ++k) weights[o + k] *= low;
        for (int32_t k = highStart; k < a; ++k) weights[o + k] *= high;
    }
}
