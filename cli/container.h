// The qar file: a RIFF/WAVE file with format tag 117 whose data chunk holds packed frames, each
// padded to a whole number of bytes. The layout is described in docs/file-format.md.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "catalogue.h"
#include "file_handles.h"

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

// A container written where it cannot be sought back to (a pipe) carries these sizes, as sox
// writes them: the RIFF and data sizes say "to the end of the stream" and the fact chunk says
// the sample count is unknown.
constexpr uint32_t kStreamedDataBytes = 0x7FFFF000;
constexpr uint32_t kUnknownSampleCount = 0xFFFFFFFF;

class ContainerWriter {
public:
    // Writes to writePath (usually a temporary name; "-" is standard output); messages name
    // displayPath. On an output that cannot seek, the header keeps the streamed sizes.
    ContainerWriter(const std::string& writePath, const std::string& displayPath, const ContainerHeader& header);
    ContainerWriter(const ContainerWriter&) = delete;
    ContainerWriter& operator=(const ContainerWriter&) = delete;

    void writeFrame(const uint8_t* block);  // blockAlign bytes
    // Fills in the sample count and chunk sizes (where the output can seek) and closes the file.
    void finish(uint64_t sampleCount);
    bool streamed() const { return !seekable_; }

private:
    void writeHeader(uint32_t sampleCount, uint32_t dataBytes);

    std::string displayPath_;
    StdioFile file_;
    bool seekable_ = true;
    ContainerHeader header_;
    uint64_t dataBytes_ = 0;
};

// How a frame of the data chunk came out.
enum class FrameRead {
    kComplete,  // a whole frame
    kMissing,   // cut short or absent: the decoder conceals it
    kEnd,       // no more frames to decode
};

class ContainerReader {
public:
    // Parses and checks the header against the catalogue; throws a file error that names the
    // problem for foreign or corrupt headers. path "-" reads standard input. A data chunk with
    // fewer frames than the sample count needs is accepted (damage() describes it) unless
    // strict is set; strict accepts only a cut inside the last frame.
    ContainerReader(const std::string& path, bool strict = false);
    ContainerReader(const ContainerReader&) = delete;
    ContainerReader& operator=(const ContainerReader&) = delete;

    const ContainerHeader& header() const { return header_; }
    const Variant& variant() const { return *variant_; }
    // Samples per channel that decoding yields: the header's count, or fewer when the data
    // chunk is complete but holds fewer frames than the count needs. kUnknownSampleCount for a
    // streamed file, whose length shows only at its end.
    uint64_t sampleCount() const { return sampleCount_; }
    // Frames to decode (present and concealed); 0 when not known before the end (streamed).
    uint64_t frameCount() const { return frameCount_; }
    // Whole frames in the file, when it is a regular file.
    uint64_t completeFrames() const { return completeFrames_; }
    bool lastFrameTruncated() const { return lastFrameTruncated_; }
    unsigned lastFrameBytes() const { return lastFrameBytes_; }
    uint64_t fileSize() const { return fileSize_; }
    bool streamed() const { return streamed_; }
    // Empty for an intact file; otherwise what is wrong and what decoding does about it. For a
    // stream, known only once readFrame has returned kEnd.
    const std::string& damage() const { return damage_; }
    // Frames concealed because they were cut off (counted as they are read).
    uint64_t missingFrames() const { return missing_; }

    // The next frame into block (blockAlign bytes; zero-filled past a cut).
    FrameRead readFrame(uint8_t* block);

private:
    std::string path_;
    StdioFile file_;
    ContainerHeader header_;
    const Variant* variant_ = nullptr;
    bool strict_ = false;
    bool streamed_ = false;
    bool ended_ = false;
    uint64_t fileSize_ = 0;
    uint64_t sampleCount_ = 0;
    uint64_t frameCount_ = 0;
    uint64_t completeFrames_ = 0;
    uint64_t framesRead_ = 0;
    uint64_t dataLeft_ = 0;  // bytes of the data chunk not yet read
    bool atEnd_ = false;
    bool concealToEnd_ = true;  // frames missing at the end are concealed, not left out
    uint64_t missing_ = 0;
    bool lastFrameTruncated_ = false;
    unsigned lastFrameBytes_ = 0;
    std::string damage_;
};

}  // namespace qarcli
