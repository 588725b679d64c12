/*
 * Writes the RIFF header, appends coded frames, and then settles the sizes that are known only at
 * the end. The constructor writes a provisional header, writeFrame adds blocks and counts their
 * bytes in dataBytes_, and finish, called once after the last frame, rewrites the header where
 * seekable_ allows it. On a pipe the first header stands for good, so it carries the markers for
 * unknown length.
 */
#include "container.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "errors.h"
#include "little_endian.h"
#include "output_file.h"

namespace qarcli {
namespace {

constexpr uint16_t kExtensionBytes = 16;                 // VariantCode, fourCC, bits, samples, delay
constexpr uint32_t kFmtBytes = 18 + kExtensionBytes;     // WAVEFORMATEX with cbSize, then the extension
// This comes to 12 + 8 + 34 + 8 + 4 + 8 = 74, the offset of the first frame.
constexpr uint32_t kHeaderBytes = 12 + 8 + kFmtBytes + 8 + 4 + 8;  // RIFF, fmt, fact, data headers


}  // namespace

ContainerWriter::ContainerWriter(const std::string& writePath, const std::string& displayPath,
                                 const ContainerHeader& header)
    : displayPath_(displayPath), header_(header)
{
    if (IsStdio(writePath)) {
        file_.reset(stdout);
    } else {
        file_.reset(std::fopen(writePath.c_str(), "wb"));
        if (!file_) throw FileError(displayPath, std::string("cannot write: ") + std::strerror(errno));
    }
    // Standard output redirected to a file can be sought back to like any file; a pipe cannot.
    struct stat st;
    // The position must be 0 as well: writeHeader seeks to the start of the file and would
    // overwrite whatever stood there before this output.
    seekable_ = ::fstat(fileno(file_.get()), &st) == 0 && S_ISREG(st.st_mode) &&
                std::ftell(file_.get()) == 0;
    if (seekable_) {
        writeHeader(0, 0);
    } else {
        writeHeader(kUnknownSampleCount, kStreamedDataBytes);
    }
}

void ContainerWriter::writeHeader(uint32_t sampleCount, uint32_t dataBytes)
{
    uint32_t pad = dataBytes & 1;  // RIFF chunks are word aligned
    std::vector<uint8_t> b;
    PutTag(b, "RIFF");
    // The pad byte counts here but not in the data size: 101 data bytes give 66 + 101 + 1 = 168
    // here and 101 there.
    Put32(b, kHeaderBytes - 8 + dataBytes + pad);
    PutTag(b, "WAVE");
    PutTag(b, "fmt ");
    Put32(b, kFmtBytes);
    Put16(b, 117);
    Put16(b, header_.channels);
    Put32(b, header_.sampleRate);
    Put32(b, header_.averageBytesPerSecond);
    Put16(b, header_.blockAlign);
    Put16(b, 0);  // bits per sample: frames are not PCM
    Put16(b, kExtensionBytes);
    Put32(b, header_.variantCode);
    Put32(b, header_.fourCc);
    Put16(b, header_.bitsPerFrame);
    Put16(b, header_.samplesPerFrame);
    Put32(b, header_.codecDelay);
    PutTag(b, "fact");
    Put32(b, 4);
    Put32(b, sampleCount);
    PutTag(b, "data");
    Put32(b, dataBytes);
    if ((seekable_ && std::fseek(file_.get(), 0, SEEK_SET) != 0) ||
        std::fwrite(b.data(), 1, b.size(), file_.get()) != b.size()) {
        throw FileError(displayPath_, std::string("write failed: ") + std::strerror(errno));
    }
}

void ContainerWriter::writeFrame(const uint8_t* block)
{
    // A streamed file has no size to overflow; one written in place must fit the 32-bit sizes.
    if (seekable_ && dataBytes_ + header_.blockAlign > 0xFFFFFFFFull - kHeaderBytes - 1) {
        // Room is kept for the 74 header bytes and one pad byte, so the data may reach 4294967220
        // bytes and the RIFF size cannot wrap.
        throw FileError(displayPath_, "too long for a RIFF file (4 GiB)");
    }
    if (std::fwrite(block, 1, header_.blockAlign, file_.get()) != header_.blockAlign) {
        throw FileError(displayPath_, std::string("write failed: ") + std::strerror(errno));
    }
    dataBytes_ += header_.blockAlign;
}

void ContainerWriter::finish(uint64_t sampleCount)
{
    if (seekable_ && sampleCount > 0xFFFFFFFFull) throw FileError(displayPath_, "too many samples for the fact chunk");
    // The pad has to go out before writeHeader, which moves the file position back to the start.
    if (seekable_ && (dataBytes_ & 1)) {
        if (std::fputc(0, file_.get()) == EOF) throw FileError(displayPath_, std::string("write failed: ") + std::strerror(errno));
    }
    if (seekable_) writeHeader(static_cast<uint32_t>(sampleCount), static_cast<uint32_t>(dataBytes_));
    // Released first so that StdioCloser does not close the file a second time. The result
    // matters, since buffered bytes may fail only now.
    std::FILE* file = file_.release();
    int closeError = file == stdout ? std::fflush(file) : std::fclose(file);
    if (closeError != 0) throw FileError(displayPath_, std::string("write failed: ") + std::strerror(errno));
}

}  // namespace qarcli
