/*
 * Collects PCM of arbitrary length into whole codec frames, and turns decoded frames back into the
 * wanted span of samples. Counts are per channel, so buffer offsets are multiplied by the channel
 * count. Both classes keep a reference to the Variant, which must outlive them.
 */
#include "frame_stream.h"

#include <algorithm>
#include <cstring>

#include "container.h"

namespace qarcli {

StreamEncoder::StreamEncoder(const Variant& v, BlockSink sink)
    : variant_(v), session_(v), sink_(std::move(sink)), frame_(size_t(v.samplesPerFrame) * v.channels, 0),
      block_(v.blockAlign(), 0)
{
}

void StreamEncoder::codeFrame()
{
    session_.encode(frame_.data(), block_.data());
    // The sink gets a buffer that the next frame overwrites, so it must use or copy the bytes
    // before returning.
    sink_(block_.data());
    ++blocks_;
    filled_ = 0;
}

void StreamEncoder::push(const int16_t* interleaved, size_t frames)
{
    const unsigned channels = variant_.channels;
    samples_ += frames;
    while (frames > 0) {
        // With 1000 samples per frame, a push of 2500 codes two frames and leaves 500 waiting in
        // frame_.
        size_t take = std::min<size_t>(frames, variant_.samplesPerFrame - filled_);
        std::memcpy(frame_.data() + filled_ * channels, interleaved, take * channels * sizeof(int16_t));
        filled_ += take;
        interleaved += take * channels;
        frames -= take;
        if (filled_ == variant_.samplesPerFrame) codeFrame();
    }
}

void StreamEncoder::finish()
{
    const uint64_t total = FramesForSamples(samples_, variant_.codecDelay(), variant_.samplesPerFrame);
    while (blocks_ < total) {
        // Clears old samples behind the filled part. codeFrame resets filled_, so further rounds
        // code pure silence.
        std::fill(frame_.begin() + filled_ * variant_.channels, frame_.end(), 0);
        codeFrame();
    }
}

StreamDecoder::StreamDecoder(const Variant& v, uint32_t codecDelay, uint64_t sampleCount, PcmSink sink)
    : variant_(v), session_(v), sink_(std::move(sink)), toSkip_(codecDelay), remaining_(sampleCount),
      frame_(size_t(v.samplesPerFrame) * v.channels, 0)
{
}

void StreamDecoder::push(const uint8_t* block)
{
    session_.decode(block, frame_.data());
    // With a delay of 1500 and frames of 1000, the first block yields nothing and the second
    // yields its last 500 samples. Decoding runs even when nothing is emitted.
    size_t offset = static_cast<size_t>(std::min<uint64_t>(toSkip_, variant_.samplesPerFrame));
    toSkip_ -= offset;
    size_t count = static_cast<size_t>(std::min<uint64_t>(variant_.samplesPerFrame - offset, remaining_));
    if (count == 0) return;
    sink_(frame_.data() + offset * variant_.channels, count);
    remaining_ -= count;
    emitted_ += count;
}

}  // namespace qarcli
