#include "encoder/silent_side_blocks.h"

namespace {

// A subvector with this share of its entries in one channel codes that channel
// alone when the other is silent.
constexpr int32_t kLopsidedNumerator = 4, kLopsidedDenominator = 5;
// More than this share of lopsided subvectors marks a layout that separates the
// channels: 130 of 289 at 2 x 48 kbit/s, none in any other stereo variant.
constexpr int32_t kSeparatedShareDenominator = 4;
// Side energy at most this far below the mid (-50 dB, the quiet-channel ratio
// of the tuned weights) counts as silent: only mono material coded in stereo.
constexpr double kSilentSideRatio = 1e-5;
// The one stereo rate whose residual search does not refine its pairs anyway.
constexpr int32_t kRefiningRateKhz = 44;
// An eighth of a long block: short enough that an imaged side ends the sum early.
constexpr int32_t kSideStretch = 256;

// Eight sums side by side, which the compiler keeps in vector registers: the
// ratio only has to clear 50 dB.
double SumOfSquares(const float *v, int32_t from, int32_t to) {
    float lanes[8] = {0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f};
    int32_t k = from;
    for (; k + 8 <= to; k += 8)
        for (int32_t j = 0; j < 8; ++j) lanes[j] += v[k + j] * v[k + j];
    double sum = 0.0;
    for (int32_t j = 0; j < 8; ++j) sum += lanes[j];
    for (; k < to; ++k) sum += double(v[k]) * v[k];
    return sum;
}

}  // namespace

int32_t ShortLayoutSeparatesChannels(const VariantConfig *config, const InterleaveTables *tables,
                                     const SubvectorLayout *shortLayout) {
    if (config->channelCount != 2) return 0;
    const int32_t L = config->longBlockLength, n = config->shortSubvectorCount;
    int32_t lopsided = 0;
    for (int32_t i = 0; i < n; ++i) {
        const int32_t length = shortLayout->lengths[i];
        const int32_t *pos = tables->shortPositions + tables->shortStarts[i];
        int32_t side = 0;
        for (int32_t k = 0; k < length; ++k) side += pos[k] >= L;
        const int32_t larger = side > length - side ? side : length - side;
        if (length > 0 && larger * kLopsidedDenominator >= length * kLopsidedNumerator) ++lopsided;
    }
    return lopsided * kSeparatedShareDenominator > n ? 1 : 0;
}

int32_t PreferMediumForSilentSide(const float *frame, const EncoderState *state) {
    if (!TunedProfile(state) || !state->shortLayoutSeparatesChannels) return 0;
    const int32_t L = state->config.longBlockLength;
    // The three blocks of the input buffer, mid and side of each L apart.
    double mid = 0.0, side = 0.0;
    for (int32_t block = -1; block <= 1; ++block) {
        const float *m = frame + 2 * block * L, *s = m + L;
        for (int32_t i = 0; i < L; ++i) {
            mid += double(m[i]) * m[i];
            side += double(s[i]) * s[i];
        }
    }
    return mid > 0.0 && side <= kSilentSideRatio * mid ? 1 : 0;
}

void NoteSilentSide(const float *spectrum, EncoderState *state) {
    const VariantConfig &c = state->config;
    state->silentSideFrame = 0;
    if (!TunedProfile(state) || c.channelCount != 2 || c.sampleRateKhz != kRefiningRateKhz) return;
    const int32_t L = c.longBlockLength;
    const double mid = SumOfSquares(spectrum, 0, L);
    if (!(mid > 0.0)) return;
    // The side a stretch at a time: a side that carries an image exceeds the
    // bound within the first, so stereo music pays for little more than the mid.
    const double bound = kSilentSideRatio * mid;
    double side = 0.0;
    for (int32_t k = 0; k < L && side <= bound; k += kSideStretch)
        side += SumOfSquares(spectrum + L, k, k + kSideStretch < L ? k + kSideStretch : L);
    state->silentSideFrame = side <= bound ? 1 : 0;
}
