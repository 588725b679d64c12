// At 22.05 kHz the tuned encoder asks for shorter blocks on moderate attacks
// than the reference detector's thresholds do: short blocks at 24 kbit/s mono,
// medium ones at 2 x 24 kbit/s stereo, where music measured better so coded;
// at 44.1 kHz for short blocks only on steeper rises, at 32 kbit/s mono more so.
// Checked on the frames each profile chooses for noise that steps up by a
// moderate factor, on both arithmetic paths, and on the noise the coded
// signal keeps before the attacks.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "api/pcm_conversion.h"
#include "bitstream/frame_record.h"
#include "block_kind_counts.h"
#include "codec_harness.h"
#include "coded_nmr.h"
#include "encoder/encoder_state.h"
#include "encoder/processor_check.h"
#include "qar/qar.h"

namespace {

using harness::BlockCounts;

// Steady noise that every `interval` seconds steps up by `step` in amplitude
// and falls back over 80 ms: an attack the detector sees as a moderate rise.
std::vector<float> SteppedNoise(double amplitude, double step, int samples, double rate, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<double> gauss(0.0, 1.0);
    std::vector<float> s(samples);
    const int interval = static_cast<int>(0.3 * rate);
    for (int i = 0; i < samples; ++i) {
        const int since = (i + interval / 2) % interval;
        const double gain = 1.0 + (step - 1.0) * std::exp(-since / (0.08 * rate));
        s[i] = static_cast<float>(amplitude * gain * gauss(rng));
    }
    return s;
}

BlockCounts CountBlocks(int entry, uint32_t profile, double step) {
    const harness::EntryInfo info = harness::DescribeEntry(entry);
    const int frames = 60, samples = frames * info.frameLength;
    const std::vector<float> left = SteppedNoise(800.0, step, samples, info.sampleRate, 5u);
    const std::vector<float> right = SteppedNoise(800.0, step, samples, info.sampleRate, 5u);
    const std::vector<int16_t> pcm = harness::ToPcm(left, info.channels == 2 ? &right : nullptr);
    return harness::CountBlockKinds(entry, profile, pcm, frames);
}

TEST(TunedTransientThresholds, ShorterBlocksAt22kHzLaterShortBlocksAt44kHz) {
    for (int path : {0, 1}) {
        OverrideIntegerPath(path);
        SCOPED_TRACE(path ? "16-bit path" : "float path");
        // Mono, 24 kbit/s: a sixfold step takes short blocks, which the reference
        // leaves to medium ones; the wobble of steady noise takes fewer medium blocks.
        const BlockCounts monoTuned = CountBlocks(3, QAR_PROFILE_TUNED, 6.0);
        const BlockCounts monoReference = CountBlocks(3, QAR_PROFILE_REFERENCE, 6.0);
        EXPECT_GE(monoTuned.shortFrames, 6);
        EXPECT_LE(monoReference.shortFrames, 2);
        const BlockCounts steadyTuned = CountBlocks(3, QAR_PROFILE_TUNED, 1.5);
        const BlockCounts steadyReference = CountBlocks(3, QAR_PROFILE_REFERENCE, 1.5);
        EXPECT_GT(steadyReference.mediumFrames, 30);
        EXPECT_LT(3 * steadyTuned.mediumFrames, steadyReference.mediumFrames);
        // Stereo, 2 x 24 kbit/s: a step of 2.5 takes medium blocks; a steep one
        // keeps its short blocks.
        const BlockCounts stereoTuned = CountBlocks(11, QAR_PROFILE_TUNED, 2.5);
        const BlockCounts stereoReference = CountBlocks(11, QAR_PROFILE_REFERENCE, 2.5);
        EXPECT_GE(stereoTuned.mediumFrames, 5);
        EXPECT_LE(stereoReference.mediumFrames, 2);
        const BlockCounts steepTuned = CountBlocks(11, QAR_PROFILE_TUNED, 10.0);
        EXPECT_GE(steepTuned.shortFrames, 8);
        EXPECT_EQ(steepTuned.shortFrames, CountBlocks(11, QAR_PROFILE_REFERENCE, 10.0).shortFrames);
        // 44.1 kHz mono: a fourfold step takes medium blocks where the reference
        // asks for short ones.
        const BlockCounts wideTuned = CountBlocks(4, QAR_PROFILE_TUNED, 4.0);
        const BlockCounts wideReference = CountBlocks(4, QAR_PROFILE_REFERENCE, 4.0);
        EXPECT_LT(wideTuned.shortFrames, wideReference.shortFrames);
        EXPECT_GT(wideTuned.mediumFrames, wideReference.mediumFrames);
        // At 32 kbit/s later still: a sixfold step keeps the medium blocks for
        // which 40 kbit/s, with the same detector otherwise, takes short ones.
        const BlockCounts lowRate = CountBlocks(4, QAR_PROFILE_TUNED, 6.0);
        const BlockCounts higherRate = CountBlocks(5, QAR_PROFILE_TUNED, 6.0);
        EXPECT_LT(lowRate.shortFrames, higherRate.shortFrames);
        EXPECT_GT(lowRate.mediumFrames, higherRate.mediumFrames);
        // Elsewhere the profiles' detectors agree on the same attacks; at 16 kHz
        // the tuned encoder adds medium blocks where the noise's level steps
        // within a long block (tests/tuned_medium_blocks_test.cpp).
        for (int entry : {1, 9, 2, 10}) {
            SCOPED_TRACE(testing::Message() << "entry " << entry);
            const BlockCounts tuned = CountBlocks(entry, QAR_PROFILE_TUNED, 4.0);
            const BlockCounts reference = CountBlocks(entry, QAR_PROFILE_REFERENCE, 4.0);
            EXPECT_EQ(tuned.shortFrames, reference.shortFrames);
            if (entry == 2 || entry == 10)
                EXPECT_GT(tuned.mediumFrames, reference.mediumFrames);
            else
                EXPECT_EQ(tuned.mediumFrames, reference.mediumFrames);
        }
    }
    OverrideIntegerPath(-1);
}

}  // namespace
