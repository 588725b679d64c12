// How the measure ranks distortions: none, delays, added noise and band limitation, on every
// signal of signal_cases.h.
#include <gtest/gtest.h>

#include <cmath>

#include "quality_measure.h"
#include "signal_cases.h"

namespace qar::quality::testing {
namespace {

// The parameter is an index into SignalCases(), so each TEST_P body runs once per signal and
// Reference() looks the signal up without copying it.
class MeasureBehaviour : public ::testing::TestWithParam<size_t> {
protected:
    const AudioSignal& Reference() const { return SignalCases()[GetParam()].signal; }
};

std::string CaseName(const ::testing::TestParamInfo<size_t>& info) { return SignalCases()[info.param].name; }

// The exact comparisons hold only if alignment leaves no difference at all between the signals; 35
// dB is the ceiling of the segmental ratio. The frame count keeps the check from passing when
// nothing was analysed.
void ExpectNoAudibleNoise(const QualityFigures& q)
{
    EXPECT_EQ(q.snrDb, kPerfectSnrDb);
    EXPECT_EQ(q.segmentalSnrDb, 35.0);
    EXPECT_LE(q.nmrDb, -90.0);
    EXPECT_EQ(q.audibleFramesPercent, 0.0);
    EXPECT_GT(q.frames, 0u);
}

TEST_P(MeasureBehaviour, IdenticalSignalsHaveNoDelayAndNoAudibleNoise)
{
    const QualityFigures q = MeasureQuality(Reference(), Reference());
    EXPECT_EQ(q.delay, 0);
    EXPECT_EQ(q.comparedSamples, Reference().frames());
    ExpectNoAudibleNoise(q);
}

TEST_P(MeasureBehaviour, FindsAKnownDelayExactlyAndComparesTheOverlap)
{
    const AudioSignal& ref = Reference();
    const long rate = ref.sampleRate;
    // Late and early tests, from one sample to the edge of the +-1 s search range.
    for (long delay : {1L, -1L, 37L, -rate / 100, rate / 10, -rate / 3, rate}) {
        const QualityFigures q = MeasureQuality(ref, Delayed(ref, delay));
        EXPECT_EQ(q.delay, delay);
        // A late test only gains leading zeros, so the whole reference still overlaps it; an early
        // one has lost its first frames. For a 2 s signal at 16 kHz, a delay of -160 leaves 32000
        // - 160 = 31840 frames.
        EXPECT_EQ(q.comparedSamples, ref.frames() - (delay < 0 ? size_t(-delay) : 0)) << delay;
        ExpectNoAudibleNoise(q);
    }
}

TEST_P(MeasureBehaviour, FindsTheDelayThroughHeavyNoise)
{
    const AudioSignal& ref = Reference();
    for (long delay : {0L, 123L, -456L}) {
        // At 0 dB the noise has as much power as the signal. It is added after the shift and is
        // absent from the reference, so it gives the search nothing to match.
        EXPECT_EQ(MeasureQuality(ref, WithWhiteNoise(Delayed(ref, delay), 0.0)).delay, delay);
    }
}

TEST_P(MeasureBehaviour, FallingSnrOfWhiteNoiseGivesWorseFiguresStepByStep)
{
    const AudioSignal& ref = Reference();
    QualityFigures previous;
    double previousSnr = 0.0;
    for (double snr : {60.0, 50.0, 40.0, 30.0, 20.0, 10.0, 0.0}) {
        SCOPED_TRACE("SNR " + std::to_string(snr));
        const QualityFigures q = MeasureQuality(ref, WithWhiteNoise(ref, snr));
        EXPECT_EQ(q.delay, 0);
        EXPECT_NEAR(q.snrDb, snr, 0.05);
        // The first round has no earlier figures to compare with and only fills previous.
        if (snr != 60.0) {
            // 10 dB more noise moves the noise-to-mask ratio by about as much.
            EXPECT_GT(q.nmrDb, previous.nmrDb + 5.0);
            // Strictly lower unless every segment still sits at the 35 dB ceiling.
            if (previous.segmentalSnrDb < 35.0) {
                EXPECT_LT(q.segmentalSnrDb, previous.segmentalSnrDb);
            } else {
                EXPECT_LE(q.segmentalSnrDb, previous.segmentalSnrDb);
            }
            EXPECT_GE(q.audibleFramesPercent, previous.audibleFramesPercent);
        }
        previous = q;
        previousSnr = snr;
    }
    EXPECT_EQ(previous.audibleFramesPercent, 100.0) << "at " << previousSnr << " dB the noise is heard everywhere";
}

TEST_P(MeasureBehaviour, FallingLowPassCutOffGivesWorseFiguresStepByStep)
{
    const AudioSignal& ref = Reference();
    QualityFigures first, previous;
    bool started = false;
    for (double cutoff : {16000.0, 11000.0, 8000.0, 5500.0, 4000.0, 2800.0, 2000.0, 1400.0}) {
        // A cut-off close to or above half the sample rate would remove next to nothing, and the
        // strict comparisons between rounds need a real change. At 8 kHz the limit is 3600 Hz,
        // which leaves 2800, 2000 and 1400 Hz.
        if (cutoff > 0.45 * ref.sampleRate) continue;
        SCOPED_TRACE("cut-off " + std::to_string(cutoff));
        const QualityFigures q = MeasureQuality(ref, LowPassed(ref, cutoff));
        EXPECT_EQ(q.delay, 0);
        // The first cut-off used depends on the sample rate, so a flag marks the first round
        // instead of a fixed value.
        if (started) {
            EXPECT_GT(q.nmrDb, previous.nmrDb);
            EXPECT_LT(q.snrDb, previous.snrDb);
            EXPECT_LT(q.segmentalSnrDb, previous.segmentalSnrDb);
            EXPECT_GE(q.audibleFramesPercent, previous.audibleFramesPercent);
        } else {
            first = q;
        }
        previous = q;
        started = true;
    }
    // Without a single measured round, first and previous would hold no figures and the
    // comparisons below would mean nothing.
    ASSERT_TRUE(started);
    EXPECT_GT(previous.nmrDb, first.nmrDb + 5.0);
    EXPECT_GT(previous.audibleFramesPercent, 50.0);
}

INSTANTIATE_TEST_SUITE_P(Signals, MeasureBehaviour, ::testing::ValuesIn(SignalCaseIndices()), CaseName);

}  // namespace
}  // namespace qar::quality::testing
