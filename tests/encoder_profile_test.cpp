// The encoder profiles: how a host chooses one, and that every profile's stream
// is one the decoder reads, with the reference profile the default at open.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "codec_harness.h"
#if defined(QAR_TESTS_HAVE_QUALITY)
#include "coded_nmr.h"
#endif
#include "qar/qar.h"

namespace {

std::vector<int16_t> TestPiece(const harness::EntryInfo &info, int frames) {
    const int samples = info.frameLength * frames;
    std::vector<float> tone = harness::Chord({220.0, 330.0, 1250.0}, 0.5, samples, info.sampleRate);
    std::vector<int16_t> pcm(static_cast<size_t>(samples) * info.channels);
    for (int i = 0; i < samples; ++i)
        for (int c = 0; c < info.channels; ++c)
            pcm[static_cast<size_t>(i) * info.channels + c] = static_cast<int16_t>(tone[i] * (c ? 9000 : 16000));
    return pcm;
}

std::vector<uint8_t> EncodeBytes(int entry, const std::vector<int16_t> &pcm, int profile) {
    harness::CodecPair pair;
    EXPECT_TRUE(pair.Open(entry, false, 60000));
    if (profile >= 0) {
        EXPECT_EQ(CodecSetEncoderProfile(pair.encoder, static_cast<uint32_t>(profile)), QAR_OK);
    }
    const int frame = pair.info.frameLength * pair.info.channels;
    for (size_t f = 0; f + frame <= pcm.size(); f += frame) {
        pair.encodeStream.pcm = const_cast<int16_t *>(pcm.data() + f);
        EXPECT_EQ(CodecEncodeFrame(pair.encoder, &pair.encodeStream), QAR_OK);
    }
    const size_t bytes = pair.encodeStream.writeCursor.byteIndex;
    return std::vector<uint8_t>(pair.ring.begin(), pair.ring.begin() + bytes);
}

TEST(EncoderProfile, HandleAndProfileChecks) {
    CodecHandle *encoder = nullptr, *decoder = nullptr;
    ASSERT_EQ(CodecOpenEncoder(0, &encoder), QAR_OK);
    ASSERT_EQ(CodecOpenDecoder(0, &decoder), QAR_OK);
    struct Case {
        CodecHandle *handle;
        uint32_t profile;
        ResultCode expected;
    } cases[] = {
        {nullptr, QAR_PROFILE_TUNED, QAR_ERROR_BAD_MAGIC},
        {decoder, QAR_PROFILE_TUNED, QAR_ERROR_NOT_ENCODER},
        {encoder, 3, QAR_ERROR_BAD_PROFILE},
        {encoder, 0xFFFFFFFFu, QAR_ERROR_BAD_PROFILE},
        {encoder, QAR_PROFILE_REFERENCE, QAR_OK},
        {encoder, QAR_PROFILE_TUNED, QAR_OK},
        {encoder, QAR_PROFILE_BEST, QAR_OK},
    };
    for (const Case &c : cases) EXPECT_EQ(CodecSetEncoderProfile(c.handle, c.profile), c.expected) << c.profile;
    CodecCloseEncoder(&encoder);
    CodecCloseDecoder(&decoder);
}

// A host that never calls the profile entry point gets the reference encoder.
TEST(EncoderProfile, ReferenceIsTheDefault) {
    for (int entry : {1, 6, 14}) {
        const harness::EntryInfo info = harness::DescribeEntry(entry);
        const std::vector<int16_t> pcm = TestPiece(info, 12);
        EXPECT_EQ(EncodeBytes(entry, pcm, -1), EncodeBytes(entry, pcm, QAR_PROFILE_REFERENCE)) << "entry " << entry;
    }
}

// Every profile, and a switch between profiles in the middle of a stream, gives
// a stream that decodes to the signal.
TEST(EncoderProfile, EveryProfileDecodes) {
    for (int entry : {0, 7, 12}) {
        const harness::EntryInfo info = harness::DescribeEntry(entry);
        const std::vector<int16_t> pcm = TestPiece(info, 16);
        const int frame = info.frameLength * info.channels;
        for (uint32_t profile : {QAR_PROFILE_REFERENCE, QAR_PROFILE_TUNED, QAR_PROFILE_BEST, 99u}) {
            harness::CodecPair pair;
            ASSERT_TRUE(pair.Open(entry));
            std::vector<int16_t> out(pcm.size() + 2 * frame, 0), in(out.size(), 0);
            std::copy(pcm.begin(), pcm.end(), in.begin());
            for (size_t f = 0; f < in.size(); f += frame) {
                // 99 stands for switching: reference, tuned and best in turn, frame by frame.
                const uint32_t now = profile == 99u ? static_cast<uint32_t>((f / frame) % 3) : profile;
                ASSERT_EQ(CodecSetEncoderProfile(pair.encoder, now), QAR_OK);
                ASSERT_TRUE(pair.Step(in.data() + f, out.data() + f));
            }
            double signal = 0, noise = 0;
            for (size_t i = 0; i < pcm.size(); ++i) {
                const double d = out[i + 2 * frame] - pcm[i];
                signal += double(pcm[i]) * pcm[i];
                noise += d * d;
            }
            // Skip nothing: the first frames are part of the stream the host gets.
            EXPECT_GT(10 * std::log10(signal / (noise + 1)), 6.0) << "entry " << entry << " profile " << profile;
        }
    }
}

}  // namespace

namespace {

#if defined(QAR_TESTS_HAVE_QUALITY)
// Below 44.1 kHz the tuned encoder refines its codebook pairs and shapes its
// weights by a masking model: on speech-like sound and chords over noise it
// leaves less audible noise than the reference encoder on the mean over those
// variants, and is never much worse on any one of them.
TEST(EncoderProfile, TunedLeavesLessAudibleNoiseBelow44kHz) {
    double gain = 0.0;
    int cases = 0;
    for (int entry = 0; entry < static_cast<int>(QAR_CATALOGUE_SIZE); ++entry) {
        const harness::EntryInfo info = harness::DescribeEntry(entry);
        if (info.sampleRate >= 44100) continue;
        const int samples = info.frameLength * 24;
        std::vector<float> left = harness::SpeechLike(6000.0, samples, info.sampleRate, 5);
        const std::vector<float> chord =
            harness::Chord({196.0, 247.0, 294.0, 1175.0}, 5000.0, samples, info.sampleRate);
        const std::vector<float> noise = harness::Noise(900.0, samples, 3, -0.4);
        std::vector<float> right(left.size());
        for (int i = 0; i < samples; ++i) {
            right[i] = chord[i] + noise[i];
            left[i] += 0.5f * chord[i];
        }
        const std::vector<int16_t> pcm = harness::ToPcm(left, info.channels == 2 ? &right : nullptr);
        const double reference = harness::CodedNmr(entry, pcm, QAR_PROFILE_REFERENCE).mean;
        const double tuned = harness::CodedNmr(entry, pcm, QAR_PROFILE_TUNED).mean;
        EXPECT_LT(tuned, reference + 0.1) << "entry " << entry;
        std::printf("[ measured ] entry %d: NMR reference %.2f dB, tuned %.2f dB\n", entry, reference, tuned);
        gain += reference - tuned;
        ++cases;
    }
    ASSERT_GT(cases, 0);
    EXPECT_GT(gain / cases, 0.02);
    RecordProperty("mean_nmr_gain_db", std::to_string(gain / cases));
}
#endif

}  // namespace
