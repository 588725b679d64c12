/*
 * Carries audio between the caller's rate and channels and the codec's 16-bit form, in both
 * directions. Encoding mixes, resamples, rounds and then codes; decoding receives samples through
 * a callback and resamples them only if the rates differ. The member vectors are scratch space,
 * cleared before each use. finish() must follow the last push(), or the audio still inside the
 * resampler is lost.
 */
#include "pipeline.h"

#include "pcm.h"

namespace qarcli {

EncodePipeline::EncodePipeline(unsigned inputRate, unsigned inputChannels, const Variant& v, BlockSink blocks,
                               PcmSink pcmTap, const std::vector<int>& channelMap)
    : inputChannels_(inputChannels), variant_(v), mix_(PlanChannelMix(inputChannels, v.channels, channelMap)),
      resampler_(inputRate, v.sampleRate, v.channels),
      encoder_(v, std::move(blocks)), pcmTap_(std::move(pcmTap))
{
}

void EncodePipeline::forward(const float* converted, size_t count)
{
    pcm_.clear();
    AppendPcm16(converted, count, pcm_);
    size_t frames = pcm_.size() / variant_.channels;
    // The resampler may hold back all of a short push; the tap and the encoder are then not
    // called.
    if (frames == 0) return;
    if (pcmTap_) pcmTap_(pcm_.data(), frames);
    encoder_.push(pcm_.data(), frames);
}

void EncodePipeline::push(const float* interleaved, size_t frames)
{
    if (inputChannels_ == variant_.channels && resampler_.passesThrough()) {
        // Already in the variant's form: mixing and resampling would only copy.
        forward(interleaved, frames * inputChannels_);
        return;
    }
    mixed_.clear();
    MixChannels(mix_, interleaved, frames, mixed_);
    resampled_.clear();
    resampler_.process(mixed_.data(), frames, resampled_);
    forward(resampled_.data(), resampled_.size());
}

void EncodePipeline::finish()
{
    resampled_.clear();
    resampler_.finish(resampled_);
    forward(resampled_.data(), resampled_.size());
    // Comes after the resampler's tail has been forwarded, since those samples still have to be
    // coded.
    encoder_.finish();
}

// The decoder's callback captures this, so the object must stay at one address. The variant is
// kept by reference and must outlive it.
DecodePipeline::DecodePipeline(const Variant& v, uint32_t codecDelay, uint64_t sampleCount, unsigned outputRate,
                               PcmSink output)
    : variant_(v), output_(std::move(output)),
      decoder_(v, codecDelay, sampleCount, [this](const int16_t* pcm, size_t frames) { onDecoded(pcm, frames); })
{
    if (outputRate != v.sampleRate) resampler_ = std::make_unique<Resampler>(v.sampleRate, outputRate, v.channels);
}

void DecodePipeline::onDecoded(const int16_t* pcm, size_t frames)
{
    if (!resampler_) {
        output_(pcm, frames);
        return;
    }
    floats_.clear();
    for (size_t i = 0; i < frames * variant_.channels; ++i) floats_.push_back(Pcm16ToFloat(pcm[i]));
    resampled_.clear();
    resampler_->process(floats_.data(), frames, resampled_);
    pcm_.clear();
    AppendPcm16(resampled_.data(), resampled_.size(), pcm_);
    if (!pcm_.empty()) output_(pcm_.data(), pcm_.size() / variant_.channels);
}

void DecodePipeline::push(const uint8_t* block) { decoder_.push(block); }

void DecodePipeline::finish()
{
    // Without a resampler, onDecoded has already passed every decoded sample straight to the sink.
    if (!resampler_) return;
    resampled_.clear();
    resampler_->finish(resampled_);
    pcm_.clear();
    AppendPcm16(resampled_.data(), resampled_.size(), pcm_);
    if (!pcm_.empty()) output_(pcm_.data(), pcm_.size() / variant_.channels);
}

}  // namespace qarcli
