// Mono material coded in stereo: where the short-block layout gives many
// subvectors almost all of one channel (2 x 48 kbit/s at 44.1 kHz), short
// frames with a silent side would code the mid with about half the bits of the
// rate below, and the tuned encoder takes medium blocks instead. Checked on the
// frames each encoder chooses: only that variant, only the tuned profile, only
// a silent side, on both arithmetic paths. At every 44.1 kHz stereo rate the
// tuned residual search also refines its pairs for a silent side.
#include <gtest/gtest.h>

#include <cstring>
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

// Frames of each block kind the encoder chooses for a voice with a click every
// fourth of a second (the transient detector asks for short blocks at each);
// the right channel is the left scaled by `rightScale`.
BlockCounts CountBlocks(int entry, uint32_t profile, double rightScale) {
    const harness::EntryInfo info = harness::DescribeEntry(entry);
    const int frames = 40, samples = frames * info.frameLength;
    std::vector<float> left = harness::SpeechLike(9000.0, samples, info.sampleRate, 3u);
    const std::vector<float> clicks = harness::Transients(6000.0, samples, info.sampleRate, 4u);
    for (int i = 0; i < samples; ++i) left[i] += clicks[i];
    std::vector<float> right(left);
    for (float &v : right) v *= static_cast<float>(rightScale);
    const std::vector<int16_t> pcm = harness::ToPcm(left, info.channels == 2 ? &right : nullptr);

    return harness::CountBlockKinds(entry, profile, pcm, frames);
}

TEST(SilentSideBlocks, MediumBlocksOnlyWhereTheShortLayoutSeparatesTheChannels) {
    for (int path : {0, 1}) {
        OverrideIntegerPath(path);
        for (int entry = 0; entry < 16; ++entry) {
            if (harness::DescribeEntry(entry).channels != 2) continue;
            SCOPED_TRACE(testing::Message() << "entry " << entry << (path ? ", 16-bit path" : ", float path"));
            const BlockCounts mono = CountBlocks(entry, QAR_PROFILE_TUNED, 1.0);
            // The clicks must have asked for short blocks for the test to mean anything.
            const BlockCounts reference = CountBlocks(entry, QAR_PROFILE_REFERENCE, 1.0);
            EXPECT_GT(reference.shortFrames, 4);
            if (entry == 14) {
                EXPECT_EQ(mono.shortFrames, 0);
                EXPECT_GE(mono.mediumFrames, reference.shortFrames);
                // A side 19 dB below the mid carries an image: short blocks stay.
                EXPECT_GT(CountBlocks(entry, QAR_PROFILE_TUNED, 0.8).shortFrames, 4);
            } else {
                EXPECT_GT(mono.shortFrames, 4);
            }
        }
    }
    OverrideIntegerPath(-1);
}

#if defined(QAR_TESTS_HAVE_QUALITY)
// Steady music coded in stereo with its copy in both channels, against the
// same with the right channel 0.99 of the left (a side 46 dB below the mid,
// which carries an image), each measured by how far the tuned search stays
// from the exhaustive one (NMR, dB). At 44.1 kHz the tuned search refines its
// pairs only for the silent side, which closes 0.10 to 0.29 dB more of the gap
// there (float and 16-bit paths); at 22.05 kHz, where every stereo frame
// refines, the two stay within 0.1 dB.
TEST(SilentSideBlocks, SilentSideRefinesTheSearchAt44kHz) {
    struct Case {
        int entry;
        double leastGainDb, mostGainDb;
    } cases[] = {{11, -0.1, 0.1}, {12, 0.15, 10.0}, {13, 0.05, 10.0}, {14, 0.05, 10.0}};
    for (int path : {0, 1}) {
        OverrideIntegerPath(path);
        for (const Case &c : cases) {
            const harness::EntryInfo info = harness::DescribeEntry(c.entry);
            const int samples = 40 * info.frameLength;
            // Steady partials over a little noise: no pauses, so no speech tilt.
            std::vector<float> left =
                harness::Chord({196.0, 294.0, 392.0, 587.0, 784.0, 1175.0, 2349.0}, 14000.0, samples, info.sampleRate);
            const std::vector<float> noise = harness::Noise(300.0, samples, 7u);
            for (int i = 0; i < samples; ++i) left[i] += noise[i];
            std::vector<float> faint(left);
            for (float &v : faint) v *= 0.99f;
            auto gap = [&](const std::vector<float> &right) {
                const std::vector<int16_t> pcm = harness::ToPcm(left, &right);
                return harness::CodedNmr(c.entry, pcm, QAR_PROFILE_TUNED).mean -
                       harness::CodedNmr(c.entry, pcm, QAR_PROFILE_BEST).mean;
            };
            const double gain = gap(faint) - gap(left);
            SCOPED_TRACE(testing::Message() << "entry " << c.entry << (path ? ", 16-bit path" : ", float path"));
            EXPECT_GE(gain, c.leastGainDb);
            EXPECT_LE(gain, c.mostGainDb);
        }
    }
    OverrideIntegerPath(-1);
}
#endif

}  // namespace
