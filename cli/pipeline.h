// The two halves of the tool's work, shared by the file commands and the demo:
// audio in any format and rate -> packed frames, and packed frames -> 16-bit audio.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "catalogue.h"
#include "channel_mix.h"
#include "frame_stream.h"
#include "resampler.h"

namespace qarcli {

class EncodePipeline {
public:
    // Converts input of inputRate / inputChannels to the variant's rate and channel count, then
    // codes it. pcmTap, when set, sees the converted 16-bit signal the encoder is given.
    // channelMap: the input's SF_CHANNEL_MAP_* positions, or empty (channel_mix.h).
    EncodePipeline(unsigned inputRate, unsigned inputChannels, const Variant& v, BlockSink blocks,
                   PcmSink pcmTap = nullptr, const std::vector<int>& channelMap = {});
    void push(const float* interleaved, size_t frames);
    void finish();
    uint64_t codedSamples() const { return encoder_.samples(); }
    const ChannelMix& channelMix() const { return mix_; }

private:
    void forward(const float* converted, size_t count);

    unsigned inputChannels_;
    const Variant& variant_;
    ChannelMix mix_;
    Resampler resampler_;
    StreamEncoder encoder_;
    PcmSink pcmTap_;
    std::vector<float> mixed_, resampled_;
    std::vector<int16_t> pcm_;
};

class DecodePipeline {
public:
    // Decodes frames of a stream of sampleCount samples and hands outputRate audio to the sink.
    DecodePipeline(const Variant& v, uint32_t codecDelay, uint64_t sampleCount, unsigned outputRate, PcmSink output);
    void push(const uint8_t* block);  // null: lost frame
    void finish();

private:
    void onDecoded(const int16_t* pcm, size_t frames);

    const Variant& variant_;
    PcmSink output_;
    std::unique_ptr<Resampler> resampler_;  // only when the output rate differs
    StreamDecoder decoder_;
    std::vector<float> floats_, resampled_;
    std::vector<int16_t> pcm_;
};

}  // namespace qarcli
