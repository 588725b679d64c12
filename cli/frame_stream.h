// Cutting a PCM stream into codec frames and back, with the codec delay and end padding handled
// so that decoding yields exactly the input's samples, aligned sample for sample.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "catalogue.h"
#include "codec_session.h"

namespace qarcli {

using BlockSink = std::function<void(const uint8_t* block)>;
using PcmSink = std::function<void(const int16_t* interleaved, size_t frames)>;

class StreamEncoder {
public:
    StreamEncoder(const Variant& v, BlockSink sink);
    void push(const int16_t* interleaved, size_t frames);
    // Pads with silence until the decoder will have produced every input sample
    // (FramesForSamples frames in all).
    void finish();
    uint64_t samples() const { return samples_; }
    uint64_t blocks() const { return blocks_; }

private:
    void codeFrame();

    const Variant& variant_;
    EncoderSession session_;
    BlockSink sink_;
    std::vector<int16_t> frame_;
    std::vector<uint8_t> block_;
    size_t filled_ = 0;  // samples per channel in frame_
    uint64_t samples_ = 0;
    uint64_t blocks_ = 0;
};

class StreamDecoder {
public:
    // codecDelay leading samples are dropped and output stops after sampleCount samples.
    StreamDecoder(const Variant& v, uint32_t codecDelay, uint64_t sampleCount, PcmSink sink);
    void push(const uint8_t* block);  // null: the frame is lost
    uint64_t samplesOut() const { return emitted_; }

private:
    const Variant& variant_;
    DecoderSession session_;
    PcmSink sink_;
    uint64_t toSkip_;
    uint64_t remaining_;
    uint64_t emitted_ = 0;
    std::vector<int16_t> frame_;
};

}  // namespace qarcli
