// The ring sizes the header promises: a ring of hostWord bytes carries a stream
// coded and decoded frame by frame exactly as a large ring does, and a ring of
// k frames' bits and one byte carries k frames held back; a ring that cannot
// hold the frames in flight loses them.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "codec_harness.h"

namespace {

struct RingRun {
    std::vector<int16_t> decoded;
    bool ok = true;
};

// Codes `frames` frames of a speech-like signal, `inFlight` frames ahead of the
// decoder, through a ring of `ringBytes` bytes.
RingRun CodeThroughRing(int entry, uint16_t ringBytes, int inFlight, int frames) {
    const harness::EntryInfo info = harness::DescribeEntry(entry);
    const int frame = info.frameLength * info.channels;
    const std::vector<float> mono =
        harness::SpeechLike(6000.0, frames * info.frameLength, info.sampleRate, 3 + static_cast<unsigned>(entry));
    const std::vector<int16_t> pcm = harness::ToPcm(mono, info.channels == 2 ? &mono : nullptr);
    CodecHandle *encoder = nullptr, *decoder = nullptr;
    RingRun run;
    run.ok = CodecOpenEncoder(static_cast<uint16_t>(2 * entry), &encoder) == QAR_OK &&
             CodecOpenDecoder(static_cast<uint16_t>(2 * entry), &decoder) == QAR_OK;
    std::vector<uint8_t> ring(ringBytes, 0);
    std::vector<int16_t> in(static_cast<size_t>(frame)), out(static_cast<size_t>(frame));
    StreamBuffer s{};
    s.packed = ring.data();
    s.packedSize = ringBytes;
    for (int f = 0; f < frames + inFlight - 1 && run.ok; ++f) {
        if (f < frames) {
            std::memcpy(in.data(), pcm.data() + static_cast<size_t>(f) * frame, sizeof(int16_t) * frame);
            s.pcm = in.data();
            run.ok = CodecEncodeFrame(encoder, &s) == QAR_OK;
        }
        if (f >= inFlight - 1 && run.ok) {
            s.pcm = out.data();
            run.ok = CodecDecodeFrame(decoder, &s) == QAR_OK;
            run.decoded.insert(run.decoded.end(), out.begin(), out.end());
        }
    }
    if (encoder) CodecCloseEncoder(&encoder);
    if (decoder) CodecCloseDecoder(&decoder);
    return run;
}

TEST(RingSize, TheSmallestRingsOfTheHeaderCarryTheStream) {
    constexpr int kFrames = 12;
    for (int entry = 0; entry < int(QAR_CATALOGUE_SIZE); ++entry) {
        FormatDescription d;
        ASSERT_EQ(CodecGetFormatInfo(static_cast<uint16_t>(2 * entry), &d), QAR_OK);
        ASSERT_EQ(d.hostWord, (d.bitsPerFrame[0] + 7) / 8);
        const RingRun reference = CodeThroughRing(entry, 65535, 1, kFrames);
        ASSERT_TRUE(reference.ok);
        for (int inFlight : {1, 2, 3, 4}) {
            SCOPED_TRACE(::testing::Message() << "entry " << entry << ", " << inFlight << " frames in the ring");
            // One byte more once frames are held back: a frame's last field clears the
            // rest of its byte, which may hold the start of the oldest frame not yet read.
            const uint16_t smallest =
                static_cast<uint16_t>((inFlight * d.bitsPerFrame[0] + 7) / 8 + (inFlight > 1 ? 1 : 0));
            const uint16_t overlapping = static_cast<uint16_t>((inFlight * d.bitsPerFrame[0] + 7) / 8 - 1);
            const RingRun fits = CodeThroughRing(entry, smallest, inFlight, kFrames);
            ASSERT_TRUE(fits.ok);
            EXPECT_TRUE(fits.decoded == reference.decoded);
            const RingRun tooSmall = CodeThroughRing(entry, overlapping, inFlight, kFrames);
            ASSERT_TRUE(tooSmall.ok);
            EXPECT_FALSE(tooSmall.decoded == reference.decoded);
        }
    }
}

}  // namespace
