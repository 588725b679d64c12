/*
 * Opens, reads and writes audio files through libsndfile and turns its failures into errors that
 * name a path. AudioReader rejects bad files in its constructor, then hands out interleaved float
 * blocks until read returns 0. AudioWriter gathers 16-bit frames in a buffer and needs an explicit
 * close, because that is where the last frames are written and late errors surface.
 * OutputFormatForPath picks the format code for an AudioWriter, and WriteWav16 runs construction,
 * write and close in one call.
 */
#include "audio_file.h"

#include <sndfile.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "errors.h"

namespace qarcli {
namespace {

// Frames AudioWriter collects before handing them to libsndfile in one write.
constexpr size_t kPendingFrames = 16384;

std::string Lower(std::string s)
{
    // tolower is undefined for negative values other than EOF, and plain char may be signed, so
    // bytes above 0x7F must pass through unsigned char.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Takes the text after the last dot, but only if that dot lies in the final path component:
// "mix.v2/Take.WAV" gives "wav", while "mix.v2/take" gives an empty string.
std::string Extension(const std::string& path)
{
    size_t slash = path.find_last_of('/');
    size_t dot = path.find_last_of('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
    return Lower(path.substr(dot + 1));
}

// libsndfile's messages carry prefixes such as "Error : " and "System error : ".
std::string SndfileMessage(const char* text)
{
    std::string m = text ? text : "unknown error";
    for (const char* prefix : {"System error : ", "Error : "}) {
        if (m.rfind(prefix, 0) == 0) m = m.substr(std::strlen(prefix));
    }
    while (!m.empty() && (m.back() == '.' || m.back() == ' ')) m.pop_back();
    return m;
}

// Looks up only the container type, since the mask drops the sample encoding bits. The query is
// about the library and not an open file, hence the null handle.
std::string FormatDescription(int format)
{
    SF_FORMAT_INFO info;
    info.format = format & SF_FORMAT_TYPEMASK;
    if (sf_command(nullptr, SFC_GET_FORMAT_INFO, &info, sizeof info) != 0) return "audio";
    return info.name;
}

// libsndfile quietly shortens a WAV whose data chunk runs past the end of the file and only notes
// it in its log ("data : 16000 (should be 4956)"); the tool treats such a file as truncated.
bool LogShowsTruncatedData(SNDFILE* file, std::string& detail)
{
    char log[8192];
    std::memset(log, 0, sizeof log);
    // One byte less than the buffer is offered, so the zeroed last byte ends the text however long
    // the log is.
    sf_command(file, SFC_GET_LOG_INFO, log, sizeof log - 1);
    std::istringstream lines(log);
    std::string line;
    while (std::getline(lines, line)) {
        unsigned long long declared = 0, actual = 0;
        // Both numbers must be present for a match. With 16000 declared and 4956 present, none of
        // the exemptions below applies and the file is reported as truncated.
        if (std::sscanf(line.c_str(), "data : %llu (should be %llu)", &declared, &actual) == 2) {
            // Streaming writers leave 0 or all-ones in the size field; that is not truncation.
            if (declared == 0 || declared >= 0x7FFFFFFFull || declared <= actual) return false;
            detail = "truncated: the data chunk declares " + std::to_string(declared) + " bytes, the file holds " +
                     std::to_string(actual);
            return true;
        }
    }
    return false;
}

}  // namespace

// The stat call comes first so that a missing path or a directory gets a plain message before
// libsndfile is involved.
AudioReader::AudioReader(const std::string& path) : path_(path)
{
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) throw FileError(path, std::strerror(errno));
    if (S_ISDIR(st.st_mode)) throw FileError(path, "is a directory");
    SF_INFO info;
    std::memset(&info, 0, sizeof info);
    file_ = sf_open(path.c_str(), SFM_READ, &info);
    if (!file_) {
        std::string why = SndfileMessage(sf_strerror(nullptr));
        if (why.find("Format not recognised") != std::string::npos || why.find("not recognised") != std::string::npos) {
            throw FileError(path, "not an audio file in a format libsndfile reads");
        }
        throw FileError(path, "cannot read audio: " + why);
    }
    std::string detail;
    // The destructor does not run when a constructor throws, so from here on the open handle has
    // to be closed by hand before each throw.
    if (LogShowsTruncatedData(file_, detail)) {
        sf_close(file_);
        file_ = nullptr;
        throw FileError(path, detail);
    }
    if (info.channels <= 0 || info.samplerate <= 0) {
        sf_close(file_);
        file_ = nullptr;
        throw FileError(path, "corrupt header: no channels or no sampling rate");
    }
    format_.sampleRate = static_cast<unsigned>(info.samplerate);
    format_.channels = static_cast<unsigned>(info.channels);
    // SF_COUNT_MAX stands for an unknown length; storing -1 also switches off the length check in
    // read.
    format_.frames = info.frames == SF_COUNT_MAX ? -1 : info.frames;
    format_.description = FormatDescription(info.format);
}

AudioReader::~AudioReader()
{
    if (file_) sf_close(file_);
}

// The buffer is sized for the full request and then cut to what arrived, so out.size() is always
// the returned count times the channels. maxFrames must be above zero, because a count of zero is
// taken as the end of the file.
size_t AudioReader::read(std::vector<float>& out, size_t maxFrames)
{
    out.resize(maxFrames * format_.channels);
    sf_count_t got = sf_readf_float(file_, out.data(), static_cast<sf_count_t>(maxFrames));
    if (got < 0) got = 0;
    out.resize(static_cast<size_t>(got) * format_.channels);
    framesRead_ += got;
    if (got == 0) {
        if (sf_error(file_) != SF_ERR_NO_ERROR) throw FileError(path_, "read error: " + SndfileMessage(sf_strerror(file_)));
        // A clean end is accepted only once the promised frames have been delivered: with 1000 in
        // the header and 900 read, the final call throws instead of returning 0.
        if (format_.frames >= 0 && framesRead_ < format_.frames) {
            throw FileError(path_, "truncated: " + std::to_string(framesRead_) + " of " +
                                       std::to_string(format_.frames) + " frames readable");
        }
    }
    return static_cast<size_t>(got);
}

// The comparison is exact on the lower-case extension, so "OUT.FLAC" matches "flac", and a name
// without an extension ends in the usage error.
int OutputFormatForPath(const std::string& path)
{
    struct Entry {
        const char* extension;
        int format;
    };
    static const Entry kFormats[] = {
        {"wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16},   {"wave", SF_FORMAT_WAV | SF_FORMAT_PCM_16},
        {"w64", SF_FORMAT_W64 | SF_FORMAT_PCM_16},   {"rf64", SF_FORMAT_RF64 | SF_FORMAT_PCM_16},
        {"aif", SF_FORMAT_AIFF | SF_FORMAT_PCM_16},  {"aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_16},
        {"au", SF_FORMAT_AU | SF_FORMAT_PCM_16},     {"snd", SF_FORMAT_AU | SF_FORMAT_PCM_16},
        {"caf", SF_FORMAT_CAF | SF_FORMAT_PCM_16},   {"flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16},
        {"ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS},   {"oga", SF_FORMAT_OGG | SF_FORMAT_VORBIS},
        {"opus", SF_FORMAT_OGG | SF_FORMAT_OPUS},    {"raw", SF_FORMAT_RAW | SF_FORMAT_PCM_16},
        {"pcm", SF_FORMAT_RAW | SF_FORMAT_PCM_16},
    };
    std::string ext = Extension(path);
    for (const Entry& e : kFormats) {
        if (ext == e.extension) return e.format;
    }
    throw UsageError(path + ": cannot tell the output format from the extension '" + ext +
                     "' (use .wav, .flac, .aiff, .au, .caf, .w64, .ogg, .opus or .raw)");
}

AudioWriter::AudioWriter(const std::string& writePath, const std::string& displayPath, int format,
                         unsigned sampleRate, unsigned channels)
    : path_(displayPath), channels_(channels)
{
    SF_INFO info;
    std::memset(&info, 0, sizeof info);
    info.samplerate = static_cast<int>(sampleRate);
    info.channels = static_cast<int>(channels);
    info.format = format;
    // Checked before sf_open, so an impossible mix of format, rate and channels is reported
    // without creating a file.
    if (!sf_format_check(&info)) {
        throw FileError(displayPath, "this format cannot hold " + std::to_string(channels) + " channel(s) at " +
                                        std::to_string(sampleRate) + " Hz");
    }
    file_ = sf_open(writePath.c_str(), SFM_WRITE, &info);
    if (!file_) throw FileError(displayPath, "cannot write: " + SndfileMessage(sf_strerror(nullptr)));
    pending_.resize(kPendingFrames * channels);
}

// Only releases the handle. Frames still pending are dropped, so a caller that wants a complete
// file must call close.
AudioWriter::~AudioWriter()
{
    if (file_) sf_close(file_);
}

void AudioWriter::write(const int16_t* interleaved, size_t frames)
{
    if (frames == 0) return;
    // Flushing first keeps the frames in order and makes room. With 16000 pending and 1152
    // arriving, 17152 exceeds 16384, so the 16000 are written and the 1152 start a new batch. A
    // block of 16384 or more then goes straight to the file, with nothing older left in the
    // buffer.
    if (pendingFrames_ + frames > kPendingFrames) flush();
    if (frames >= kPendingFrames) {
        sf_count_t done = sf_writef_short(file_, interleaved, static_cast<sf_count_t>(frames));
        if (done != static_cast<sf_count_t>(frames)) throw FileError(path_, "write failed: " + SndfileMessage(sf_strerror(file_)));
        return;
    }
    std::copy(interleaved, interleaved + frames * channels_, pending_.begin() + pendingFrames_ * channels_);
    pendingFrames_ += frames;
}

void AudioWriter::flush()
{
    if (pendingFrames_ == 0) return;
    const sf_count_t frames = static_cast<sf_count_t>(pendingFrames_);
    // Cleared before the write, so a batch that failed is not written again by a later flush or
    // close.
    pendingFrames_ = 0;
    if (sf_writef_short(file_, pending_.data(), frames) != frames)
        throw FileError(path_, "write failed: " + SndfileMessage(sf_strerror(file_)));
}

// A second call does nothing. The handle is cleared before the error is thrown, which keeps the
// destructor from closing it twice.
void AudioWriter::close()
{
    if (!file_) return;
    flush();
    int error = sf_close(file_);
    file_ = nullptr;
    if (error != 0) throw FileError(path_, "write failed while closing");
}

void WriteWav16(const std::string& path, const std::vector<int16_t>& interleaved, unsigned sampleRate, unsigned channels)
{
    AudioWriter writer(path, path, SF_FORMAT_WAV | SF_FORMAT_PCM_16, sampleRate, channels);
    // The division turns samples into frames, so channels must not be zero and an incomplete last
    // frame is left out.
    writer.write(interleaved.data(), interleaved.size() / channels);
    writer.close();
}

}  // namespace qarcli
