// Instances and the heap: after a successful open nothing is allocated until
// close, whatever the frames hold and whichever other instances come and go.
#include <gtest/gtest.h>

#include <vector>

#include "api/heap.h"
#include "dsp/fft.h"
#include "qar/qar.h"

namespace {

FormatDescription Describe(uint16_t index) {
    FormatDescription d = {};
    CodecGetFormatInfo(index, &d);
    return d;
}

TEST(InstanceLifetime, ClosingOneInstanceLeavesTheOthersFramesAllocationFree) {
    const uint16_t index = 2 * 12;  // 44.1 kHz stereo: the largest transforms
    CodecHandle *encoder = nullptr, *decoder = nullptr, *other = nullptr;
    ASSERT_EQ(CodecOpenEncoder(index, &encoder), 0);
    ASSERT_EQ(CodecOpenDecoder(index, &decoder), 0);
    ASSERT_EQ(CodecOpenEncoder(0, &other), 0);
    const FormatDescription d = Describe(index);
    std::vector<int16_t> pcm(size_t(d.samplesPerFrame) * d.channelCount);
    for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = int16_t((i * 7919) % 2001 - 1000);
    std::vector<uint8_t> ring(4096);
    StreamBuffer s = {};
    s.pcm = pcm.data();
    s.packed = ring.data();
    s.packedSize = uint16_t(ring.size());
    ASSERT_EQ(CodecEncodeFrame(encoder, &s), 0);
    ASSERT_EQ(CodecDecodeFrame(decoder, &s), 0);

    ASSERT_EQ(CodecCloseEncoder(&other), 0);
    const long before = ReadHeapCounters().allocations;
    for (int frame = 0; frame < 4; ++frame) {
        ASSERT_EQ(CodecEncodeFrame(encoder, &s), 0);
        ASSERT_EQ(CodecDecodeFrame(decoder, &s), 0);
    }
    EXPECT_EQ(ReadHeapCounters().allocations, before);
    EXPECT_EQ(CodecCloseEncoder(&encoder), 0);
    EXPECT_EQ(CodecCloseDecoder(&decoder), 0);
}

// Every FrameType (the three block kinds and every transition between them),
// then lost frames and a recovery: a decoder opened alone, with no transform
// table cached by anyone before it, must find all it needs built at open.
TEST(InstanceLifetime, ADecoderOpenedAloneAllocatesNothingInAnyFrameOrConcealment) {
    const int sequence[] = {0, 1, 2, 3, 0, 6, 8, 7, 2, 4, 8, 5, 0, 15, 15, 0, 2, 15, 8, 15, 0};
    for (uint16_t entry = 0; entry < QAR_CATALOGUE_SIZE; ++entry) {
        SCOPED_TRACE(entry);
        const uint16_t index = uint16_t(2 * entry);
        const FormatDescription d = Describe(index);
        ReleaseFftTables();  // tables a transform test left cached would hide what the open forgot
        CodecHandle *decoder = nullptr;
        ASSERT_EQ(CodecOpenDecoder(index, &decoder), QAR_OK);
        std::vector<int16_t> pcm(size_t(d.samplesPerFrame) * d.channelCount);
        std::vector<uint8_t> ring((d.bitsPerFrame[0] + 7) / 8 + 8);
        uint32_t noise = 12345u + entry;
        const long before = ReadHeapCounters().allocations;
        for (int type : sequence) {
            for (uint8_t &b : ring) {
                noise = noise * 1664525u + 1013904223u;
                b = uint8_t(noise >> 24);
            }
            ring[0] = uint8_t((ring[0] & 0xF0) | type);  // the FrameType is the frame's first four bits
            StreamBuffer s = {};
            s.pcm = pcm.data();
            s.packed = ring.data();
            s.packedSize = uint16_t(ring.size());
            ASSERT_EQ(CodecDecodeFrame(decoder, &s), QAR_OK) << "frame type " << type;
            EXPECT_EQ(ReadHeapCounters().allocations, before) << "frame type " << type;
        }
        EXPECT_EQ(CodecCloseDecoder(&decoder), QAR_OK);
    }
}

// The same for an encoder opened alone, on a signal with onsets (so that the
// block-type decision switches) between quiet stretches.
TEST(InstanceLifetime, AnEncoderOpenedAloneAllocatesNothingWhileItCodes) {
    for (uint16_t entry = 0; entry < QAR_CATALOGUE_SIZE; ++entry) {
        SCOPED_TRACE(entry);
        const uint16_t index = uint16_t(2 * entry);
        const FormatDescription d = Describe(index);
        ReleaseFftTables();
        CodecHandle *encoder = nullptr;
        ASSERT_EQ(CodecOpenEncoder(index, &encoder), QAR_OK);
        const size_t frame = size_t(d.samplesPerFrame) * d.channelCount;
        std::vector<int16_t> pcm(frame);
        std::vector<uint8_t> ring((d.bitsPerFrame[0] + 7) / 8 + 8);
        uint32_t noise = 777u + entry;
        const long before = ReadHeapCounters().allocations;
        for (int f = 0; f < 12; ++f) {
            for (size_t i = 0; i < frame; ++i) {
                noise = noise * 1664525u + 1013904223u;
                const bool burst = (f % 3 == 1) && i > frame / 2;
                pcm[i] = int16_t(int32_t(noise >> 16) % (burst ? 20000 : 200));
            }
            StreamBuffer s = {};
            s.pcm = pcm.data();
            s.packed = ring.data();
            s.packedSize = uint16_t(ring.size());
            ASSERT_EQ(CodecEncodeFrame(encoder, &s), QAR_OK);
        }
        EXPECT_EQ(ReadHeapCounters().allocations, before);
        EXPECT_EQ(CodecCloseEncoder(&encoder), QAR_OK);
    }
}

}  // namespace
