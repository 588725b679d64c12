#include "encoder/masking_model.h"

#include <cmath>

#include "dsp/batch_math.h"

namespace {

// Spreading slopes in dB per Bark: masking reaches little towards lower bands
// and far towards higher ones.
constexpr double kLowerSlopeDbPerBark = 27.0;
constexpr double kUpperSlopeDbPerBark = 10.0;
// Offsets of the mask below the spread energy: noise masks noise well, a tone
// masks poorly, the more so the higher the band (tone offset plus Bark number).
constexpr float kNoiseOffsetDb = 5.5f;
constexpr double kToneOffsetDb = 14.5;
// Flatness in dB of the local power (a coefficient with its neighbours'
// difference, which keeps a steady tone's power from flickering with phase):
// -2 to -4 for noise, -9 to -15 for the harmonics of voiced speech in the
// bands below 1 kHz, which count as tones.
constexpr float kNoiseFlatnessDb = -4.0f;
constexpr float kToneFlatnessDb = -12.0f;
// A band of fewer coefficients cannot show a tone: it counts as noise.
constexpr int32_t kFewestTonalCoefficients = 3;
// Each band holds at least this many coefficients, so the short blocks of the
// low rates still have bands with an energy worth spreading.
constexpr int32_t kFewestBandCoefficients = 2;
// Levels: a full-scale sine (amplitude 32768) is 96 dB SPL, its power 32768^2 / 2
// per sample; an orthonormal transform of a block of a coefficients carries a
// times a sample's mean power.
constexpr double kFullScalePower = 32768.0 * 32768.0 * 0.5;
constexpr double kFullScaleSplDb = 96.0;
constexpr float kPowerFloor = 1e-20f;
constexpr float kLn10Over10 = 0.230258509f;
constexpr double kHalfOverLn2 = 0.72134752;  // 1 / (2 ln 2)

double HertzToBark(double hertz) {
    return 13.0 * std::atan(0.00076 * hertz) + 3.5 * std::atan((hertz / 7500.0) * (hertz / 7500.0));
}

// Threshold in quiet of a tone, dB SPL.
double QuietThresholdDb(double hertz) {
    const double khz = (hertz > 20.0 ? hertz : 20.0) / 1000.0;
    return 3.64 * std::pow(khz, -0.8) - 6.5 * std::exp(-0.6 * (khz - 3.3) * (khz - 3.3)) + 1e-3 * khz * khz * khz * khz;
}

void BuildBands(MaskingBands *bands, double sampleRate, int32_t length) {
    bands->blockLength = length;
    bands->bandCount = 0;
    if (length <= 0 || length > kMaskingMaxCoefficients) return;
    const double binHertz = sampleRate / (2.0 * length);
    double lower[kMaskingMaxBands], upper[kMaskingMaxBands];
    int32_t count = 0, start = 0, startBand = 0;
    for (int32_t k = 0; k < length; ++k) {
        const int32_t band = static_cast<int32_t>(HertzToBark(binHertz * (k + 0.5)));
        if (k == start) startBand = band;
        const bool last = k == length - 1;
        const bool nextStarts = !last && static_cast<int32_t>(HertzToBark(binHertz * (k + 1.5))) != startBand &&
                                k + 1 - start >= kFewestBandCoefficients;
        if (nextStarts || last) {
            if (count == kMaskingMaxBands) {
                bands->bandEnd[count - 1] = k + 1;  // cannot happen below 28 Bark; keeps the table whole
                upper[count - 1] = HertzToBark(binHertz * (k + 1));
            } else {
                bands->bandEnd[count] = k + 1;
                lower[count] = HertzToBark(binHertz * start);
                upper[count] = HertzToBark(binHertz * (k + 1));
                ++count;
            }
            start = k + 1;
        }
    }
    // A last band too narrow to stand alone joins its neighbour.
    if (count > 1 && bands->bandEnd[count - 1] - bands->bandEnd[count - 2] < kFewestBandCoefficients) {
        bands->bandEnd[count - 2] = bands->bandEnd[count - 1];
        upper[count - 2] = upper[count - 1];
        --count;
    }
    bands->bandCount = count;
    double centre[kMaskingMaxBands];
    for (int32_t b = 0; b < count; ++b) {
        centre[b] = 0.5 * (lower[b] + upper[b]);
        bands->toneOffset[b] = static_cast<float>(std::pow(10.0, -(kToneOffsetDb + centre[b]) / 10.0));
    }
    for (int32_t b = 0; b < count; ++b) {
        double total = 0.0;
        for (int32_t m = 0; m < count; ++m) {
            const double dz = centre[b] - centre[m];
            const double db = dz >= 0.0 ? -kUpperSlopeDbPerBark * dz : kLowerSlopeDbPerBark * dz;
            total += std::pow(10.0, db / 10.0);
        }
        for (int32_t m = 0; m < count; ++m) {
            const double dz = centre[b] - centre[m];
            const double db = dz >= 0.0 ? -kUpperSlopeDbPerBark * dz : kLowerSlopeDbPerBark * dz;
            bands->spreading[b][m] = static_cast<float>(std::pow(10.0, db / 10.0) / total);
        }
    }
    for (int32_t k = 0; k < length; ++k)
        bands->quiet[k] = static_cast<float>(length * kFullScalePower *
                                             std::pow(10.0, (QuietThresholdDb(binHertz * (k + 0.5)) - kFullScaleSplDb) / 10.0));
}

}  // namespace

