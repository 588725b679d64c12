// Signals read front to back in pieces, so that a measure over whole files needs memory for a
// window, not for the files. A source can start again from its beginning (rewind): the
// measure makes one pass per channel, which keeps its sums in the order of an in-memory pass.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "audio_file.h"

namespace qar::quality {

class SignalSource {
public:
    virtual ~SignalSource() = default;
    virtual int sampleRate() const = 0;
    virtual int channels() const = 0;
    // Frames per channel; read() delivers exactly this many between rewinds.
    virtual size_t frames() const = 0;
    virtual void rewind() = 0;
    // Up to `count` interleaved frames into `out`; the number read, 0 at the end.
    virtual size_t read(float* out, size_t count) = 0;
};

// An interleaved signal in memory (not copied: it must outlive the source).
class MemorySource : public SignalSource {
public:
    MemorySource(const std::vector<float>& interleaved, int sampleRate, int channels);
    int sampleRate() const override { return sampleRate_; }
    int channels() const override { return channels_; }
    size_t frames() const override { return frames_; }
    void rewind() override { at_ = 0; }
    size_t read(float* out, size_t count) override;

private:
    const std::vector<float>& samples_;
    int sampleRate_, channels_;
    size_t frames_, at_ = 0;
};

// Any file libsndfile reads, integers scaled to +-1 without clipping, floats as stored.
// Throws AudioFileError.
std::unique_ptr<SignalSource> OpenAudioFileSource(const std::string& path);

// `inner` converted to `sampleRate` (libsoxr, high quality, its delay removed): the same
// samples as Resample() of the whole signal, for llround(frames * rate ratio) frames.
std::unique_ptr<SignalSource> ResampledSource(std::unique_ptr<SignalSource> inner, int sampleRate);

// The mean of the channels, as MixToMono.
std::unique_ptr<SignalSource> MonoSource(std::unique_ptr<SignalSource> inner);

}  // namespace qar::quality
