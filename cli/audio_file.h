// Reading and writing ordinary audio files through libsndfile.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

typedef struct sf_private_tag SNDFILE;

namespace qarcli {

struct AudioFormat {
    unsigned sampleRate = 0;
    unsigned channels = 0;
    int64_t frames = 0;  // per channel; -1 when the file does not say
    std::string description;
};

class AudioReader {
public:
    // Throws a file error for missing, unreadable, foreign-format or truncated files.
    explicit AudioReader(const std::string& path);
    ~AudioReader();
    AudioReader(const AudioReader&) = delete;
    AudioReader& operator=(const AudioReader&) = delete;

    const AudioFormat& format() const { return format_; }
    // Reads up to maxFrames interleaved float frames into out (replacing its contents);
    // returns 0 at the end. A file that ends before its header says is a file error.
    size_t read(std::vector<float>& out, size_t maxFrames);

private:
    std::string path_;
    SNDFILE* file_ = nullptr;
    AudioFormat format_;
    int64_t framesRead_ = 0;
};

class AudioWriter {
public:
    // Writes libsndfile format `format` to writePath (which may be a temporary name); messages
    // name displayPath, the file the user asked for.
    AudioWriter(const std::string& writePath, const std::string& displayPath, int format, unsigned sampleRate,
                unsigned channels);
    ~AudioWriter();
    AudioWriter(const AudioWriter&) = delete;
    AudioWriter& operator=(const AudioWriter&) = delete;

    void write(const int16_t* interleaved, size_t frames);
    void close();

private:
    void flush();

    std::string path_;
    SNDFILE* file_ = nullptr;
    unsigned channels_;
    // Decoded frames are small; collecting them saves a system call per frame.
    std::vector<int16_t> pending_;
    size_t pendingFrames_ = 0;
};

// The libsndfile format for an output name, 16-bit PCM where the format has it; a usage error
// for an extension it cannot write.
int OutputFormatForPath(const std::string& path);

// Writes a whole 16-bit WAV file in one go (demo output, test fixtures).
void WriteWav16(const std::string& path, const std::vector<int16_t>& interleaved, unsigned sampleRate, unsigned channels);

}  // namespace qarcli