void BuildMaskingTables(MaskingTables *tables, double sampleRate, int32_t longLength, int32_t mediumLength,
                        int32_t shortLength) {
    BuildBands(&tables->kind[0], sampleRate, longLength);
    BuildBands(&tables->kind[1], sampleRate, mediumLength);
    BuildBands(&tables->kind[2], sampleRate, shortLength);
}

namespace {

// ComputeAllowedNoise for C blocks at once (the two channels of stereo): each
// block's steps and sums are those of one block alone, and the blocks' sums,
// chains of additions in increasing k, run side by side. The power of a
// coefficient is squared where it is used rather than kept. scratch: C a floats.
template <int C>
void AllowedNoiseOf(const MaskingBands *bands, const float *const *spectra, float *const *allowed, float *scratch,
                    float *bitsOut, int32_t wideKernels) {
    const int32_t a = bands->blockLength, count = bands->bandCount;
    float *local[C];  // local power, then the ratio to the band's share of the mask
    for (int c = 0; c < C; ++c) {
        local[c] = scratch + c * a;
        const float *spectrum = spectra[c];
        auto localPower = [](float value, float before, float after) {
            const float d = after - before;
            const float q = value * value + 0.5f * d * d;
            return q > kPowerFloor ? q : kPowerFloor;
        };
        // The ends apart, so that the loop between them has no branch and vectorises.
        if (a == 1) local[c][0] = localPower(spectrum[0], 0.0f, 0.0f);
        if (a > 1) {
            local[c][0] = localPower(spectrum[0], 0.0f, spectrum[1]);
            for (int32_t k = 1; k + 1 < a; ++k) local[c][k] = localPower(spectrum[k], spectrum[k - 1], spectrum[k + 1]);
            local[c][a - 1] = localPower(spectrum[a - 1], spectrum[a - 2], 0.0f);
        }
        // The logarithms of the local powers go to `allowed` (written only at
        // the end), so that each band's sums run side by side in one pass.
        LogOfEach(a, local[c], allowed[c], wideKernels);
    }
    float energy[C][kMaskingMaxBands], tonality[C][kMaskingMaxBands];
    double logSums[C][kMaskingMaxBands];
    int32_t first = 0;
    for (int32_t b = 0; b < count; ++b) {
        const int32_t end = bands->bandEnd[b];
        double e[C], q[C], logSum[C];
        for (int c = 0; c < C; ++c) e[c] = q[c] = logSum[c] = 0.0;
        for (int32_t k = first; k < end; ++k)
            for (int c = 0; c < C; ++c) {
                e[c] += spectra[c][k] * spectra[c][k];
                q[c] += local[c][k];
                logSum[c] += allowed[c][k];
            }
        for (int c = 0; c < C; ++c) {
            energy[c][b] = static_cast<float>(e[c]);
            tonality[c][b] = static_cast<float>(q[c]);  // the band's local power sum, for the flatness below
            logSums[c][b] = logSum[c];
        }
        first = end;
    }
    for (int c = 0; c < C; ++c) {
        first = 0;
        for (int32_t b = 0; b < count; ++b) {
            const int32_t end = bands->bandEnd[b], n = end - first;
            float t = 0.0f;
            if (n >= kFewestTonalCoefficients && tonality[c][b] > n * kPowerFloor) {
                const float flatnessDb = static_cast<float>(
                    (logSums[c][b] / n - std::log(double(tonality[c][b]) / n)) / double(kLn10Over10));
                t = (flatnessDb - kNoiseFlatnessDb) / (kToneFlatnessDb - kNoiseFlatnessDb);
                t = t < 0.0f ? 0.0f : (t > 1.0f ? 1.0f : t);
            }
            tonality[c][b] = t;
            first = end;
        }
    }
    const float noiseOffset = std::exp(-kNoiseOffsetDb * kLn10Over10);
    for (int c = 0; c < C; ++c) {
        const float *spectrum = spectra[c];
        first = 0;
        for (int32_t b = 0; b < count; ++b) {
            float spread = 0.0f;
            for (int32_t m = 0; m < count; ++m) spread += bands->spreading[b][m] * energy[c][m];
            // Geometric interpolation of the two offsets, as the dB offsets mix linearly.
            const float offset = std::exp(tonality[c][b] * std::log(bands->toneOffset[b]) +
                                          (1.0f - tonality[c][b]) * std::log(noiseOffset));
            const int32_t end = bands->bandEnd[b];
            // The band's whole mask for each coefficient: a band's noise counts as its
            // sum against the mask, once per band whatever the band's width.
            const float mask = spread * offset;
            const float perCoefficient = mask / static_cast<float>(end - first);
            for (int32_t k = first; k < end; ++k) {
                allowed[c][k] = mask > bands->quiet[k] ? mask : bands->quiet[k];
                const float share = perCoefficient > bands->quiet[k] ? perCoefficient : bands->quiet[k];
                local[c][k] = 1.0f + spectrum[k] * spectrum[k] / share;
            }
            first = end;
        }
        // Perceptual entropy: half a bit per doubling of each coefficient's
        // signal-to-allowed ratio, the allowed noise shared out over its band.
        LogOfEach(a, local[c], local[c], wideKernels);
    }
    double bits[C];
    for (int c = 0; c < C; ++c) bits[c] = 0.0;
    for (int32_t k = 0; k < a; ++k)
        for (int c = 0; c < C; ++c) bits[c] += local[c][k];
    for (int c = 0; c < C; ++c) bitsOut[c] = static_cast<float>(bits[c] * kHalfOverLn2);
}

}  // namespace

float ComputeAllowedNoise(const MaskingBands *bands, const float *spectrum, float *allowed, float *scratch,
                          int32_t wideKernels) {
    float bits;
    AllowedNoiseOf<1>(bands, &spectrum, &allowed, scratch, &bits, wideKernels);
    return bits;
}

void ComputeAllowedNoisePair(const MaskingBands *bands, const float *first, const float *second,
                             float *allowedFirst, float *allowedSecond, float *scratch, float bits[2],
                             int32_t wideKernels) {
    const float *spectra[2] = {first, second};
    float *allowed[2] = {allowedFirst, allowedSecond};
    AllowedNoiseOf<2>(bands, spectra, allowed, scratch, bits, wideKernels);
}
