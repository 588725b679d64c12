/*
 * Provides two sources that deliver interleaved frames in pieces: one copies from a vector in
 * memory, the other averages the channels of a source it owns and leaves position and rewinding to
 * that source.
 */
#include "signal_source.h"

#include <algorithm>

namespace qar::quality {
namespace {

class Mono : public SignalSource {
public:
    explicit Mono(std::unique_ptr<SignalSource> inner) : inner_(std::move(inner)) {}
    int sampleRate() const override { return inner_->sampleRate(); }
    int channels() const override { return 1; }
    size_t frames() const override { return inner_->frames(); }
    void rewind() override { inner_->rewind(); }
    size_t read(float* out, size_t count) override
    {
        const size_t channels = static_cast<size_t>(inner_->channels());
        // The inner source writes count frames of all its channels, so the buffer needs count *
        // channels floats; a stereo read of 512 frames takes 1024.
        buffer_.resize(count * channels);
        const size_t got = inner_->read(buffer_.data(), count);
        for (size_t i = 0; i < got; ++i) {
            double sum = 0.0;
            for (size_t c = 0; c < channels; ++c) sum += buffer_[i * channels + c];
            out[i] = static_cast<float>(sum / static_cast<double>(channels));
        }
        return got;
    }

private:
    std::unique_ptr<SignalSource> inner_;
    std::vector<float> buffer_;
};

}  // namespace

MemorySource::MemorySource(const std::vector<float>& interleaved, int sampleRate, int channels)
    : samples_(interleaved), sampleRate_(sampleRate), channels_(channels),
      frames_(channels > 0 ? interleaved.size() / static_cast<size_t>(channels) : 0)
{
}

size_t MemorySource::read(float* out, size_t count)
{
    // at_ never passes frames_, because each read is clamped here, so the subtraction cannot wrap
    // and a read at the end returns 0.
    count = std::min(count, frames_ - at_);
    const size_t channels = static_cast<size_t>(channels_);
    std::copy(samples_.begin() + at_ * channels, samples_.begin() + (at_ + count) * channels, out);
    at_ += count;
    return count;
}

std::unique_ptr<SignalSource> MonoSource(std::unique_ptr<SignalSource> inner)
{
    return std::make_unique<Mono>(std::move(inner));
}

}  // namespace qar::quality
