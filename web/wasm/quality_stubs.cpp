// The quality measure's file reading and resampling use libsndfile and libsoxr, which the page
// does without: it hands the measure signals that are already at one rate (the variant's).
#include <stdexcept>

#include "tools/quality/audio_file.h"
#include "tools/quality/resample.h"
#include "tools/quality/signal_source.h"

namespace qar::quality {

AudioSignal ReadAudioFile(const std::string& path)
{
    throw AudioFileError("cannot read " + path + ": the page passes signals, not files");
}

AudioSignal Resample(const AudioSignal& signal, int sampleRate)
{
    if (signal.sampleRate == sampleRate) return signal;
    throw std::invalid_argument("the page compares signals at one sampling rate only");
}

std::unique_ptr<SignalSource> OpenAudioFileSource(const std::string& path)
{
    throw AudioFileError("cannot read " + path + ": the page passes signals, not files");
}

std::unique_ptr<SignalSource> ResampledSource(std::unique_ptr<SignalSource> inner, int sampleRate)
{
    if (inner->sampleRate() == sampleRate) return inner;
    throw std::invalid_argument("the page compares signals at one sampling rate only");
}

}  // namespace qar::quality
