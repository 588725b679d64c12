// The auditory model behind the noise-to-mask ratio: critical bands on the Bark scale, the
// absolute threshold of hearing, spreading of masking across bands and a tonality-dependent
// masking offset. docs/quality-measure.md gives the formulas and their sources.
#pragma once

#include <cstddef>
#include <vector>

namespace qar::quality {

// Power per spectral bin is the bin's share of the mean square of the frame, so a full-scale
// sine (amplitude 1) has a total power of 0.5 -- its level is 96 dB SPL.
constexpr double kFullScaleSinePower = 0.5;
constexpr double kFullScaleSplDb = 96.0;

double HertzToBark(double hertz);

// Threshold in quiet of a tone at `hertz`, in dB SPL.
double AbsoluteThresholdDb(double hertz);

// dB of masking that a masker at Bark z_m casts on a band at z_m + dz.
double SpreadingDb(double dz);

// Masking offset below the spread energy in dB for a band centred at `bark` with tonality
// in [0, 1] (0 noise, 1 tone).
double MaskingOffsetDb(double bark, double tonality);

// Spectral flatness in dB (geometric over arithmetic mean, <= 0) of `count` powers.
double SpectralFlatnessDb(const double* powers, size_t count);

// Tonality in [0, 1] from a band's flatness after detrending: 0 at the flatness of white
// noise, 1 at that of a single windowed tone.
double TonalityFromFlatness(double flatnessDb);

struct CriticalBand {
    size_t firstBin;         // bins [firstBin, endBin) of the one-sided spectrum
    size_t endBin;
    // Bins over which the band's tonality is judged: the band widened by the window's main
    // lobe, so a tone next to a band edge still shows as a tone on either side.
    size_t firstTonalityBin;
    size_t endTonalityBin;
    double centreBark;
};

class AuditoryModel {
public:
    // Bands of about one Bark each over bins 1 .. fftSize/2 - 1 at the given rate, for spectra
    // of Hann-windowed frames of frameLength samples (zero-padded to fftSize).
    AuditoryModel(int sampleRate, size_t fftSize, size_t frameLength);

    const std::vector<CriticalBand>& bands() const { return bands_; }

    // The threshold in quiet of each bin (fftSize/2 + 1 values) as a power at the file's level.
    const std::vector<double>& thresholdInQuiet() const { return thresholdInQuiet_; }

    // Tonality per band of a power spectrum (fftSize/2 + 1 values). The flatness is taken
    // after dividing out the spectrum's local trend (its running geometric mean over a few
    // main lobes): a steep slope or a band edge of the source is no tone, a peak is.
    void BandTonality(const std::vector<double>& power, std::vector<double>& tonality) const;

    // The masking threshold per band that the reference casts, from its power per bin
    // (fftSize/2 + 1 values): spread band energy lowered by the tonality offset.
    void MaskingThreshold(const std::vector<double>& referencePower, std::vector<double>& mask) const;

    // Per band, how far the noise lies above what can be heard: the smaller of its ratio to
    // the masking threshold and its ratio to the threshold in quiet. The latter weighs each
    // bin by its own threshold, since within a wide band the threshold can vary by tens of dB.
    void NoiseToMaskRatios(const std::vector<double>& referencePower, const std::vector<double>& noisePower,
                           std::vector<double>& ratios) const;

private:
    std::vector<CriticalBand> bands_;
    std::vector<double> thresholdInQuiet_;
    size_t trendHalfWidth_ = 0;  // bins on either side in the running geometric mean
    // spreading_[b * count + m]: share of band m's energy that masks in band b, normalised so
    // that a spectrum of equal band energies keeps its level.
    std::vector<double> spreading_;
};

}  // namespace qar::quality
