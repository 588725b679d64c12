/*
 * Turns a pitch index and codebook indices into a sparse harmonic spectrum per channel. The pitch
 * index first becomes a spacing in bins, and the spacing then gives a window width. One shared
 * walk uses both to assign each of the d values a bin, so listing the bins and writing the
 * spectrum cannot disagree on placement. Decoding rebuilds the values in scratch memory, scatters
 * them through a position table, and then hands them to that placement.
 */
#include "dsp/harmonics.h"

#include <cmath>

#include "dsp/vector_math.h"
#include "dsp/vq_kernels.h"
#include "tables/codec_constants.h"

namespace {

constexpr int32_t kMaxHarmonicValues = 120;  // d x channels
constexpr uint32_t kHarmonicScratchBytes = 480;

float PitchRatio(const HarmonicConfig *config, int32_t pitchIndex) {
    // Without a pitch range the ratio is 0, which avoids a division by zero and keeps the spacing
    // at its lowest.
    return config->pitchMaxIndex > 0 ? static_cast<float>(pitchIndex) / static_cast<float>(config->pitchMaxIndex)
                                     : 0.0f;
}

float GridRound(float x) { return std::trunc(x * kPitchGridScale + kPitchGridRound) * kPitchGridStep; }

// Window width factor m(r): wider windows where a harmonic spans more bins.
float WidthFactor(int32_t rateKhz) {
    // The bounds are exclusive: 16 gives 3, 22 gives 4 and 44 gives 8.
    if (rateKhz < 11) return 2.0f;
    if (rateKhz < 22) return 3.0f;
    if (rateKhz < 44) return 4.0f;
    return 8.0f;
}

bool NarrowWidthRule(const HarmonicConfig *config) { return config->sampleRateKhz == 22 && config->bitRateKbps == 32; }

// Calls visit(valueIndex, bin) for the d values of one channel in placement
// order; bins outside 0 .. L - 1 are reported as L (the value is dropped).
template <typename Visit>
void WalkHarmonicBins(const HarmonicConfig *config, int32_t pitchIndex, Visit visit) {
    const int32_t d = config->dimension, length = config->longBlockLength;
    const float spacing = FundamentalSpacing(config, pitchIndex);
    const int32_t width = HarmonicWindowWidth(config, pitchIndex);
    // For an even width the extra bin falls before the centre: W = 4 gives 2 below and 1 above, W
    // = 5 gives 2 and 2.
    const int32_t below = width / 2;        // bins before the centre
    const int32_t above = (width - 1) / 2;  // bins after it; one bin in all when W = 0
    auto inside = [length](int32_t bin) { return bin >= 0 && bin < length ? bin : length; };
    int32_t value = 0;
    for (int32_t bin = 0; bin < below && value < d; ++bin) visit(value++, inside(bin));
    // With d = 8, W = 5 and centres at 10 and 20, the values go to bins 0, 1, then 8 to 12, then
    // 18, where d cuts the window short.
    for (int32_t j = 1; j <= d && value < d; ++j) {
        const int32_t centre = static_cast<int32_t>(std::trunc(static_cast<float>(j) * spacing + kHarmonicCentreRound));
        for (int32_t bin = centre - below; bin <= centre + above && value < d; ++bin) visit(value++, inside(bin));
    }
    // Harmonics that run out before d values are placed leave the rest dropped.
    while (value < d) visit(value++, length);
}

}  // namespace

float FundamentalSpacing(const HarmonicConfig *config, int32_t pitchIndex) {
    const float ratio = PitchRatio(config, pitchIndex);
    const float binsPerKhz = static_cast<float>(config->longBlockLength) / static_cast<float>(config->sampleRateKhz);
    if (config->logGrid) {
        // Interpolating the logarithm makes equal index steps multiply the spacing by a constant
        // factor; this branch skips the grid rounding.
        const float lowest = static_cast<float>(Log2(kPitchLogLowest * binsPerKhz));
        return static_cast<float>(Exp2(lowest + ratio * kPitchLogOctaves));
    }
    const float lo = GridRound(kPitchLinearLowest * binsPerKhz);
    const float hi = GridRound(kPitchLinearSpan * kPitchLinearLowest * binsPerKhz);
    // Both ends are already on the grid, but a point between them need not be, so the result is
    // rounded again.
    return GridRound(lo + ratio * (hi - lo));
}

