#include "auditory_model.h"

#include <algorithm>
#include <cmath>

namespace qar::quality {
namespace {

// Spreading slopes in dB per Bark: masking falls steeply towards lower bands and slowly towards
// higher ones (upward spread of masking).
constexpr double kLowerSlopeDbPerBark = 27.0;
constexpr double kUpperSlopeDbPerBark = 10.0;
// Offsets of the mask below the spread energy: noise masks well, tones poorly.
constexpr double kNoiseMaskingOffsetDb = 5.5;
constexpr double kToneMaskingOffsetDb = 14.5;  // plus the band's Bark number
// Spectral flatness in dB of white noise (the periodogram's exp(-Euler gamma), a little less
// after detrending) and of one steady tone seen through a Hann window over the few bins of a
// band: tonality runs linearly between them.
constexpr double kNoiseFlatnessDb = -2.5;
constexpr double kToneFlatnessDb = -20.0;
// Half width of the running geometric mean that detrends the spectrum, in main-lobe halves:
// wide enough that a tone's lobe stands out of it, narrow enough to follow a source's roll-off.
constexpr size_t kTrendHalfLobes = 3;
// Powers below this count as this, so digital silence has a finite logarithm.
constexpr double kSmallestPower = 1e-30;
// A last band narrower than this (in Bark) joins its neighbour.
constexpr double kNarrowestBandBark = 0.5;

double DbToPower(double db) { return std::pow(10.0, db / 10.0); }

}  // namespace

double HertzToBark(double hertz)
{
    return 13.0 * std::atan(0.00076 * hertz) + 3.5 * std::atan(std::pow(hertz / 7500.0, 2.0));
}

double AbsoluteThresholdDb(double hertz)
{
    const double khz = std::max(hertz, 20.0) / 1000.0;
    return 3.64 * std::pow(khz, -0.8) - 6.5 * std::exp(-0.6 * std::pow(khz - 3.3, 2.0)) + 1e-3 * std::pow(khz, 4.0);
}

double SpreadingDb(double dz)
{
    return dz >= 0.0 ? -kUpperSlopeDbPerBark * dz : kLowerSlopeDbPerBark * dz;
}

double MaskingOffsetDb(double bark, double tonality)
{
    return tonality * (kToneMaskingOffsetDb + bark) + (1.0 - tonality) * kNoiseMaskingOffsetDb;
}

double SpectralFlatnessDb(const double* powers, size_t count)
{
    if (count == 0) return 0.0;
    double sum = 0.0, logSum = 0.0;
    for (size_t i = 0; i < count; ++i) {
        const double p = std::max(powers[i], kSmallestPower);
        sum += p;
        logSum += std::log(p);
    }
    const double n = static_cast<double>(count);
    return 10.0 / std::log(10.0) * (logSum / n - std::log(sum / n));
}

double TonalityFromFlatness(double flatnessDb)
{
    return std::clamp((flatnessDb - kNoiseFlatnessDb) / (kToneFlatnessDb - kNoiseFlatnessDb), 0.0, 1.0);
}

AuditoryModel::AuditoryModel(int sampleRate, size_t fftSize, size_t frameLength)
{
    const double binHertz = static_cast<double>(sampleRate) / static_cast<double>(fftSize);
    const size_t lastBin = fftSize / 2;  // exclusive: DC and Nyquist carry no band
    for (size_t k = 1; k < lastBin; ++k) {
        const size_t band = static_cast<size_t>(HertzToBark(binHertz * static_cast<double>(k)));
        if (bands_.empty() || band != static_cast<size_t>(HertzToBark(binHertz * bands_.back().firstBin)))
            bands_.push_back(CriticalBand{k, k + 1, 0, 0, 0.0});
        else
            bands_.back().endBin = k + 1;
    }
    auto lowerBark = [&](const CriticalBand& b) { return HertzToBark(binHertz * (b.firstBin - 0.5)); };
    auto upperBark = [&](const CriticalBand& b) { return HertzToBark(binHertz * (b.endBin - 0.5)); };
    if (bands_.size() > 1 && upperBark(bands_.back()) - lowerBark(bands_.back()) < kNarrowestBandBark) {
        bands_[bands_.size() - 2].endBin = bands_.back().endBin;
        bands_.pop_back();
    }
    // A Hann window's main lobe is 4 bins wide at the frame's own resolution.
    const size_t halfLobe = (2 * fftSize + frameLength - 1) / frameLength;
    trendHalfWidth_ = kTrendHalfLobes * halfLobe;
    for (CriticalBand& band : bands_) {
        band.firstTonalityBin = band.firstBin > halfLobe ? band.firstBin - halfLobe : 1;
        band.endTonalityBin = std::min(lastBin, band.endBin + halfLobe);
        band.centreBark = 0.5 * (std::max(0.0, lowerBark(band)) + upperBark(band));
    }
    // Placed at the file's level: full scale is kFullScaleSplDb.
    thresholdInQuiet_.resize(lastBin + 1);
    for (size_t k = 0; k <= lastBin; ++k)
        thresholdInQuiet_[k] =
            kFullScaleSinePower * DbToPower(AbsoluteThresholdDb(binHertz * static_cast<double>(k)) - kFullScaleSplDb);

    const size_t count = bands_.size();
    spreading_.assign(count * count, 0.0);
    for (size_t b = 0; b < count; ++b) {
        double total = 0.0;
        for (size_t m = 0; m < count; ++m) {
            const double share = DbToPower(SpreadingDb(bands_[b].centreBark - bands_[m].centreBark));
            spreading_[b * count + m] = share;
            total += share;
        }
        for (size_t m = 0; m < count; ++m) spreading_[b * count + m] /= total;
    }
}

void AuditoryModel::BandTonality(const std::vector<double>& power, std::vector<double>& tonality) const
{
    // Running mean of the log power over the bins the bands use, through prefix sums.
    const size_t first = bands_.front().firstBin, end = bands_.back().endBin;
    std::vector<double> logPower(end, 0.0), prefix(end + 1, 0.0);
    for (size_t k = first; k < end; ++k) {
        logPower[k] = std::log(std::max(power[k], kSmallestPower));
        prefix[k + 1] = prefix[k] + logPower[k];
    }
    std::vector<double> detrended(end, 0.0);
    for (size_t k = first; k < end; ++k) {
        const size_t lo = k > first + trendHalfWidth_ ? k - trendHalfWidth_ : first;
        const size_t hi = std::min(end, k + trendHalfWidth_ + 1);
        detrended[k] = std::exp(logPower[k] - (prefix[hi] - prefix[lo]) / static_cast<double>(hi - lo));
    }
    tonality.assign(bands_.size(), 0.0);
    for (size_t b = 0; b < bands_.size(); ++b) {
        const CriticalBand& band = bands_[b];
        tonality[b] = TonalityFromFlatness(
            SpectralFlatnessDb(&detrended[band.firstTonalityBin], band.endTonalityBin - band.firstTonalityBin));
    }
}

void AuditoryModel::MaskingThreshold(const std::vector<double>& referencePower, std::vector<double>& mask) const
{
    const size_t count = bands_.size();
    std::vector<double> tonality;
    BandTonality(referencePower, tonality);
    std::vector<double> energy(count, 0.0);
    for (size_t b = 0; b < count; ++b)
        for (size_t k = bands_[b].firstBin; k < bands_[b].endBin; ++k) energy[b] += referencePower[k];
    mask.assign(count, 0.0);
    for (size_t b = 0; b < count; ++b) {
        double spread = 0.0;
        for (size_t m = 0; m < count; ++m) spread += spreading_[b * count + m] * energy[m];
        mask[b] = spread * DbToPower(-MaskingOffsetDb(bands_[b].centreBark, tonality[b]));
    }
}

void AuditoryModel::NoiseToMaskRatios(const std::vector<double>& referencePower, const std::vector<double>& noisePower,
                                      std::vector<double>& ratios) const
{
    std::vector<double> mask;
    MaskingThreshold(referencePower, mask);
    ratios.assign(bands_.size(), 0.0);
    for (size_t b = 0; b < bands_.size(); ++b) {
        double noise = 0.0, aboveQuiet = 0.0;
        for (size_t k = bands_[b].firstBin; k < bands_[b].endBin; ++k) {
            noise += noisePower[k];
            aboveQuiet += noisePower[k] / thresholdInQuiet_[k];
        }
        ratios[b] = mask[b] > 0.0 ? std::min(noise / mask[b], aboveQuiet) : aboveQuiet;
    }
}

}  // namespace qar::quality
