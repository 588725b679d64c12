/*
 * Reads audio from files or standard input as float frames and writes 16-bit samples to files or
 * standard output, through libsndfile except where 16-bit WAV goes to a pipe. AudioReader settles
 * format and length on opening, and read() is then called until it returns 0; damaged input throws
 * when strict, and otherwise is noted in damage_ while reading goes on. AudioWriter gathers small
 * writes in pending_ and passes them to file_ or stream_, so close() must be called to get the
 * last frames out. Helper functions map file extensions to libsndfile formats and sampling rates
 * to those a format takes.
 */
#include "audio_file.h"

#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "errors.h"
#include "output_file.h"
#include "report.h"
#include "standard_input.h"

namespace qarcli {
namespace {

// Frames AudioWriter collects before handing them to libsndfile in one write.
constexpr size_t kPendingFrames = 16384;

std::string Lower(std::string s)
{
    // The cast to unsigned char matters: std::tolower is undefined for negative values, which a
    // plain char can hold for bytes above 127.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}


// libsndfile's messages carry prefixes such as "Error : " and "System error : ".
std::string SndfileMessage(const char* text)
{
    std::string m = text ? text : "unknown error";
    // Each prefix is removed at most once, in this order. Trailing full stops and blanks go too,
    // since callers put more text after the message.
    for (const char* prefix : {"System error : ", "Error : "}) {
        if (m.rfind(prefix, 0) == 0) m = m.substr(std::strlen(prefix));
    }
    while (!m.empty() && (m.back() == '.' || m.back() == ' ')) m.pop_back();
    return m;
}

std::string FormatDescription(int format)
{
    SF_FORMAT_INFO info;
    // Only the container type is asked for, so the description does not name the sample encoding.
    // sf_command returns 0 on success here.
    info.format = format & SF_FORMAT_TYPEMASK;
    if (sf_command(nullptr, SFC_GET_FORMAT_INFO, &info, sizeof info) != 0) return "audio";
    return info.name;
}

// libsndfile quietly shortens a WAV whose data chunk runs past the end of the file and only notes
// it in its log ("data : 16000 (should be 4956)"); the tool treats such a file as truncated.
bool LogShowsTruncatedData(SNDFILE* file, std::string& detail)
{
    char log[8192];
    // The buffer is zeroed and one byte is held back, so the text is terminated however long the
    // log is.
    std::memset(log, 0, sizeof log);
    sf_command(file, SFC_GET_LOG_INFO, log, sizeof log - 1);
    std::istringstream lines(log);
    std::string line;
    while (std::getline(lines, line)) {
        unsigned long long declared = 0, actual = 0;
        // A blank in the pattern matches any run of blanks. The first line that matches decides
        // the result, whichever way it goes.
        if (std::sscanf(line.c_str(), "data : %llu (should be %llu)", &declared, &actual) == 2) {
            // Streaming writers leave 0, all-ones or sox's 0x7FFFF000 in the size field; that is
            // not truncation.
            if (declared == 0 || declared >= 0x7FFFF000ull || declared <= actual) return false;
            // With 16000 declared and 4956 present, this reports truncation; equal sizes, or more
            // data than declared, were let through above.
            detail = "truncated: the data chunk declares " + std::to_string(declared) + " bytes, the file holds " +
                     std::to_string(actual);
            return true;
        }
    }
    return false;
}

}  // namespace

std::string ExtensionOf(const std::string& path)
{
    size_t slash = path.find_last_of('/');
    size_t dot = path.find_last_of('.');
    // A dot before the last slash belongs to a directory, so "a.b/c" has no extension, while
    // "take.WAV" gives "wav".
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
    return Lower(path.substr(dot + 1));
}

bool HasPcmExtension(const std::string& path)
{
    const std::string ext = ExtensionOf(path);
    for (const char* pcm : {"wav", "wave", "w64", "rf64", "aif", "aiff"}) {
        if (ext == pcm) return true;
    }
    return false;
}

bool LooksLikeQarFile(const std::string& path)
{
    StdioFile file(std::fopen(path.c_str(), "rb"));
    // A file that cannot be opened counts as not qar, which leaves the error message to the
    // caller's own checks.
    if (!file) return false;
    std::string head(64, '\0');
    // Cuts the string to the bytes really read, so a short file is not judged with zero padding
    // behind it.
    head.resize(std::fread(&head[0], 1, head.size(), file.get()));
    return LooksLikeQar(head);
}

// Throws FileError if the input cannot be used, so a constructed reader has an open file_ and a
// filled format_. Messages use path_, which becomes "standard input" for stdio.
AudioReader::AudioReader(const std::string& path, bool strict) : path_(path), strict_(strict)
{
    SF_INFO info;
    std::memset(&info, 0, sizeof info);
    bool lengthUnknown = false;  // a stream whose header gives no real size
    if (IsStdio(path)) {
        path_ = "standard input";
        struct stat st;
        // Standard input redirected from a regular file is seekable and can go to libsndfile
        // directly; SF_FALSE leaves the descriptor open afterwards. Pipes and the like take the
        // other branch.
        if (::fstat(STDIN_FILENO, &st) == 0 && S_ISREG(st.st_mode)) {
            file_.reset(sf_open_fd(STDIN_FILENO, SFM_READ, &info, SF_FALSE));
        } else {
            std::string head;
            const int fd = StandardInputForSndfile(head);
            if (LooksLikeQar(head)) {
                ::close(fd);
                throw FileError(path_, "is already a qar stream (decode it with 'qar decode')");
            }
            file_.reset(sf_open_fd(fd, SFM_READ, &info, SF_TRUE));  // closes fd itself on failure
            lengthUnknown = HasStreamedWavSize(head);
        }
    } else {
        struct stat st;
        // These checks come before sf_open so that a missing file, a directory or a qar file gets
        // its own message instead of a general format error.
        if (::stat(path.c_str(), &st) != 0) throw FileError(path, std::strerror(errno));
        if (S_ISDIR(st.st_mode)) throw FileError(path, "is a directory");
        if (LooksLikeQarFile(path)) throw FileError(path, "is already a qar file (decode it with 'qar decode')");
        file_.reset(sf_open(path.c_str(), SFM_READ, &info));
    }
    if (!file_) {
        // There is no handle after a failed open, so the error is asked for with a null pointer.
        std::string why = SndfileMessage(sf_strerror(nullptr));
        if (why.find("Format not recognised") != std::string::npos || why.find("not recognised") != std::string::npos) {
            throw FileError(path_, "not an audio file in a format libsndfile reads");
        }
        throw FileError(path_, "cannot read audio: " + why);
    }
    std::string detail;
    if (LogShowsTruncatedData(file_.get(), detail)) {
        // Strict mode refuses the file before a sample is read; otherwise the note is kept and the
        // shortened data is used.
        if (strict_) throw FileError(path_, detail);
        damage_ = detail + "; encoding what is there";
    }
    if (info.channels <= 0 || info.samplerate <= 0) throw FileError(path_, "corrupt header: no channels or no sampling rate");
    format_.sampleRate = static_cast<unsigned>(info.samplerate);
    format_.channels = static_cast<unsigned>(info.channels);
    // A length of -1 means unknown, and read() then skips its check for missing frames. The
    // conditional covers the whole chain of || tests.
    format_.frames = lengthUnknown || info.frames == SF_COUNT_MAX || info.frames < 0 ? -1 : info.frames;
    format_.description = FormatDescription(info.format);
    std::vector<int> map(format_.channels, 0);
    // The command wants the size in bytes and one int per channel. If the file has no map,
    // format_.channelMap is left as it was.
    if (sf_command(file_.get(), SFC_GET_CHANNEL_MAP_INFO, map.data(), int(map.size() * sizeof(int))) == SF_TRUE) {
        format_.channelMap = map;
    }
}

// Returns the number of frames read and sizes out to exactly that many; 0 means the end. maxFrames
// must be above 0, because an empty request would look like the end of the input and start the
// damage checks.
size_t AudioReader::read(std::vector<float>& out, size_t maxFrames)
{
    out.resize(maxFrames * format_.channels);
    sf_count_t got = sf_readf_float(file_.get(), out.data(), static_cast<sf_count_t>(maxFrames));
    if (got < 0) got = 0;
    out.resize(static_cast<size_t>(got) * format_.channels);
    framesRead_ += got;
    // The cause of an early end is looked for only once nothing more comes, so the good frames
    // before it have been delivered. Damage already noted is not replaced.
    if (got == 0 && damage_.empty()) {
        const std::string where = "after " + std::to_string(framesRead_) + " frames (" +
                                  FormatDuration(double(framesRead_) / format_.sampleRate) + ")";
        if (sf_error(file_.get()) != SF_ERR_NO_ERROR) {
            std::string why = SndfileMessage(sf_strerror(file_.get()));
            if (strict_) throw FileError(path_, "read error: " + why);
            damage_ = "read error " + where + ": " + why + "; encoding what was read";
        } else if (format_.frames >= 0 && framesRead_ < format_.frames) {
            // Reached without a libsndfile error when the header promised more: 30000 frames read
            // of a declared 48000 throw in strict mode and are noted in damage_ otherwise.
            const std::string cut = "truncated: " + std::to_string(framesRead_) + " of " +
                                    std::to_string(format_.frames) + " frames readable";
            if (strict_) throw FileError(path_, cut);
            damage_ = "the input ends after " + std::to_string(framesRead_) + " of its " +
                      std::to_string(format_.frames) + " frames (" +
                      FormatDuration(double(framesRead_) / format_.sampleRate) + "); encoding what was read";
        }
    }
    return static_cast<size_t>(got);
}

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
    // Standard output has no extension to go by, so it gets 16-bit WAV.
    if (IsStdio(path)) return SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    std::string ext = ExtensionOf(path);
    // ExtensionOf has lowered the case, so the table needs lower-case entries only.
    for (const Entry& e : kFormats) {
        if (ext == e.extension) return e.format;
    }
    throw UsageError(path + ": cannot tell the output format from the extension '" + ext +
                     "' (use .wav, .flac, .aiff, .au, .caf, .w64, .ogg, .opus or .raw)");
}

// Samples go to writePath, while displayPath serves the error messages. After construction either
// stream_ or file_ is set, and the other methods choose their route by testing stream_.
AudioWriter::AudioWriter(const std::string& writePath, const std::string& displayPath, int format,
                         unsigned sampleRate, unsigned channels)
    : path_(displayPath), channels_(channels)
{
    SF_INFO info;
    std::memset(&info, 0, sizeof info);
    info.samplerate = static_cast<int>(sampleRate);
    info.channels = static_cast<int>(channels);
    info.format = format;
    if (!sf_format_check(&info)) {
        throw FileError(displayPath, "this format cannot hold " + std::to_string(channels) + " channel(s) at " +
                                        std::to_string(sampleRate) + " Hz");
    }
    pending_.resize(kPendingFrames * channels);
    struct stat st;
    // A pipe cannot be rewound to fill in the sizes of a WAV header at the end, so this case
    // writes its own header. Standard output redirected to a regular file still goes through
    // libsndfile.
    const bool toPipe = IsStdio(writePath) && !(::fstat(STDOUT_FILENO, &st) == 0 && S_ISREG(st.st_mode));
    if (toPipe && (format & SF_FORMAT_TYPEMASK) == SF_FORMAT_WAV && (format & SF_FORMAT_SUBMASK) == SF_FORMAT_PCM_16) {
        stream_ = stdout;
        // The canonical 44-byte header of 16-bit PCM; sizes as sox writes them to a pipe.
        const uint32_t dataBytes = 0x7FFFF000u, blockAlign = 2 * channels;
        std::vector<uint8_t> h;
        // Bytes are pushed low end first, which gives little-endian fields on any host.
        auto put16 = [&h](uint32_t v) { h.push_back(uint8_t(v)); h.push_back(uint8_t(v >> 8)); };
        auto put32 = [&put16](uint32_t v) { put16(v & 0xFFFF); put16(v >> 16); };
        auto tag = [&h](const char* t) { h.insert(h.end(), t, t + 4); };
        // The RIFF size counts what follows it: 4 bytes for WAVE, 24 for the fmt chunk and 8 for
        // the data chunk's head make 36. The data size is one that LogShowsTruncatedData accepts
        // as a stream.
        tag("RIFF"); put32(36 + dataBytes); tag("WAVE");
        // For stereo at 44100 Hz the block is 4 bytes and the byte rate 176400. The format tag 1
        // means PCM.
        tag("fmt "); put32(16); put16(1); put16(channels); put32(sampleRate); put32(sampleRate * blockAlign);
        put16(blockAlign); put16(16);
        tag("data"); put32(dataBytes);
        if (std::fwrite(h.data(), 1, h.size(), stream_) != h.size()) {
            throw FileError(displayPath, std::string("write failed: ") + std::strerror(errno));
        }
        return;
    }
    if (IsStdio(writePath)) {
        // SF_FALSE keeps standard output open when the libsndfile handle is closed.
        file_.reset(sf_open_fd(STDOUT_FILENO, SFM_WRITE, &info, SF_FALSE));
    } else {
        file_.reset(sf_open(writePath.c_str(), SFM_WRITE, &info));
    }
    if (!file_) throw FileError(displayPath, "cannot write: " + SndfileMessage(sf_strerror(nullptr)));
}

void AudioWriter::writeStreamed(const int16_t* interleaved, size_t frames)
{
    const size_t count = frames * channels_;
    std::vector<uint8_t> bytes(count * 2);
    for (size_t i = 0; i < count; ++i) {  // WAV is little-endian whatever the host
        // Going through uint16_t gives the two's complement bits: -2 becomes 0xFFFE and is stored
        // as FE FF.
        bytes[2 * i] = uint8_t(uint16_t(interleaved[i]));
        bytes[2 * i + 1] = uint8_t(uint16_t(interleaved[i]) >> 8);
    }
    if (std::fwrite(bytes.data(), 1, bytes.size(), stream_) != bytes.size()) {
        throw FileError(path_, std::string("write failed: ") + std::strerror(errno));
    }
}

void AudioWriter::write(const int16_t* interleaved, size_t frames)
{
    if (frames == 0) return;
    // Older frames must leave first to keep the order. With 10000 pending, 7000 more would make
    // 17000, above 16384, so the 10000 are written and the 7000 start a new batch.
    if (pendingFrames_ + frames > kPendingFrames) flush();
    // Blocks of the buffer's size or more skip the copy. Nothing can be pending here, as the flush
    // above has run unless the buffer was already empty.
    if (frames >= kPendingFrames && stream_) {
        writeStreamed(interleaved, frames);
        return;
    }
    if (frames >= kPendingFrames) {
        sf_count_t done = sf_writef_short(file_.get(), interleaved, static_cast<sf_count_t>(frames));
        if (done != static_cast<sf_count_t>(frames)) throw FileError(path_, "write failed: " + SndfileMessage(sf_strerror(file_.get())));
        return;
    }
    std::copy(interleaved, interleaved + frames * channels_, pending_.begin() + pendingFrames_ * channels_);
    pendingFrames_ += frames;
}

void AudioWriter::flush()
{
    if (pendingFrames_ == 0) return;
    const sf_count_t frames = static_cast<sf_count_t>(pendingFrames_);
    // Reset before writing, so a failed write that throws is not repeated by a later flush() or
    // close().
    pendingFrames_ = 0;
    if (stream_) {
        writeStreamed(pending_.data(), size_t(frames));
        return;
    }
    if (sf_writef_short(file_.get(), pending_.data(), frames) != frames)
        throw FileError(path_, "write failed: " + SndfileMessage(sf_strerror(file_.get())));
}

void AudioWriter::close()
{
    if (stream_) {
        // Must come before stream_ is cleared, because flush() uses it to pick the route.
        flush();
        std::FILE* stream = stream_;
        stream_ = nullptr;
        // Pushes out what stdio still buffers, so a late write error is reported. Standard output
        // itself stays open.
        if (std::fflush(stream) != 0) throw FileError(path_, std::string("write failed: ") + std::strerror(errno));
        return;
    }
    // Makes a second close() do nothing, after a streamed output as well.
    if (!file_) return;
    flush();
    // Ownership is given up before closing, so the handle is not closed again if the error below
    // is thrown.
    int error = sf_close(file_.release());
    if (error != 0) throw FileError(path_, "write failed while closing");
}

void WriteWav16(const std::string& path, const std::vector<int16_t>& interleaved, unsigned sampleRate, unsigned channels)
{
    AudioWriter writer(path, path, SF_FORMAT_WAV | SF_FORMAT_PCM_16, sampleRate, channels);
    // Integer division drops an incomplete last frame, and channels must not be 0.
    writer.write(interleaved.data(), interleaved.size() / channels);
    writer.close();
}

}  // namespace qarcli

namespace qarcli {

// An empty list means that no limit is known here. NearestAllowedRate relies on the rates being in
// ascending order.
std::vector<unsigned> AllowedRates(int format)
{
    if ((format & SF_FORMAT_SUBMASK) == SF_FORMAT_OPUS) return {8000, 12000, 16000, 24000, 48000};
    return {};
}

unsigned NearestAllowedRate(int format, unsigned rate)
{
    std::vector<unsigned> rates = AllowedRates(format);
    if (rates.empty()) return rate;
    // Takes the first rate not below the request, so 44100 becomes 48000 and 17000 becomes 24000.
    // Above the highest rate it falls back to that one: 96000 gives 48000.
    for (unsigned r : rates) {
        if (r >= rate) return r;
    }
    return rates.back();
}

}  // namespace qarcli
