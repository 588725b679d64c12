/*
 * Opens a qar file, walks its RIFF chunks and proves the header against the catalogue before any
 * frame is handed out. The constructor does all of this and works out how many frames the sample
 * count calls for and how many are really stored. It leaves the file positioned at the first
 * frame, from where readFrame reads sequentially without seeking. Since the checks throw, a reader
 * that exists has a known variant and a settled frame count.
 */
#include "container.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "errors.h"

namespace qarcli {
namespace {

// The fixed format fields and the extension size take 18 bytes; with these 16 the chunk reaches
// 34, where the last field read below ends.
constexpr uint16_t kMinExtensionBytes = 16;
// No codec lags by more than a few frames; a larger stored delay means a corrupt header.
constexpr uint32_t kMaxDelayFrames = 16;

// Assembles little-endian values byte by byte, independent of the host's byte order and alignment:
// bytes 0x75 0x00 give 117.
uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
// The upper half is widened before the shift, so a set top bit does not land in the sign of an
// int.
uint32_t Get32(const uint8_t* p) { return Get16(p) | (static_cast<uint32_t>(Get16(p + 2)) << 16); }

// Used for the error message alone; an unlisted tag adds nothing to its number.
std::string FormatTagName(uint16_t tag)
{
    switch (tag) {
        case 1: return ", PCM";
        case 3: return ", IEEE float";
        case 6: return ", A-law";
        case 7: return ", mu-law";
        case 0xFFFE: return ", extensible";
        default: return "";
    }
}

std::string Mismatch(const char* field, uint64_t file, uint64_t expected, const Variant& v)
{
    return "corrupt header: " + std::string(field) + " " + std::to_string(file) + " does not match variant " +
           v.label() + " (" + std::to_string(expected) + ")";
}

}  // namespace

ContainerReader::ContainerReader(const std::string& path) : path_(path)
{
    struct stat st;
    // stat supplies the size that the bounds checks below rely on, and catches directories, which
    // fopen may open for reading without complaint.
    if (::stat(path.c_str(), &st) != 0) throw FileError(path, std::strerror(errno));
    if (S_ISDIR(st.st_mode)) throw FileError(path, "is a directory");
    file_ = std::fopen(path.c_str(), "rb");
    if (!file_) throw FileError(path, std::strerror(errno));
    fileSize_ = static_cast<uint64_t>(st.st_size);

    // Succeeds only when all n bytes were read. It moves the file position, which is why the
    // constructor seeks once more at its end.
    auto readAt = [this](uint64_t offset, uint8_t* out, size_t n) {
        return std::fseek(file_, static_cast<long>(offset), SEEK_SET) == 0 && std::fread(out, 1, n, file_) == n;
    };

    uint8_t riff[12] = {0};
    if (fileSize_ == 0) throw FileError(path, "empty file");
    if (fileSize_ < 12 || !readAt(0, riff, 12)) {
        if (std::memcmp(riff, "RIFF", fileSize_ < 4 ? fileSize_ : 4) == 0) {
            throw FileError(path, "truncated: the file ends inside the RIFF header");
        }
        throw FileError(path, "not a qar file (no RIFF/WAVE header)");
    }
    if (std::memcmp(riff, "RIFF", 4) != 0 || std::memcmp(riff + 8, "WAVE", 4) != 0) {
        throw FileError(path, "not a qar file (no RIFF/WAVE header)");
    }

    bool haveFmt = false;
    // Optional, because 0 is a valid sample count and must differ from a missing fact chunk.
    std::optional<uint32_t> sampleCount;
    std::optional<uint64_t> dataOffset;
    uint64_t declaredData = 0;
    uint64_t offset = 12;
    // Accepts the chunks in any order and skips unknown ones. The walk ends once fmt, fact and
    // data are found, when the data reaches the end of the file, or when no further chunk header
    // can be read.
    for (;;) {
        uint8_t chunk[8];
        if (offset + 8 > fileSize_ || !readAt(offset, chunk, 8)) break;
        uint32_t size = Get32(chunk + 4);
        uint64_t body = offset + 8;
        std::string tag(reinterpret_cast<char*>(chunk), 4);
        // Only the position and declared size are noted. A data chunk running past the end of the
        // file is no error yet, because a cut last frame is acceptable; the frame count decides
        // later.
        if (tag == "data") {
            dataOffset = body;
            declaredData = size;
            if (body + size >= fileSize_) break;  // the frames run to the end of the file
        } else if (tag == "fmt " || tag == "fact") {
            // Unlike data, these chunks must be complete.
            if (body + size > fileSize_) throw FileError(path, "truncated: the file ends inside the '" + tag + "' chunk");
            if (tag == "fmt ") {
                uint8_t fmt[64] = {0};
                if (size < 16) throw FileError(path, "corrupt fmt chunk (" + std::to_string(size) + " bytes)");
                // Reads at most 64 bytes; a longer chunk is accepted and its tail ignored.
                size_t want = size < sizeof fmt ? size : sizeof fmt;
                if (!readAt(body, fmt, want)) throw FileError(path, "read error in the fmt chunk");
                uint16_t tagValue = Get16(fmt);
                if (tagValue != 117) {
                    throw FileError(path, "not a qar file (WAVE format tag " + std::to_string(tagValue) +
                                              FormatTagName(tagValue) + "; qar is 117)");
                }
                // Both the chunk size and the extension's own length field must leave room for the
                // fields read below.
                if (size < 18u + kMinExtensionBytes || Get16(fmt + 16) < kMinExtensionBytes) {
                    throw FileError(path, "corrupt fmt chunk: the qar extension is missing");
                }
                header_.channels = Get16(fmt + 2);
                header_.sampleRate = Get32(fmt + 4);
                header_.averageBytesPerSecond = Get32(fmt + 8);
                header_.blockAlign = Get16(fmt + 12);
                header_.variantCode = Get32(fmt + 18);
                header_.fourCc = Get32(fmt + 22);
                header_.bitsPerFrame = Get16(fmt + 26);
                header_.samplesPerFrame = Get16(fmt + 28);
                header_.codecDelay = Get32(fmt + 30);
                haveFmt = true;
            } else {
                uint8_t fact[4];
                if (size < 4 || !readAt(body, fact, 4)) throw FileError(path, "corrupt fact chunk");
                sampleCount = Get32(fact);
            }
        }
        if (dataOffset && sampleCount && haveFmt) break;
        // RIFF pads odd chunks to an even length: a body at 20 with 5 bytes puts the next chunk at
        // 26. The sum is 64-bit, so a huge size cannot wrap it backwards.
        offset = body + size + (size & 1);
    }
    if (!haveFmt) {
        // If data was found or another chunk header would still fit, the file did not simply end
        // early, so the missing fmt chunk counts as corruption.
        throw FileError(path, dataOffset || offset + 8 <= fileSize_ ? "corrupt header: no fmt chunk"
                                                                   : "truncated: the file ends before the fmt chunk");
    }
    if (!dataOffset) throw FileError(path, "truncated: the file ends before the data chunk");
    if (!sampleCount) throw FileError(path, "corrupt header: no fact chunk (sample count)");
    header_.sampleCount = *sampleCount;

    // The VariantCode alone picks the catalogue entry; the stored fields compared below must then
    // agree with it.
    variant_ = FindVariantByCode(header_.variantCode);
    if (!variant_) throw FileError(path, "corrupt header: unknown VariantCode " + VariantCodeText(header_.variantCode));
    const Variant& v = *variant_;
    if (header_.channels != v.channels) throw FileError(path, Mismatch("channel count", header_.channels, v.channels, v));
    if (header_.sampleRate != v.sampleRate) throw FileError(path, Mismatch("sampling rate", header_.sampleRate, v.sampleRate, v));
    if (header_.samplesPerFrame != v.samplesPerFrame) {
        throw FileError(path, Mismatch("samples per frame", header_.samplesPerFrame, v.samplesPerFrame, v));
    }
    if (header_.bitsPerFrame != v.bitsPerFrame) throw FileError(path, Mismatch("bits per frame", header_.bitsPerFrame, v.bitsPerFrame, v));
    if (header_.blockAlign != v.blockAlign()) throw FileError(path, Mismatch("block alignment", header_.blockAlign, v.blockAlign(), v));
    if (header_.fourCc != v.fourCc) {
        throw FileError(path, "corrupt header: four-character code " + FourCcText(header_.fourCc) +
                                  " does not match variant " + v.label());
    }
    // The delay is held to a limit, not to the catalogue's value: at 1024 samples per frame, 16384
    // passes and 16385 is rejected. It feeds the frame count below.
    if (header_.codecDelay > kMaxDelayFrames * header_.samplesPerFrame) {
        throw FileError(path, "corrupt header: codec delay of " + std::to_string(header_.codecDelay) + " samples");
    }

    // Counts the bytes really present, limited to the declared size so that chunks after the data
    // are not taken for frames.
    uint64_t available = fileSize_ > *dataOffset ? fileSize_ - *dataOffset : 0;
    if (declaredData < available) available = declaredData;
    frameCount_ = FramesForSamples(header_.sampleCount, header_.codecDelay, header_.samplesPerFrame);
    completeFrames_ = available / header_.blockAlign;
    unsigned partial = static_cast<unsigned>(available % header_.blockAlign);
    // Suppose 7 frames of 13 bytes are needed. 85 bytes hold 6 frames and 7 bytes of the last,
    // which is accepted as truncated; 78 bytes hold 6 frames and nothing of the seventh, which is
    // an error. Surplus frames are tolerated and never read.
    if (completeFrames_ + 1 == frameCount_ && partial > 0) {
        lastFrameTruncated_ = true;
        lastFrameBytes_ = partial;
    } else if (completeFrames_ < frameCount_) {
        // More declared than present means the file was cut; otherwise the header itself promises
        // too little data.
        bool cut = declaredData > available;
        throw FileError(path, std::string(cut ? "truncated" : "corrupt") + ": the data chunk holds " +
                                  std::to_string(completeFrames_) + " of the " + std::to_string(frameCount_) +
                                  " frames that " + std::to_string(header_.sampleCount) + " samples need");
    }
    if (std::fseek(file_, static_cast<long>(*dataOffset), SEEK_SET) != 0) throw FileError(path, "cannot seek to the frames");
}

ContainerReader::~ContainerReader()
{
    if (file_) std::fclose(file_);
}

bool ContainerReader::readFrame(uint8_t* block)
{
    if (framesRead_ >= frameCount_) throw FileError(path_, "read past the last frame");
    // Past the complete frames, only the truncated last one can remain.
    size_t want = framesRead_ < completeFrames_ ? header_.blockAlign : lastFrameBytes_;
    // Leaves zeros in the part of a truncated frame that the file lacks.
    std::memset(block, 0, header_.blockAlign);
    size_t got = std::fread(block, 1, want, file_);
    // The constructor has already checked these bytes against the file size, so a short read here
    // is a real failure and not the known truncation.
    if (got != want) throw FileError(path_, std::string("read error: ") + (std::ferror(file_) ? std::strerror(errno) : "unexpected end of file"));
    ++framesRead_;
    return want == header_.blockAlign;
}

}  // namespace qarcli
