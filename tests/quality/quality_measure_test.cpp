// The measure's handling of channels, rates, silence and its arguments.
#include "quality_measure.h"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>

#include "channels.h"
#include "resample.h"
#include "test_signals.h"

namespace qar::quality::testing {
namespace {

// Both inputs must be mono, and right needs at least as many frames as left, because left alone
// sets the length and the rate.
AudioSignal Interleaved(const AudioSignal& left, const AudioSignal& right)
{
    AudioSignal stereo;
    stereo.sampleRate = left.sampleRate;
    stereo.channels = 2;
    for (size_t i = 0; i < left.frames(); ++i) {
        stereo.samples.push_back(left.samples[i]);
        stereo.samples.push_back(right.samples[i]);
    }
    return stereo;
}

TEST(QualityMeasure, ReportsTheMeanOverChannels)
{
    const AudioSignal left = MusicLike(32000, 1, 1.5, 11);
    const AudioSignal right = SpeechLike(32000, 1.5, 12);
    // The default seed gives both channels the same noise sequence, scaled to each channel's own
    // power and SNR.
    const AudioSignal leftTest = WithWhiteNoise(left, 30.0), rightTest = WithWhiteNoise(right, 10.0);
    const QualityFigures l = MeasureQuality(left, leftTest);
    const QualityFigures r = MeasureQuality(right, rightTest);
    const QualityFigures both = MeasureQuality(Interleaved(left, right), Interleaved(leftTest, rightTest));
    // The mean is taken over decibels: (30 + 10) / 2 = 20. Pooling the power of two equally loud
    // channels instead would give about 13 dB, as the noisier channel would dominate.
    EXPECT_NEAR(both.snrDb, 20.0, 0.05);
    EXPECT_NEAR(both.segmentalSnrDb, 0.5 * (l.segmentalSnrDb + r.segmentalSnrDb), 1e-9);
    EXPECT_NEAR(both.audibleFramesPercent, 0.5 * (l.audibleFramesPercent + r.audibleFramesPercent), 1e-9);
    // The noise keeps every frame of both channels active, so each channel is averaged over
    // the same frames as on its own.
    ASSERT_EQ(l.frames, r.frames);
    EXPECT_EQ(both.frames, l.frames);
    EXPECT_NEAR(both.nmrDb, 0.5 * (l.nmrDb + r.nmrDb), 1e-9);
    // The channels must differ clearly, otherwise the checks on the mean could not tell it from
    // either channel's own figure.
    EXPECT_GT(r.nmrDb, l.nmrDb + 20.0);
    ASSERT_EQ(both.channelNmrDb.size(), 2u);
    EXPECT_NEAR(both.channelNmrDb[0], l.nmrDb, 1e-9);
    EXPECT_NEAR(both.channelNmrDb[1], r.nmrDb, 1e-9);
}

TEST(QualityMeasure, BandFiguresShowWhereTheNoiseIs)
{
    // Noise confined to 3-4 kHz: the bands there carry the figure, and the bands well away
    // from it see only the filter's leakage, far below.
    const AudioSignal ref = MusicLike(32000, 1, 1.5, 15);
    const QualityFigures q = MeasureQuality(ref, WithBandNoise(ref, 3000.0, 4000.0, 15.0));
    ASSERT_GT(q.bands.size(), 20u);
    // The two extremes start at values that the first matching band replaces.
    double shares = 0.0, noisyShare = 0.0, worstQuietDb = -1e9, bestNoisyDb = 1e9;
    for (size_t b = 0; b < q.bands.size(); ++b) {
        const BandNoise& band = q.bands[b];
        SCOPED_TRACE(band.lowHz);
        EXPECT_LT(band.lowHz, band.highHz);
        // Each band starts where the one below it ends, so the bands cover the range without gaps
        // or overlaps.
        if (b > 0) {
            EXPECT_DOUBLE_EQ(band.lowHz, q.bands[b - 1].highHz);
        }
        shares += band.sharePercent;
        // Only bands lying wholly within the noise count as inside. Bands that straddle an edge,
        // or lie between the two regions, enter neither comparison because they mix noise and
        // leakage.
        const bool inside = band.lowHz >= 3000.0 && band.highHz <= 4000.0;
        const bool farAway = band.highHz < 1500.0 || band.lowHz > 8000.0;
        if (inside) {
            noisyShare += band.sharePercent;
            bestNoisyDb = std::min(bestNoisyDb, band.nmrDb);
        }
        if (farAway) worstQuietDb = std::max(worstQuietDb, band.nmrDb);
    }
    EXPECT_NEAR(shares, 100.0, 1e-6);
    EXPECT_LE(q.bands.front().lowHz, 50.0);
    // The top band ends at about half the sample rate, 16 kHz here.
    EXPECT_NEAR(q.bands.back().highHz, 16000.0, 50.0);
    // This also proves that at least one band was inside; with none, noisyShare would stay 0 and
    // bestNoisyDb would keep its huge start value.
    EXPECT_GT(noisyShare, 50.0);
    EXPECT_GT(bestNoisyDb, worstQuietDb + 20.0);

    // Identical signals have no bands above the floor.
    for (const BandNoise& band : MeasureQuality(ref, ref).bands) EXPECT_EQ(band.nmrDb, kNmrFloorDb);
}

TEST(QualityMeasure, AlignsOnAllChannelsEvenWhenTheirMixCancels)
{
    const AudioSignal mono = SpeechLike(16000, 1.5, 13);
    // The right channel is the left one negated, so left plus right is zero in every frame and a
    // delay search on the mix would have nothing to work with.
    const AudioSignal antiphase = Interleaved(mono, Scaled(mono, -1.0));
    // Delayed counts frames, so the shift of 321 moves 642 interleaved samples and keeps left and
    // right in place.
    const QualityFigures q = MeasureQuality(antiphase, Delayed(antiphase, 321));
    EXPECT_EQ(q.delay, 321);
    EXPECT_EQ(q.audibleFramesPercent, 0.0);
}

TEST(QualityMeasure, ResamplesATestAtAnotherRateToTheReference)
{
    const AudioSignal ref = MusicLike(44100, 2, 1.5, 14);
    for (int rate : {48000, 32000, 22050}) {
        SCOPED_TRACE(rate);
        const AudioSignal test = Resample(ref, rate);
        ASSERT_EQ(test.sampleRate, rate);
        const QualityFigures q = MeasureQuality(ref, test);
        // Resampling must not shift the signal by even one frame at the reference's rate.
        EXPECT_EQ(q.delay, 0);
        if (rate >= 32000) {
            // Only what lies above about 15 kHz differs, where the threshold in quiet is far
            // above these harmonics.
            EXPECT_LT(q.nmrDb, -20.0);
            EXPECT_EQ(q.audibleFramesPercent, 0.0);
        } else {
            // Everything above 11 kHz is gone.
            EXPECT_GT(q.audibleFramesPercent, 50.0);
        }
    }
}

TEST(QualityMeasure, MixesBothToMonoWhenTheChannelCountsDiffer)
{
    const AudioSignal mono = MusicLike(22050, 1, 1.0, 15);
    const AudioSignal dual = Interleaved(mono, mono);
    // Runs both ways round, so the mix is needed once for the reference and once for the test.
    for (const auto& [ref, test] : {std::pair{dual, mono}, std::pair{mono, dual}}) {
        const QualityFigures q = MeasureQuality(ref, test);
        EXPECT_EQ(q.delay, 0);
        // Both channels of dual are equal, so this exact result requires their mix to give back
        // the mono samples without any rounding.
        EXPECT_EQ(q.snrDb, kPerfectSnrDb);
        EXPECT_EQ(q.audibleFramesPercent, 0.0);
    }
}

TEST(QualityMeasure, SilenceHasNoFramesAndUndefinedRatios)
{
    // Scaling by zero keeps the length and the rate, so this is a full second of silence and not
    // an empty signal.
    AudioSignal silence = Scaled(SpeechLike(16000, 1.0), 0.0);
    const QualityFigures q = MeasureQuality(silence, silence);
    EXPECT_EQ(q.delay, 0);
    EXPECT_EQ(q.frames, 0u);
    // With no active frame there is nothing to average, and the ratios are NaN; the percentage of
    // audible frames is defined as 0 instead.
    EXPECT_TRUE(std::isnan(q.segmentalSnrDb));
    EXPECT_TRUE(std::isnan(q.nmrDb));
    EXPECT_EQ(q.audibleFramesPercent, 0.0);
}

TEST(QualityMeasure, NoiseInTheReferencesSilenceCountsAsAudible)
{
    const AudioSignal silence = Scaled(SpeechLike(16000, 1.0), 0.0);
    const QualityFigures q = MeasureQuality(silence, WithWhiteNoise(SpeechLike(16000, 1.0), 0.0));
    // Frames count as active when either signal has content: the silent reference alone gave none
    // in the test above, but here the noisy test signal brings them in.
    EXPECT_GT(q.frames, 0u);
    EXPECT_EQ(q.audibleFramesPercent, 100.0);
    EXPECT_GT(q.nmrDb, 20.0);
}

TEST(QualityMeasure, EmptyOrNonOverlappingSignalsGiveNoFrames)
{
    const AudioSignal ref = SpeechLike(8000, 0.5);
    // Starting from a copy of ref keeps a valid rate and channel count, so only the missing
    // samples are tested and not the argument checks.
    AudioSignal empty = ref;
    empty.samples.clear();
    for (const QualityFigures& q : {MeasureQuality(ref, empty), MeasureQuality(empty, ref), MeasureQuality(empty, empty)}) {
        EXPECT_EQ(q.comparedSamples, 0u);
        EXPECT_EQ(q.frames, 0u);
    }
}

TEST(QualityMeasure, SearchesTheWholeOfAShortSignalAndNoFurtherThanTheRange)
{
    const AudioSignal shortRef = SpeechLike(16000, 0.6, 16);
    // 0.6 s at 16 kHz is 9600 frames, so a shift of 5000 is more than half the signal; advancing
    // by it leaves only 4600 frames to match.
    EXPECT_EQ(MeasureQuality(shortRef, Delayed(shortRef, 5000)).delay, 5000);
    EXPECT_EQ(MeasureQuality(shortRef, Delayed(shortRef, -5000)).delay, -5000);

    const AudioSignal ref = SpeechLike(16000, 2.0, 17);
    MeasureOptions narrow;
    // 0.1 s at 16 kHz allows delays up to 1600 frames: 1500 is within reach and 1700 is not.
    narrow.maxDelaySeconds = 0.1;
    EXPECT_EQ(MeasureQuality(ref, Delayed(ref, 1500), narrow).delay, 1500);
    EXPECT_NE(MeasureQuality(ref, Delayed(ref, 1700), narrow).delay, 1700);
    // Beyond the range the search still returns some delay, but one that respects the limit.
    EXPECT_LE(std::labs(MeasureQuality(ref, Delayed(ref, 1700), narrow).delay), 1600);
}

TEST(QualityMeasure, AcceptsInterleavedVectorsDirectly)
{
    const AudioSignal ref = MusicLike(16000, 2, 1.0, 18);
    const AudioSignal test = WithWhiteNoise(Delayed(ref, 40), 25.0);
    // This overload takes the rate and the channel count separately and must give exactly the
    // figures of the AudioSignal one, hence the comparisons without tolerance.
    const QualityFigures a = MeasureQuality(ref.samples, test.samples, 16000, 2);
    const QualityFigures b = MeasureQuality(ref, test);
    EXPECT_EQ(a.delay, 40);
    EXPECT_EQ(a.snrDb, b.snrDb);
    EXPECT_EQ(a.nmrDb, b.nmrDb);
}

TEST(QualityMeasure, RejectsRatesAndChannelCountsThatAreNotPositive)
{
    const std::vector<float> samples(100, 0.0f);
    EXPECT_THROW(MeasureQuality(samples, samples, 0, 1), std::invalid_argument);
    EXPECT_THROW(MeasureQuality(samples, samples, 8000, 0), std::invalid_argument);
    // Only the samples and the channel count are set; the sample rate stays at its default, which
    // has to be refused.
    AudioSignal bad;
    bad.samples = samples;
    bad.channels = 1;
    EXPECT_THROW(MeasureQuality(bad, bad), std::invalid_argument);
}

}  // namespace
}  // namespace qar::quality::testing
