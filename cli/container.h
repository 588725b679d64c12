// The qar file: a RIFF/WAVE file with format tag 117 whose data chunk holds packed frames, each
// padded to a whole number of bytes. The layout is described in docs/file-format.md.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "catalogue.h"

namespace qarcli {

struct ContainerHeader {
    uint16_t channels = 0;
    uint32_t sampleRate = 0;
    uint32_t averageBytesPerSecond = 0;
    uint16_t blockAlign = 0;  // bytes of one packed frame, rounded up
    uint32_t variantCode = 0;
    uint32_t fourCc = 0;
    uint16_t bitsPerFrame = 0;
    uint16_t samplesPerFrame = 0;
    uint32_t codecDelay = 0;   // samples per channel by which decoded audio lags the input
    uint32_t sampleCount = 0;  // PCM samples per channel of the input (fact chunk)
};

ContainerHeader HeaderForVariant(const Variant& v);

// Frames a stream of sampleCount samples needs so that the decoder, which lags by codecDelay,
// has produced every input sample: the encoder pads the input with silence to this many frames
// and the reader expects exactly this many.
uint64_t FramesForSamples(uint64_t sampleCount, uint32_t codecDelay, uint32_t samplesPerFrame);

class ContainerWriter {
public:
    // Writes to writePath (usually a temporary name); messages name displayPath.
    ContainerWriter(const std::string& writePath, const std::string& displayPath, const ContainerHeader& header);
    ~ContainerWriter();
    ContainerWriter(const ContainerWriter&) = delete;
    ContainerWriter& operator=(const ContainerWriter&) = delete;

    void writeFrame(const uint8_t* block);  // blockAlign bytes
    // Fills in the sample count and chunk sizes and closes the file.
    void finish(uint64_t sampleCount);

private:
    void writeHeader(uint32_t sampleCount, uint32_t dataBytes);

    std::string displayPath_;
    std::FILE* file_ = nullptr;
    ContainerHeader header_;
    uint64_t dataBytes_ = 0;
};

class ContainerReader {
public:
    // Parses and checks the header against the catalogue; throws a file error that names the
    // problem for foreign, corrupt or truncated files. Only a cut inside the last frame is
    // accepted (lastFrameTruncated()).
    explicit ContainerReader(const std::string& path);
    ~ContainerReader();
    ContainerReader(const ContainerReader&) = delete;
    ContainerReader& operator=(const ContainerReader&) = delete;

    const ContainerHeader& header() const { return header_; }
    const Variant& variant() const { return *variant_; }
    uint64_t frameCount() const { return frameCount_; }
    bool lastFrameTruncated() const { return lastFrameTruncated_; }
    unsigned lastFrameBytes() const { return lastFrameBytes_; }
    uint64_t fileSize() const { return fileSize_; }

    // Reads the next of frameCount() frames into block (blockAlign bytes). Returns false for an
    // incomplete frame, which the caller must conceal.
    bool readFrame(uint8_t* block);

private:
    std::string path_;
    std::FILE* file_ = nullptr;
    ContainerHeader header_;
    const Variant* variant_ = nullptr;
    uint64_t fileSize_ = 0;
    uint64_t frameCount_ = 0;
    uint64_t completeFrames_ = 0;
    uint64_t framesRead_ = 0;
    bool lastFrameTruncated_ = false;
    unsigned lastFrameBytes_ = 0;
};

}  // namespace qarcli
