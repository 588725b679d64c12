/*
 * Reads a whole file through libsndfile into interleaved float samples. A failure to open it, to
 * find channels or to read throws AudioFileError, and the handle is closed on these paths too.
 */
#include "audio_file.h"

#include <sndfile.h>

#include <memory>

namespace qar::quality {
namespace {

struct SndfileCloser {
    void operator()(SNDFILE* file) const { sf_close(file); }
};

}  // namespace

AudioSignal ReadAudioFile(const std::string& path)
{
    SF_INFO info{};
    std::unique_ptr<SNDFILE, SndfileCloser> file(sf_open(path.c_str(), SFM_READ, &info));
    // No handle exists here, and for a null one libsndfile reports why the last open failed.
    if (!file) throw AudioFileError("cannot read " + path + ": " + sf_strerror(nullptr));
    if (info.channels <= 0 || info.samplerate <= 0)
        throw AudioFileError("cannot read " + path + ": no audio channels");
    AudioSignal signal;
    signal.sampleRate = info.samplerate;
    signal.channels = info.channels;
    signal.samples.resize(static_cast<size_t>(info.frames) * static_cast<size_t>(info.channels));
    // Integer formats are read scaled to +-1 without clipping, floats as stored.
    sf_command(file.get(), SFC_SET_NORM_FLOAT, nullptr, SF_TRUE);
    const sf_count_t read = sf_readf_float(file.get(), signal.samples.data(), info.frames);
    if (read < 0) throw AudioFileError("cannot read " + path + ": " + sf_strerror(file.get()));
    // The buffer was sized by the header's frame count; this cuts it to the frames really read.
    signal.samples.resize(static_cast<size_t>(read) * static_cast<size_t>(info.channels));
    return signal;
}

}  // namespace qar::quality
