// Instances that outlive each other: closing one never makes another allocate.
#include <gtest/gtest.h>

#include <vector>

#include "api/heap.h"
#include "qar/qar.h"

namespace {

// The two handles left open share cached tables with the one that is closed. Had the close dropped
// them, the next frame would have to rebuild them and the allocation count would rise.
TEST(InstanceLifetime, ClosingOneInstanceLeavesTheOthersFramesAllocationFree) {
    const uint16_t index = 2 * 12;  // 44.1 kHz stereo: the largest transforms
    CodecHandle *encoder = nullptr, *decoder = nullptr, *other = nullptr;
    ASSERT_EQ(CodecOpenEncoder(index, &encoder), 0);
    ASSERT_EQ(CodecOpenDecoder(index, &decoder), 0);
    ASSERT_EQ(CodecOpenEncoder(0, &other), 0);
    FormatDescription d;
    CodecGetFormatInfo(index, &d);
    std::vector<int16_t> pcm(size_t(d.samplesPerFrame) * d.channelCount);
    // Repeatable samples between -1000 and 1000: i = 1 gives 7919 % 2001 - 1000 = 916.
    for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = int16_t((i * 7919) % 2001 - 1000);
    std::vector<uint8_t> ring(4096);
    StreamBuffer s = {};
    s.pcm = pcm.data();
    s.packed = ring.data();
    s.packedSize = uint16_t(ring.size());
    // One frame goes through each side before the count is taken, so anything built on first use
    // already exists.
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

}  // namespace
