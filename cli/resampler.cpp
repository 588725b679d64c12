/*
 * Converts interleaved float audio between sample rates in pieces, appending to the caller's
 * vector. process() feeds input through drain(), and a single finish() after the last piece
 * flushes the filter and corrects the total length. The counters framesIn_ and framesOut_ span all
 * calls and make that correction possible. With equal rates no soxr object exists and samples are
 * copied.
 */
#include "resampler.h"

#include <soxr.h>

#include <algorithm>
#include <cmath>

#include "errors.h"

namespace qarcli {

Resampler::Resampler(double inputRate, double outputRate, unsigned channels)
    : inputRate_(inputRate), outputRate_(outputRate), channels_(channels)
{
    if (inputRate == outputRate) return;
    soxr_error_t error = nullptr;
    soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
    soxr_ = soxr_create(inputRate, outputRate, channels, &error, &io, &quality, nullptr);
    if (!soxr_ || error) throw CliError(kExitInputOutput, std::string("cannot set up resampling: ") + (error ? error : "?"));
}

Resampler::~Resampler()
{
    if (soxr_) soxr_delete(soxr_);
}

uint64_t Resampler::OutputLength(uint64_t inputFrames, double inputRate, double outputRate)
{
    // For example, 1000 frames from 44100 to 48000 Hz give 1088.4, so 1088.
    return static_cast<uint64_t>(std::llround(static_cast<double>(inputFrames) * outputRate / inputRate));
}

void Resampler::drain(const float* in, size_t frames, std::vector<float>& out)
{
    // With in == nullptr soxr flushes; it may need several calls to empty its filter.
    size_t chunk = static_cast<size_t>(std::ceil((frames ? frames : 4096) * outputRate_ / inputRate_)) + 64;
    for (;;) {
        size_t oldSize = out.size();
        // Grow by a full chunk so soxr writes behind the existing samples, then cut back to what
        // it produced.
        out.resize(oldSize + chunk * channels_);
        size_t used = 0, produced = 0;
        soxr_error_t error = soxr_process(soxr_, in, frames, &used, out.data() + oldSize, chunk, &produced);
        out.resize(oldSize + produced * channels_);
        if (error) throw CliError(kExitInputOutput, std::string("resampling failed: ") + error);
        framesOut_ += produced;
        if (in) {
            in += used * channels_;
            frames -= used;
            // A completely filled chunk may mean more output is waiting, so soxr is called again
            // even when the input is used up.
            if (frames == 0 && produced < chunk) return;
        } else if (produced == 0) {
            return;
        }
    }
}

void Resampler::process(const float* in, size_t frames, std::vector<float>& out)
{
    framesIn_ += frames;
    if (!soxr_) {
        out.insert(out.end(), in, in + frames * channels_);
        framesOut_ += frames;
        return;
    }
    // Empty input must not reach drain(), where a null pointer means end of stream.
    if (frames) drain(in, frames, out);
}

void Resampler::finish(std::vector<float>& out)
{
    if (!soxr_) return;
    drain(nullptr, 0, out);
    uint64_t wanted = OutputLength(framesIn_, inputRate_, outputRate_);
    if (framesOut_ > wanted) {
        // Only frames still in out can be removed, hence the cap at its size.
        uint64_t extra = std::min<uint64_t>(framesOut_ - wanted, out.size() / channels_);
        out.resize(out.size() - extra * channels_);
        framesOut_ -= extra;
    }
    if (framesOut_ < wanted) {
        // A shortfall is filled with silence.
        out.resize(out.size() + (wanted - framesOut_) * channels_, 0.0f);
        framesOut_ = wanted;
    }
}

}  // namespace qarcli
