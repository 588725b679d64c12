/*
 * Converts an interleaved signal to another rate with a single libsoxr call, keeping the channel
 * count; a signal already at that rate comes back as an unchanged copy.
 */
#include "resample.h"

#include <soxr.h>

#include <cmath>
#include <stdexcept>
#include <string>

namespace qar::quality {

AudioSignal Resample(const AudioSignal& signal, int sampleRate)
{
    if (signal.sampleRate == sampleRate) return signal;
    AudioSignal out;
    out.sampleRate = sampleRate;
    out.channels = signal.channels;
    const size_t inFrames = signal.frames();
    // Rounded to the nearest frame: 1000 frames going from 44100 to 48000 Hz make 1088.4, so room
    // for 1088.
    const size_t outFrames = static_cast<size_t>(
        std::llround(static_cast<double>(inFrames) * sampleRate / static_cast<double>(signal.sampleRate)));
    out.samples.resize(outFrames * static_cast<size_t>(signal.channels));
    if (inFrames == 0 || outFrames == 0) return out;
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
    size_t produced = 0;
    // One-shot conversion flushes the filter and removes its delay, so the output stays aligned.
    const soxr_error_t error = soxr_oneshot(signal.sampleRate, sampleRate, static_cast<unsigned>(signal.channels),
                                            signal.samples.data(), inFrames, nullptr, out.samples.data(), outFrames,
                                            &produced, &io, &quality, nullptr);
    if (error) throw std::runtime_error(std::string("resampling failed: ") + error);
    // soxr counts frames per channel and may deliver fewer than there is room for; cutting here
    // keeps unused zeros from passing as signal.
    out.samples.resize(produced * static_cast<size_t>(signal.channels));
    return out;
}

}  // namespace qar::quality
