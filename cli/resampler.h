// Streaming sample-rate conversion (libsoxr, high quality) with an exact output length.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

struct soxr;

namespace qarcli {

class Resampler {
public:
    // Equal rates make a pass-through.
    Resampler(double inputRate, double outputRate, unsigned channels);
    ~Resampler();
    Resampler(const Resampler&) = delete;
    Resampler& operator=(const Resampler&) = delete;

    // Appends the converted part of interleaved input frames to out.
    void process(const float* in, size_t frames, std::vector<float>& out);
    // Drains the filter; afterwards exactly round(inputFrames * outputRate / inputRate) frames
    // have been produced, so a file's duration survives conversion to the sample.
    void finish(std::vector<float>& out);

    // True when the rates are equal: process() would only copy.
    bool passesThrough() const { return soxr_ == nullptr; }

    static uint64_t OutputLength(uint64_t inputFrames, double inputRate, double outputRate);

private:
    void drain(const float* in, size_t frames, std::vector<float>& out);

    soxr* soxr_ = nullptr;
    double inputRate_, outputRate_;
    unsigned channels_;
    uint64_t framesIn_ = 0;
    uint64_t framesOut_ = 0;
};

}  // namespace qarcli