int32_t HarmonicWindowWidth(const HarmonicConfig *config, int32_t pitchIndex) {
    const float spacing = FundamentalSpacing(config, pitchIndex);
    const float d = static_cast<float>(config->dimension);
    const float length = static_cast<float>(config->longBlockLength);
    if (NarrowWidthRule(config)) {
        const float m = 2.0f;
        // Multiplied out, the kHarmonicWidthA term no longer depends on the spacing, so only the
        // kHarmonicWidthB term widens with pitch.
        return static_cast<int32_t>(std::trunc(
            (kHarmonicWidthA / spacing + kHarmonicWidthB) * m * d * spacing / length + kHarmonicCentreRound));
    }
    // Truncates: m = 8, d = 20, spacing 10 and L = 1024 give 1.56, hence W = 1.
    return static_cast<int32_t>(std::trunc(WidthFactor(config->sampleRateKhz) * d * spacing / length));
}

void HarmonicBins(const HarmonicConfig *config, int32_t pitchIndex, int32_t *bins) {
    WalkHarmonicBins(config, pitchIndex, [bins](int32_t value, int32_t bin) { bins[value] = bin; });
}

void PlaceHarmonics(const HarmonicConfig *config, const int32_t *pitchIndices, const float *values, float *out) {
    const int32_t length = config->longBlockLength, d = config->dimension;
    for (int32_t c = 0; c < config->channelCount; ++c) {
        float *channel = out + c * length;
        const float *v = values + c * d;
        ZeroFloats(length, channel);
        WalkHarmonicBins(config, pitchIndices[c], [channel, v, length](int32_t value, int32_t bin) {
            // Dropped values carry bin L, so this one test also covers negative bins. Where
            // windows overlap, the later value replaces the earlier one.
            if (bin < length) channel[bin] = v[value];
        });
    }
}

void DecodeHarmonicComponents(ScratchArena *arena, const HarmonicConfig *config, const int32_t *pitchIndices,
                              const int32_t *indexWords, const int32_t *subvectorLengths, const int32_t *positions,
                              const float *codebook, float *out) {
    const int32_t total = config->dimension * config->channelCount;
    const int32_t rows = config->codebookRows, count = config->subvectorCount;
    float *values = PushScratchArray<float>(arena, kHarmonicScratchBytes / sizeof(float));
    // Values that no position names must read as 0 when placed. Placement reads d values per
    // channel from here, so d x channels must not exceed kMaxHarmonicValues.
    ZeroFloats(kMaxHarmonicValues, values);
    int32_t cursor = 0;
    for (int32_t i = 0; i < count; ++i) {
        const int32_t indexA = indexWords[i], indexB = indexWords[count + i];
        // The mask picks the row and needs a power-of-two row count: with 64 rows, index 70
        // selects row 6. The unmasked indices still go to ConjugateValue.
        const float *rowA = codebook + (indexA & (rows - 1)) * config->rowStride;
        const float *rowB = codebook + (rows + (indexB & (rows - 1))) * config->rowStride;
        for (int32_t k = 0; k < subvectorLengths[i]; ++k) {
            // The cursor runs on across subvectors and advances even for a rejected position,
            // keeping later entries aligned.
            const int32_t p = positions[cursor++];
            if (p >= 0 && p < total && p < kMaxHarmonicValues)
                values[p] = ConjugateValue(rowA, rowB, indexA, indexB, k);
        }
    }
    PlaceHarmonics(config, pitchIndices, values, out);
    PopScratchArray<float>(arena, kHarmonicScratchBytes / sizeof(float));
}
