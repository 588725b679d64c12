// How many frames of each block kind an encoder of one profile chooses for a
// signal, run frame by frame through the pipeline (the packed stream is not
// needed to see the block choice).
#ifndef QAR_TESTS_BLOCK_KIND_COUNTS_H
#define QAR_TESTS_BLOCK_KIND_COUNTS_H

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "api/pcm_conversion.h"
#include "bitstream/frame_record.h"
#include "encoder/encoder_state.h"
#include "qar/qar.h"

namespace harness {

struct BlockCounts {
    int shortFrames = 0, mediumFrames = 0;
};

// pcm: interleaved, at least `frames` frames of the entry's channels.
inline BlockCounts CountBlockKinds(int entry, uint32_t profile, const std::vector<int16_t> &pcm, int frames) {
    CodecHandle *handle = nullptr;
    BlockCounts counts;
    if (CodecOpenEncoder(static_cast<uint16_t>(2 * entry), &handle) != QAR_OK) {
        ADD_FAILURE() << "entry " << entry << " does not open";
        return counts;
    }
    EXPECT_EQ(CodecSetEncoderProfile(handle, profile), QAR_OK);
    EncoderState *state = static_cast<EncoderState *>(handle->state);
    const VariantConfig &c = state->config;
    const int32_t blockFloats = c.channelCount * c.longBlockLength;
    FrameRecord record;
    for (int f = 0; f < frames; ++f) {
        ConvertPcmToFloat(pcm.data() + static_cast<size_t>(f) * blockFloats, state->inputBuffer, c.channelCount,
                          c.longBlockLength);
        std::memset(&record, 0, sizeof record);
        EncodeFramePipeline(state->arena, state->inputBuffer + blockFloats, &record, state);
        std::memmove(state->inputBuffer, state->inputBuffer + blockFloats, sizeof(float) * 2 * blockFloats);
        counts.shortFrames += record.words[kRecordBlockKind] == kBlockShort;
        counts.mediumFrames += record.words[kRecordBlockKind] == kBlockMedium;
    }
    CodecCloseEncoder(&handle);
    return counts;
}

}  // namespace harness

#endif
