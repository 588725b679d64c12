/*
 * Converts interleaved sample buffers to one vector per channel, and averages interleaved channels
 * down to one.
 */
#include "channels.h"

namespace qar::quality {

Planar Deinterleave(const std::vector<float>& interleaved, int channels)
{
    const size_t count = static_cast<size_t>(channels);
    // Integer division drops an incomplete last frame: 7 samples in 2 channels give 3 frames. The
    // channel count must be positive, since it is the divisor.
    const size_t frames = interleaved.size() / count;
    Planar planar(count, std::vector<float>(frames));
    for (size_t i = 0; i < frames; ++i)
        for (size_t c = 0; c < count; ++c) planar[c][i] = interleaved[i * count + c];
    return planar;
}

AudioSignal MixToMono(const AudioSignal& signal)
{
    AudioSignal mono;
    mono.sampleRate = signal.sampleRate;
    mono.channels = 1;
    const size_t count = static_cast<size_t>(signal.channels);
    const size_t frames = signal.frames();
    mono.samples.resize(frames);
    for (size_t i = 0; i < frames; ++i) {
        // Summing in double and rounding to float once keeps the mean accurate.
        double sum = 0.0;
        for (size_t c = 0; c < count; ++c) sum += signal.samples[i * count + c];
        mono.samples[i] = static_cast<float>(sum / static_cast<double>(count));
    }
    return mono;
}

}  // namespace qar::quality
