// Reading and writing ordinary audio files through libsndfile.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "file_handles.h"

namespace qarcli {

struct AudioFormat {
    unsigned sampleRate = 0;
    unsigned channels = 0;
    int64_t frames = 0;  // per channel; -1 when the file does not say
    std::string description;
    // libsndfile's SF_CHANNEL_MAP_* position of each channel; empty when the file has no map.
    std::vector<int> channelMap;
};

class AudioReader {
public:
    // Throws a file error for missing, unreadable or foreign-format files; "-" reads standard
    // input (standard_input.h: WAV and AU stream from a pipe, other formats are copied first). A file that holds less than its header says is read as far as it goes, with
    // damage() saying so, unless strict is set: then it is a file error.
    AudioReader(const std::string& path, bool strict = false);
    AudioReader(const AudioReader&) = delete;
    AudioReader& operator=(const AudioReader&) = delete;

    const AudioFormat& format() const { return format_; }
    // Reads up to maxFrames interleaved float frames into out (replacing its contents);
    // returns 0 at the end.
    size_t read(std::vector<float>& out, size_t maxFrames);
    // Empty while the file reads as its header promises; otherwise what was lost and where.
    const std::string& damage() const { return damage_; }

private:
    std::string path_;
    SndFile file_;
    AudioFormat format_;
    bool strict_;
    int64_t framesRead_ = 0;
    std::string damage_;
};

// The lower-case extension of a file name, without the dot; empty when it has none.
std::string ExtensionOf(const std::string& path);
// Whether the name ends like a PCM audio file (.wav, .aiff, ...), which a qar file is not.
bool HasPcmExtension(const std::string& path);

// Whether the file at path starts like a qar file (RIFF/WAVE with format tag 117).
bool LooksLikeQarFile(const std::string& path);

class AudioWriter {
public:
    // Writes libsndfile format `format` to writePath (which may be a temporary name; "-" is
    // standard output); messages name displayPath, the file the user asked for. On a pipe,
    // WAV is written with the streamed sizes sox writes (RIFF and data 0x7FFFF000).
    AudioWriter(const std::string& writePath, const std::string& displayPath, int format, unsigned sampleRate,
                unsigned channels);
    AudioWriter(const AudioWriter&) = delete;
    AudioWriter& operator=(const AudioWriter&) = delete;

    void write(const int16_t* interleaved, size_t frames);
    void close();

private:
    void flush();

    void writeStreamed(const int16_t* interleaved, size_t frames);

    std::string path_;
    SndFile file_;
    // A pipe: libsndfile cannot write WAV there, so the header and samples are written directly.
    std::FILE* stream_ = nullptr;
    unsigned channels_;
    // Decoded frames are small; collecting them saves a system call per frame.
    std::vector<int16_t> pending_;
    size_t pendingFrames_ = 0;
};

// The libsndfile format for an output name, 16-bit PCM where the format has it; a usage error
// for an extension it cannot write. Standard output ("-") gets WAV.
int OutputFormatForPath(const std::string& path);

// The sampling rates a format can hold, empty when it takes any; and the rate to write a
// signal of `rate` in it: the rate itself when allowed, else the lowest allowed above it
// (the highest when none is above).
std::vector<unsigned> AllowedRates(int format);
unsigned NearestAllowedRate(int format, unsigned rate);

// Writes a whole 16-bit WAV file in one go (demo output, test fixtures).
void WriteWav16(const std::string& path, const std::vector<int16_t>& interleaved, unsigned sampleRate, unsigned channels);

}  // namespace qarcli
