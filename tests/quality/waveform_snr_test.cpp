/*
 * Tests the plain and the segmental signal-to-noise ratio on a tone whose errors are simple enough
 * to work out by hand. A test signal is the tone itself, a scaled copy or a copy with one half
 * replaced, so the expected decibels follow from the gain or from the silent part. The remaining
 * cases fix what happens to silent, empty and incomplete segments.
 */
#include "waveform_snr.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "quality_measure.h"

namespace qar::quality {
namespace {

constexpr int kRate = 16000;

// The step of 0.05 radians gives a period of about 126 samples, so a 20 ms segment of 320 samples
// holds over two periods and none is close to silent.
std::vector<float> Tone(size_t length, double amplitude)
{
    std::vector<float> x(length);
    for (size_t i = 0; i < length; ++i) x[i] = static_cast<float>(amplitude * std::sin(0.05 * i));
    return x;
}

std::vector<float> Gained(const std::vector<float>& x, double gain)
{
    std::vector<float> y(x.size());
    for (size_t i = 0; i < x.size(); ++i) y[i] = static_cast<float>(gain * x[i]);
    return y;
}

TEST(WaveformSnr, GainErrorsGiveTheirRatioAndSegmentsAreClamped)
{
    struct Case {
        double gain;          // test = gain * reference, so noise = (gain - 1) * reference
        double snrDb;
        double segmentalDb;   // inside [-10, 35]
    };
    // The ratio is -20 * log10(|gain - 1|). A gain of 0.9 leaves an error of 0.1 and gives 20 dB;
    // -10 leaves an error of 11 and gives -20.828 dB, which the segmental figure limits to -10.
    const Case cases[] = {
        {0.9, 20.0, 20.0},
        {1.1, 20.0, 20.0},
        {0.0, 0.0, 0.0},
        {2.0, 0.0, 0.0},
        {1.001, 60.0, 35.0},
        {-10.0, -20.828, -10.0},
    };
    const std::vector<float> ref = Tone(kRate, 0.5);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.gain);
        // The vector from Gained is a temporary that lives until the end of this full expression,
        // which is long enough for the call to read its data.
        const WaveformSnr w = MeasureWaveformSnr(ref.data(), Gained(ref, c.gain).data(), ref.size(), kRate);
        EXPECT_NEAR(w.snrDb, c.snrDb, 0.01);
        EXPECT_NEAR(w.segmentalSnrDb, c.segmentalDb, 0.01);
        EXPECT_EQ(w.segments, 50u);  // 1 s of 20 ms segments
    }
}

TEST(WaveformSnr, IdenticalSignalsReportThePerfectRatio)
{
    const std::vector<float> ref = Tone(kRate, 0.5);
    const WaveformSnr w = MeasureWaveformSnr(ref.data(), ref.data(), ref.size(), kRate);
    EXPECT_EQ(w.snrDb, kPerfectSnrDb);
    EXPECT_EQ(w.segmentalSnrDb, 35.0);
}

TEST(WaveformSnr, SegmentsOfASilentReferenceAreSkipped)
{
    // First half a tone, second half below -60 dBFS; the test is exact in the first half and
    // pure noise in the second.
    std::vector<float> ref = Tone(kRate, 0.5);
    std::vector<float> test = ref;
    // The change falls on a segment boundary, 8000 / 320 = 25, so no segment mixes the two halves.
    for (size_t i = kRate / 2; i < ref.size(); ++i) {
        ref[i] = static_cast<float>(ref[i] * 1e-4);
        test[i] = static_cast<float>(0.1 * std::cos(0.3 * i));
    }
    const WaveformSnr w = MeasureWaveformSnr(ref.data(), test.data(), ref.size(), kRate);
    EXPECT_EQ(w.segments, 25u);
    EXPECT_EQ(w.segmentalSnrDb, 35.0);
    // The noise in the skipped half still counts overall: signal power 0.125 against noise power
    // 0.005 over equal lengths is about 14 dB.
    EXPECT_LT(w.snrDb, 15.0);
}

TEST(WaveformSnr, AllSilentOrEmptyHasNoSegmentalRatio)
{
    const std::vector<float> silence(kRate, 0.0f);
    const WaveformSnr w = MeasureWaveformSnr(silence.data(), silence.data(), silence.size(), kRate);
    EXPECT_EQ(w.segments, 0u);
    EXPECT_TRUE(std::isnan(w.segmentalSnrDb));
    // The pointers are valid and only the length is zero; here even the overall ratio is
    // undefined.
    const WaveformSnr empty = MeasureWaveformSnr(silence.data(), silence.data(), 0, kRate);
    EXPECT_TRUE(std::isnan(empty.snrDb));
    EXPECT_TRUE(std::isnan(empty.segmentalSnrDb));
}

TEST(WaveformSnr, AShortTailSegmentCountsOnlyTowardsTheOverallRatio)
{
    const size_t segment = kRate / 50;
    // A segment has 320 samples. A tail of 80 is not counted, while one of 160, exactly half,
    // already is.
    for (const auto& [length, segments] : {std::pair{10 * segment + segment / 4, 10u}, {10 * segment + segment / 2, 11u}}) {
        const std::vector<float> ref = Tone(length, 0.5);
        EXPECT_EQ(MeasureWaveformSnr(ref.data(), ref.data(), length, kRate).segments, segments) << length;
    }
}

}  // namespace
}  // namespace qar::quality
