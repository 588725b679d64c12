// The auditory model's parts against their published shapes, and the perceptual judgements
// that follow from them: what masks what, and what lies below the threshold of hearing.
#include "auditory_model.h"

#include <gtest/gtest.h>

#include <cmath>

#include "fft.h"
#include "frame_power.h"
#include "nmr_analysis.h"
#include "quality_measure.h"
#include "test_signals.h"

namespace qar::quality {
namespace {

using namespace qar::quality::testing;

TEST(AuditoryModel, BarkScaleAtKnownFrequencies)
{
    const double cases[][2] = {{0.0, 0.0}, {100.0, 1.0}, {500.0, 4.75}, {1000.0, 8.5}, {4000.0, 17.3}, {15500.0, 24.0}};
    for (const auto& c : cases) EXPECT_NEAR(HertzToBark(c[0]), c[1], 0.15) << c[0];
}

TEST(AuditoryModel, ThresholdInQuietHasItsUsualShape)
{
    EXPECT_NEAR(AbsoluteThresholdDb(1000.0), 3.4, 0.2);
    EXPECT_NEAR(AbsoluteThresholdDb(100.0), 23.0, 1.0);
    // Most sensitive around 3-4 kHz, rising steeply towards the top of the hearing range.
    for (double f : {500.0, 1000.0, 2000.0, 6000.0, 10000.0})
        EXPECT_GT(AbsoluteThresholdDb(f), AbsoluteThresholdDb(3300.0)) << f;
    EXPECT_LT(AbsoluteThresholdDb(3300.0), -4.0);
    EXPECT_GT(AbsoluteThresholdDb(18000.0), 90.0);
}

TEST(AuditoryModel, SpreadingAndOffsets)
{
    EXPECT_DOUBLE_EQ(SpreadingDb(0.0), 0.0);
    EXPECT_DOUBLE_EQ(SpreadingDb(1.0), -10.0);   // towards higher bands
    EXPECT_DOUBLE_EQ(SpreadingDb(-1.0), -27.0);  // towards lower bands
    EXPECT_DOUBLE_EQ(SpreadingDb(2.5), -25.0);
    EXPECT_DOUBLE_EQ(MaskingOffsetDb(10.0, 0.0), 5.5);
    EXPECT_DOUBLE_EQ(MaskingOffsetDb(10.0, 1.0), 24.5);
    EXPECT_DOUBLE_EQ(MaskingOffsetDb(10.0, 0.5), 15.0);
}

TEST(AuditoryModel, BandsAreAboutOneBarkWideAndCoverTheSpectrum)
{
    for (int rate : {8000, 11025, 16000, 22050, 32000, 44100, 48000}) {
        SCOPED_TRACE(rate);
        const size_t frame = AnalysisFrameLength(rate);
        const size_t fftSize = NextPowerOfTwo(frame);
        const AuditoryModel model(rate, fftSize, frame);
        const auto& bands = model.bands();
        EXPECT_NEAR(double(bands.size()), HertzToBark(rate / 2.0), 1.0);
        ASSERT_FALSE(bands.empty());
        EXPECT_EQ(bands.front().firstBin, 1u);
        EXPECT_EQ(bands.back().endBin, fftSize / 2);
        const double binHertz = double(rate) / fftSize;
        for (size_t b = 0; b < bands.size(); ++b) {
            if (b > 0) {
                EXPECT_EQ(bands[b].firstBin, bands[b - 1].endBin);
            }
            // The bins' centres span less than a Bark (a narrow last band joins its neighbour).
            const double span = HertzToBark(binHertz * (bands[b].endBin - 1)) - HertzToBark(binHertz * bands[b].firstBin);
            EXPECT_LT(span, b + 1 == bands.size() ? 1.5 : 1.0) << b;
            EXPECT_NEAR(bands[b].centreBark, b + 0.5, 0.5) << b;
            EXPECT_LE(bands[b].firstTonalityBin, bands[b].firstBin);
            EXPECT_GE(bands[b].endTonalityBin, bands[b].endBin);
        }
        ASSERT_EQ(model.thresholdInQuiet().size(), fftSize / 2 + 1);
        const size_t kiloHertzBin = size_t(std::lround(1000.0 / binHertz));
        EXPECT_NEAR(10.0 * std::log10(model.thresholdInQuiet()[kiloHertzBin] / kFullScaleSinePower) + kFullScaleSplDb,
                    AbsoluteThresholdDb(kiloHertzBin * binHertz), 1e-9);
    }
}

// The reference's power spectrum of the frame at `start`, as the analysis sees it.
std::vector<double> FramePower(FrameSpectrum& spectrum, const AudioSignal& signal, size_t start)
{
    spectrum.Analyse(signal.samples.data(), signal.samples.data(), signal.samples.size(), start);
    return spectrum.referencePower();
}

TEST(AuditoryModel, TonalityTellsTonesFromNoise)
{
    for (int rate : {16000, 44100}) {
        SCOPED_TRACE(rate);
        FrameSpectrum spectrum(AnalysisFrameLength(rate));
        const size_t fftSize = spectrum.fftSize();
        const AuditoryModel model(rate, fftSize, spectrum.frameLength());
        std::vector<double> tonality;
        // Tones in the middle of a band and right at a band edge (510 Hz) are tonal in their band.
        for (double hertz : {440.0, 1234.5, 5000.0, 510.0}) {
            model.BandTonality(FramePower(spectrum, Sine(rate, hertz, 0.5, 0.5), 4000), tonality);
            const size_t bin = size_t(std::lround(hertz * fftSize / rate));
            for (size_t b = 0; b < model.bands().size(); ++b) {
                if (bin >= model.bands()[b].firstBin && bin < model.bands()[b].endBin) {
                    EXPECT_GT(tonality[b], 0.75) << hertz;
                }
            }
        }
        const AudioSignal noise = WithWhiteNoise(Sine(rate, 1.0, 1e-6, 0.5), -120.0);
        model.BandTonality(FramePower(spectrum, noise, 4000), tonality);
        double sum = 0.0;
        for (double t : tonality) sum += t;
        EXPECT_LT(sum / tonality.size(), 0.1);
    }
}

TEST(AuditoryModel, ASourcesBandEdgeIsNoTone)
{
    // Noise that falls by 120 dB over the top 600 Hz below the Nyquist frequency, as a
    // resampled or band-limited source does: the steep slope must not pass for a tone.
    const int rate = 16000;
    const AudioSignal noise = WithWhiteNoise(Sine(rate, 1.0, 1e-6, 0.5), -120.0);
    const AudioSignal edged = LowPassed(noise, 7400.0);
    FrameSpectrum spectrum(AnalysisFrameLength(rate));
    const AuditoryModel model(rate, spectrum.fftSize(), spectrum.frameLength());
    std::vector<double> flat, edge;
    model.BandTonality(FramePower(spectrum, noise, 4000), flat);
    model.BandTonality(FramePower(spectrum, edged, 4000), edge);
    EXPECT_LT(edge.back(), flat.back() + 0.2);
    EXPECT_LT(edge.back(), 0.3);
}

TEST(AuditoryModel, SpectralFlatnessAndItsTonalityScale)
{
    const std::vector<double> flat(16, 2.0), peaked = {1e-6, 1e-6, 1.0, 1e-6, 1e-6, 1e-6, 1e-6, 1e-6};
    EXPECT_NEAR(SpectralFlatnessDb(flat.data(), flat.size()), 0.0, 1e-12);
    EXPECT_LT(SpectralFlatnessDb(peaked.data(), peaked.size()), -40.0);
    EXPECT_EQ(SpectralFlatnessDb(flat.data(), 0), 0.0);
    EXPECT_EQ(TonalityFromFlatness(0.0), 0.0);
    EXPECT_EQ(TonalityFromFlatness(-2.5), 0.0);
    EXPECT_EQ(TonalityFromFlatness(-20.0), 1.0);
    EXPECT_EQ(TonalityFromFlatness(-60.0), 1.0);
    EXPECT_NEAR(TonalityFromFlatness(-11.25), 0.5, 1e-12);
}

TEST(FrameSpectrum, PowersAreSharesOfTheMeanSquareAtEveryRate)
{
    for (int rate : {8000, 16000, 44100, 48000}) {
        FrameSpectrum spectrum(AnalysisFrameLength(rate));
        const AudioSignal sine = Sine(rate, 1000.0, 1.0, 0.5);
        const AudioSignal half = Scaled(sine, 0.5);
        spectrum.Analyse(sine.samples.data(), half.samples.data(), sine.samples.size(), 1000);
        double reference = 0.0, noise = 0.0;
        for (double v : spectrum.referencePower()) reference += v;
        for (double v : spectrum.noisePower()) noise += v;
        // A full-scale sine is 0.5 (and so 96 dB SPL); halving it leaves a quarter of that.
        EXPECT_NEAR(reference, kFullScaleSinePower, 0.005) << rate;
        EXPECT_NEAR(noise, 0.25 * kFullScaleSinePower, 0.005) << rate;
    }
}

TEST(FrameSpectrum, IgnoresPhaseAndCountsSamplesPastTheEndAsZero)
{
    const int rate = 16000;
    FrameSpectrum spectrum(AnalysisFrameLength(rate));
    const AudioSignal sine = Sine(rate, 1000.0, 0.5, 0.5);
    const AudioSignal inverted = Scaled(sine, -1.0);
    spectrum.Analyse(sine.samples.data(), inverted.samples.data(), sine.samples.size(), 100);
    double noise = 0.0;
    for (double v : spectrum.noisePower()) noise += v;
    EXPECT_LT(noise, 1e-12);
    spectrum.Analyse(sine.samples.data(), sine.samples.data(), 0, 0);
    for (double v : spectrum.referencePower()) EXPECT_EQ(v, 0.0);
}

TEST(AuditoryModel, NoiseCountsOnlyAboveBothTheMaskAndTheThresholdInQuiet)
{
    const int rate = 16000;
    const size_t frame = AnalysisFrameLength(rate), fftSize = NextPowerOfTwo(frame);
    const AuditoryModel model(rate, fftSize, frame);
    const auto& bands = model.bands();
    const std::vector<double>& quiet = model.thresholdInQuiet();
    const size_t b = 10;
    auto bandEnergy = [&](const std::vector<double>& power, size_t band) {
        double e = 0.0;
        for (size_t k = bands[band].firstBin; k < bands[band].endBin; ++k) e += power[k];
        return e;
    };
    std::vector<double> mask, ratios;
    // A white spectrum is noise-like everywhere: the mask sits about 5.5 dB below each band's
    // energy (spreading averages over neighbours of slightly different widths).
    const std::vector<double> white(fftSize / 2 + 1, 1e-6);
    model.MaskingThreshold(white, mask);
    for (size_t band = 1; band + 1 < bands.size(); ++band)
        EXPECT_NEAR(10.0 * std::log10(mask[band] / bandEnergy(white, band)), -5.5, 1.5) << band;
    // Energy in band b alone masks upwards far more than downwards, in proportion to its level.
    std::vector<double> reference(fftSize / 2 + 1, 0.0), noise(fftSize / 2 + 1, 0.0);
    for (size_t k = bands[b].firstBin; k < bands[b].endBin; ++k) reference[k] = 1e-3;
    model.MaskingThreshold(reference, mask);
    EXPECT_GT(mask[b + 1], 10.0 * mask[b - 1]);
    EXPECT_LT(mask[b + 1], mask[b]);
    std::vector<double> louder = reference, louderMask;
    for (double& v : louder) v *= 4.0;
    model.MaskingThreshold(louder, louderMask);
    for (size_t band = 0; band < bands.size(); ++band) EXPECT_NEAR(louderMask[band], 4.0 * mask[band], 1e-9 * mask[band]);

    // Noise at the mask in band b; noise at twice the threshold in quiet in an empty band.
    const size_t empty = 3;
    for (size_t k = bands[b].firstBin; k < bands[b].endBin; ++k)
        noise[k] = mask[b] / (bands[b].endBin - bands[b].firstBin);
    const size_t count = bands[empty].endBin - bands[empty].firstBin;
    for (size_t k = bands[empty].firstBin; k < bands[empty].endBin; ++k) noise[k] = 2.0 * quiet[k] / count;
    model.NoiseToMaskRatios(reference, noise, ratios);
    ASSERT_EQ(ratios.size(), bands.size());
    EXPECT_NEAR(ratios[b], 1.0, 1e-9);
    EXPECT_NEAR(ratios[empty], 2.0, 1e-9);
    EXPECT_EQ(ratios[0], 0.0);
}

// Perceptual judgements through the whole measure.

TEST(Masking, NoiseUnderALoudPartOfTheSpectrumIsLessAudibleThanUnderAQuietPart)
{
    // Speech has its energy in the formants below 3 kHz; the same noise power at 6-8 kHz lies
    // in a region with little masker.
    const AudioSignal ref = SpeechLike(16000, 2.0, 21);
    const QualityFigures masked = MeasureQuality(ref, WithBandNoise(ref, 300.0, 1200.0, 35.0));
    const QualityFigures exposed = MeasureQuality(ref, WithBandNoise(ref, 6000.0, 7800.0, 35.0));
    EXPECT_NEAR(masked.snrDb, exposed.snrDb, 0.1);
    EXPECT_GT(exposed.nmrDb, masked.nmrDb + 10.0);
    EXPECT_GT(exposed.audibleFramesPercent, masked.audibleFramesPercent + 20.0);
}

TEST(Masking, NoiseMasksNoiseBetterThanAToneDoes)
{
    const int rate = 22050;
    const AudioSignal tone = Sine(rate, 1000.0, 0.3, 1.0);
    AudioSignal narrowNoise = WithBandNoise(Scaled(tone, 1e-6), 920.0, 1080.0, -120.0);
    narrowNoise = Scaled(narrowNoise, std::sqrt(MeanSquare(tone) / MeanSquare(narrowNoise)));
    const QualityFigures underTone = MeasureQuality(tone, WithBandNoise(tone, 920.0, 1080.0, 20.0, 9));
    const QualityFigures underNoise = MeasureQuality(narrowNoise, WithBandNoise(narrowNoise, 920.0, 1080.0, 20.0, 9));
    EXPECT_GT(underTone.nmrDb, underNoise.nmrDb + 5.0);
}

TEST(ThresholdInQuiet, NoiseWhereTheEarIsDeafIsInaudible)
{
    // A -30 dBFS tone (66 dB SPL) added to speech: heard at 3 kHz, not at 18 kHz where the
    // threshold of hearing lies above 90 dB SPL.
    const AudioSignal ref = SpeechLike(44100, 1.5, 22);
    const QualityFigures high = MeasureQuality(ref, Mixed(ref, Sine(44100, 18000.0, 0.0316, 1.5)));
    const QualityFigures mid = MeasureQuality(ref, Mixed(ref, Sine(44100, 3000.0, 0.0316, 1.5)));
    EXPECT_EQ(high.audibleFramesPercent, 0.0);
    EXPECT_GT(mid.audibleFramesPercent, 50.0);
    EXPECT_NEAR(high.snrDb, mid.snrDb, 0.5);
}

TEST(ThresholdInQuiet, TheSameDistortionIsLessAudibleInAQuieterFile)
{
    const AudioSignal ref = MusicLike(44100, 1, 1.5, 23);
    const AudioSignal test = WithWhiteNoise(ref, 40.0);
    const QualityFigures loud = MeasureQuality(ref, test);
    const QualityFigures quiet = MeasureQuality(Scaled(ref, 0.01), Scaled(test, 0.01));  // 40 dB down
    EXPECT_NEAR(loud.snrDb, quiet.snrDb, 0.01);
    EXPECT_LT(quiet.nmrDb, loud.nmrDb - 3.0);
    EXPECT_LT(quiet.audibleFramesPercent, loud.audibleFramesPercent);
}

}  // namespace
}  // namespace qar::quality
