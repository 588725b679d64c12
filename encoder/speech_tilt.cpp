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
// Mono material in stereo takes its cut above 8 kHz only from a share of 0.15,
// whole at 0.25: speech that often pauses (three of the five validation
// excerpts) gains PESQ 0.01 to 0.04 per file, and the vocal with band, mono in
// its first 10 s and below 0.15 but in three frames, keeps its PEAQ (from 0.05
// it lost 0.02 to 0.08 at 44.1 kHz stereo).
constexpr float kSilentSideCutStart = 0.15f;
constexpr float kSilentSideCutFull = 0.25f;
// And only with three separate pauses or more in the history: the gap between
// two solo instruments (one long pause, mono training music) lost PEAQ 0.02 to
// 0.1 with the cut; words leave three to eight, continuous dialogue one or two.
constexpr int32_t kSilentSideCutPauses = 3;
// The tilt at each rate, with the reason for its figures.
struct TiltAtRate {
    int32_t rateKhz;
    float lowBoostDb;       // weights below lowEdgeHz raised
    double lowEdgeHz;
    float highCutDbMono;    // weights above highEdgeHz lowered, mono
    float highCutDbStereo;  // the same in stereo
    float highCutDbSilentSide;  // the same in stereo frames with a silent side (44.1 kHz only)
    double highEdgeHz;
};
constexpr TiltAtRate kTiltRates[] = {
    // 44.1 kHz: below 1 kHz the pitch harmonics of voiced speech, whose noise the
    // envelope and the band levels leave at the mask or above (speech PESQ at 48
    // kbit/s mono, validation excerpts: with the cut above +0.16 at 6 dB and +0.17
    // at 9; without it +0.13 at 9 and +0.10 at 12). Above 8 kHz in mono bits the
    // wide-band speech measures hardly hear (-6 dB: PESQ 0.01 to 0.02 less; -20 dB:
    // the same PESQ, music PEAQ 0.01 lower); stereo keeps them: there the vocal
    // with band lost PEAQ 0.14 at 96 kbit/s with -6 dB, the speech gained 0.01.
    // Mono material in stereo, which the measures hear as the mid alone, takes
    // the mono cut from a higher pause share (speech PESQ at 64 / 80 / 96 kbit/s
    // +0.021 / +0.014 / +0.010; -20 dB gains the same).
    {44, 9.0f, 1000.0, -12.0f, 0.0f, -12.0f, 8000.0},
    // 22.05 kHz: 6 dB below 1 kHz and the mono cut from 8 kHz as above (speech PESQ
    // 3.85 -> 4.00 mono, 4.24 -> 4.30 stereo; 9 dB gave the same within 0.01).
    {22, 6.0f, 1000.0, -12.0f, 0.0f, 0.0f, 8000.0},
    // 16 kHz: as at 22.05 kHz without a band above 8 kHz (3.28 -> 3.33 mono, 3.87 -> 3.92
    // stereo); a cut from 6 or 7 kHz gained nothing beyond 0.01.
    {16, 6.0f, 1000.0, 0.0f, 0.0f, 0.0f, 8000.0},
    // 11.025 kHz: as at 16 kHz (3.00 -> 3.11 mono, 3.62 -> 3.75 stereo; 12 dB: 0.03 to 0.06 less).
    {11, 6.0f, 1000.0, 0.0f, 0.0f, 0.0f, 8000.0},
    // 8 kHz: the narrow-band measure takes less (9 dB lost it 0.03 in mono); 3 dB up
    // to 1.5 kHz gained 0.03 to 0.04, a cut above 3.4 kHz nothing beyond 0.01.
    {8, 3.0f, 1500.0, 0.0f, 0.0f, 0.0f, 8000.0},
};
// One LSB squared per coefficient: a digitally silent pause is as quiet as the
// faintest frame, and the mean stays above zero.
constexpr float kEnergyFloor = 1.0f;
// Frames before the first at this mean energy (10 LSB rms) are the stream's
// lead-in (the encoder's priming, a silent start), not pauses between words.
constexpr double kStartEnergy = 100.0;


const TiltAtRate *TiltFor(int32_t rateKhz) {
    for (const TiltAtRate &t : kTiltRates)
        if (t.rateKhz == rateKhz) return &t;
    return nullptr;
}

}  // namespace

void TrackSpeechPauses(const float *spectrum, EncoderState *state) {
    PauseTracker *t = &state->pauseTracker;
    t->speechShare = 0.0f;
    t->silentSideCutShare = 0.0f;
    if (!TunedProfile(state) || TiltFor(state->config.sampleRateKhz) == nullptr) return;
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
    // Separate pauses, oldest frame first: words leave several, the gap between two
    // pieces or two solo instruments one.
    int32_t runs = 0;
    bool previousQuiet = false;
    for (int32_t j = 0; j < t->filled; ++j) {
        const int32_t i = t->filled < kPauseHistoryFrames ? j : (t->next + j) % kPauseHistoryFrames;
        const bool q = t->energy[i] < kPauseRatio * mean;
        runs += q && !previousQuiet ? 1 : 0;
        previousQuiet = q;
    }
    const float u = (share - kSilentSideCutStart) / (kSilentSideCutFull - kSilentSideCutStart);
    t->silentSideCutShare = runs < kSilentSideCutPauses ? 0.0f : (u < 0.0f ? 0.0f : (u > 1.0f ? 1.0f : u));
}

void TiltWeightsForSpeech(float *weights, int32_t blockKind, const EncoderState *state) {
    const float s = state->pauseTracker.speechShare;
    if (!(s > 0.0f)) return;
    const VariantConfig &c = state->config;
    const int32_t L = c.longBlockLength;
    const int32_t a =
        blockKind == kBlockLong ? L : (blockKind == kBlockMedium ? c.mediumBlockLength : c.shortBlockLength);
    const double binHz = c.sampleRate / (2.0 * a);
    const TiltAtRate *r = TiltFor(c.sampleRateKhz);
    float cut = c.channelCount == 1 ? r->highCutDbMono : r->highCutDbStereo, cutShare = s;
    if (c.channelCount == 2 && state->silentSideFrame) {
        cut = r->highCutDbSilentSide;
        cutShare = state->pauseTracker.silentSideCutShare;
    }
    const float low = std::pow(10.0f, s * r->lowBoostDb / 20.0f), high = std::pow(10.0f, cutShare * cut / 20.0f);
    // Coefficient k (centre binHz (k + 1/2)) is raised below the low edge, lowered above the high one.
    const double lowCount = std::ceil(r->lowEdgeHz / binHz - 0.5), highFirst = std::floor(r->highEdgeHz / binHz - 0.5) + 1.0;
    const int32_t lowEnd = lowCount < 0.0 ? 0 : (lowCount > a ? a : static_cast<int32_t>(lowCount));
    int32_t highStart = highFirst < 0.0 ? 0 : (highFirst > a ? a : static_cast<int32_t>(highFirst));
    if (!(cut < 0.0f)) highStart = a;
    // Every block of every channel: channel c's block j starts at c L + j a.
    for (int32_t o = 0; o < L * c.channelCount; o += a) {
        for (int32_t k = 0; k < lowEnd; ++k) weights[o + k] *= low;
        for (int32_t k = highStart; k < a; ++k) weights[o + k] *= high;
    }
}
