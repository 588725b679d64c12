/*
 * Parses a RIFF/WAVE header, checks it against the variant its code selects, and then hands out
 * the coded frames one block at a time. The constructor walks the chunks, weighs the data size
 * against the sample count and settles frameCount_, sampleCount_, dataLeft_ and damage_, on which
 * readFrame then relies. A regular file is judged from its size before a frame is read, while a
 * pipe shows a cut only in readFrame. With strict_ set, a shortfall of frames is thrown instead of
 * being described in damage_, but a cut inside the last expected frame is merely flagged.
 */
#include "container.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "errors.h"
#include "output_file.h"

namespace qarcli {
namespace {

// The fields read below reach byte 34 of the fmt chunk: 18 bytes of standard fields plus these 16.
constexpr uint16_t kMinExtensionBytes = 16;
// No codec lags by more than a few frames; a larger stored delay means a corrupt header.
constexpr uint32_t kMaxDelayFrames = 16;

uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t Get32(const uint8_t* p) { return Get16(p) | (static_cast<uint32_t>(Get16(p + 2)) << 16); }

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

ContainerReader::ContainerReader(const std::string& path, bool strict) : path_(path), strict_(strict)
{
    if (IsStdio(path)) {
        path_ = "standard input";
        file_.reset(stdin);
    } else {
        struct stat st;
        if (::stat(path.c_str(), &st) != 0) throw FileError(path, std::strerror(errno));
        // On Linux fopen opens a directory for reading without complaint and only the first read
        // fails, so it is refused here with a plain reason.
        if (S_ISDIR(st.st_mode)) throw FileError(path, "is a directory");
        file_.reset(std::fopen(path.c_str(), "rb"));
        if (!file_) throw FileError(path, std::strerror(errno));
    }
    std::FILE* file = file_.get();
    struct stat st;
    // Standard input redirected from a regular file counts as seekable as well, so the choice
    // rests on the descriptor and not on the name given.
    const bool seekable = ::fstat(fileno(file), &st) == 0 && S_ISREG(st.st_mode);
    if (seekable) fileSize_ = static_cast<uint64_t>(st.st_size);
    const std::string& name = path_;

    // A pipe is read front to back once: skipping forward reads and drops the bytes between.
    uint64_t position = 0;
    // On a pipe, position counts the bytes consumed so far. For a fmt chunk of 80 bytes at offset
    // 12, 64 bytes are read from 20 to 84, and the next call, for offset 100, drops 16 bytes
    // first. An offset behind position fails, since those bytes are gone.
    auto readAt = [&](uint64_t offset, uint8_t* out, size_t n) {
        if (seekable) {
            if (std::fseek(file, static_cast<long>(offset), SEEK_SET) != 0) return false;
        } else {
            if (offset < position) return false;
            for (uint8_t scratch[4096]; position < offset;) {
                size_t step = static_cast<size_t>(std::min<uint64_t>(sizeof scratch, offset - position));
                size_t got = std::fread(scratch, 1, step, file);
                position += got;
                if (got != step) return false;
            }
        }
        size_t got = std::fread(out, 1, n, file);
        position = offset + got;
        return got == n;
    };
    // Where the file's end is unknown, every size is taken as true until the stream ends.
    auto fitsInFile = [&](uint64_t end) { return !seekable || end <= fileSize_; };

    uint8_t riff[12] = {0};
    if (seekable && fileSize_ == 0) throw FileError(name, "empty file");
    if (!fitsInFile(12) || !readAt(0, riff, 12)) {
        // Counts the bytes that exist, so that an empty input, a cut RIFF header and a foreign
        // file get different messages. An input of just the two bytes RI compares equal over those
        // two and is reported as truncated.
        size_t have = seekable ? static_cast<size_t>(std::min<uint64_t>(fileSize_, 12)) : static_cast<size_t>(position);
        if (have == 0) throw FileError(name, "empty file");
        if (std::memcmp(riff, "RIFF", have < 4 ? have : 4) == 0) {
            throw FileError(name, "truncated: the file ends inside the RIFF header");
        }
        throw FileError(name, "not a qar file (no RIFF/WAVE header)");
    }
    if (std::memcmp(riff, "RIFF", 4) != 0 || std::memcmp(riff + 8, "WAVE", 4) != 0) {
        throw FileError(name, "not a qar file (no RIFF/WAVE header)");
    }

    bool haveFmt = false;
    std::optional<uint32_t> factCount;
    std::optional<uint64_t> dataOffset;
    uint64_t declaredData = 0;
    bool streamedSizes = false;
    bool ranOut = false;
    uint64_t offset = 12;
    for (;;) {
        uint8_t chunk[8];
        if (!fitsInFile(offset + 8) || !readAt(offset, chunk, 8)) {
            ranOut = true;
            break;
        }
        uint32_t size = Get32(chunk + 4);
        uint64_t body = offset + 8;
        std::string tag(reinterpret_cast<char*>(chunk), 4);
        if (tag == "data") {
            dataOffset = body;
            declaredData = size;
            // Writers that cannot seek back leave one of these in the size field.
            streamedSizes = size == kStreamedDataBytes || size == 0xFFFFFFFFu || size == 0;
            if (!seekable) break;  // the frames follow; nothing after them can be reached
            // A data chunk that ends before the file does is stepped over if fmt or fact is still
            // wanted, as either may follow it.
            if (streamedSizes || body + size >= fileSize_) break;  // the frames run to the end of the file
        } else if (tag == "fmt " || tag == "fact") {
            if (!fitsInFile(body + size)) throw FileError(name, "truncated: the file ends inside the '" + tag + "' chunk");
            if (tag == "fmt ") {
                uint8_t fmt[64] = {0};
                // The checks go from general to particular: 16 bytes suffice to read the format
                // tag, so a plain PCM file is named as such by the next test rather than being
                // called a corrupt qar file.
                if (size < 16) throw FileError(name, "corrupt fmt chunk (" + std::to_string(size) + " bytes)");
                size_t want = size < sizeof fmt ? size : sizeof fmt;
                if (!readAt(body, fmt, want)) throw FileError(name, "truncated: the file ends inside the 'fmt ' chunk");
                uint16_t tagValue = Get16(fmt);
                if (tagValue != 117) {
                    throw FileError(name, "not a qar file (WAVE format tag " + std::to_string(tagValue) +
                                              FormatTagName(tagValue) + "; qar is 117)");
                }
                // In a chunk shorter than 34 bytes the last fields would come from the zeros that
                // fill the buffer and pass for stored values. The length field inside the chunk
                // has to cover the extension too.
                if (size < 18u + kMinExtensionBytes || Get16(fmt + 16) < kMinExtensionBytes) {
                    throw FileError(name, "corrupt fmt chunk: the qar extension is missing");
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
                if (size < 4 || !readAt(body, fact, 4)) throw FileError(name, "corrupt fact chunk");
                factCount = Get32(fact);
            }
        }
        if (dataOffset && factCount && haveFmt) break;
        // Chunks start on even offsets, so an odd size is followed by a pad byte that it does not
        // count: a body at 20 with 5 bytes puts the next header at 26.
        offset = body + size + (size & 1);
    }
    if (!haveFmt) {
        if (!seekable && dataOffset) throw FileError(name, "corrupt header: a stream needs its fmt chunk before the data");
        throw FileError(name, dataOffset || !ranOut || (seekable && offset + 8 <= fileSize_)
                                  ? "corrupt header: no fmt chunk"
                                  : "truncated: the file ends before the fmt chunk");
    }
    if (!dataOffset) throw FileError(name, "truncated: the file ends before the data chunk");
    if (!factCount) {
        throw FileError(name, seekable ? "corrupt header: no fact chunk (sample count)"
                                       : "corrupt header: a stream needs its fact chunk before the data");
    }
    header_.sampleCount = *factCount;

    variant_ = FindVariantByCode(header_.variantCode);
    if (!variant_) throw FileError(name, "corrupt header: unknown VariantCode " + VariantCodeText(header_.variantCode));
    const Variant& v = *variant_;
    if (header_.channels != v.channels) throw FileError(name, Mismatch("channel count", header_.channels, v.channels, v));
    if (header_.sampleRate != v.sampleRate) throw FileError(name, Mismatch("sampling rate", header_.sampleRate, v.sampleRate, v));
    if (header_.samplesPerFrame != v.samplesPerFrame) {
        throw FileError(name, Mismatch("samples per frame", header_.samplesPerFrame, v.samplesPerFrame, v));
    }
    if (header_.bitsPerFrame != v.bitsPerFrame) throw FileError(name, Mismatch("bits per frame", header_.bitsPerFrame, v.bitsPerFrame, v));
    if (header_.blockAlign != v.blockAlign()) throw FileError(name, Mismatch("block alignment", header_.blockAlign, v.blockAlign(), v));
    if (header_.fourCc != v.fourCc) {
        throw FileError(name, "corrupt header: four-character code " + FourCcText(header_.fourCc) +
                                  " does not match variant " + v.label());
    }
    // With 1024 samples per frame, a delay of 16384 passes and 16385 is refused.
    if (header_.codecDelay > kMaxDelayFrames * header_.samplesPerFrame) {
        throw FileError(name, "corrupt header: codec delay of " + std::to_string(header_.codecDelay) + " samples");
    }

    const uint64_t blockAlign = header_.blockAlign;
    const bool countKnown = header_.sampleCount != kUnknownSampleCount;
    // Zero stands for an unknown count here, and readFrame takes a frameCount_ of zero to mean
    // that it reads until the data end.
    const uint64_t needed = countKnown ? FramesForSamples(header_.sampleCount, header_.codecDelay, header_.samplesPerFrame) : 0;
    // Turns frames into playable samples by taking off the codec delay: 3 frames of 1024 with a
    // delay of 500 give 2572. A delay longer than the decoded audio gives 0 instead of wrapping
    // round to a huge unsigned number.
    auto samplesOfFrames = [this](uint64_t frames) {
        uint64_t decoded = frames * header_.samplesPerFrame;
        return decoded > header_.codecDelay ? decoded - header_.codecDelay : 0;
    };
    dataLeft_ = streamedSizes ? UINT64_MAX : declaredData;
    if (!seekable) {
        // Damage in a stream shows only as it is read (readFrame), except a data size that
        // is too small for the sample count.
        streamed_ = streamedSizes || !countKnown;
        frameCount_ = needed;
        sampleCount_ = countKnown ? header_.sampleCount : kUnknownSampleCount;
        // Only a stream with a real data size was cut where frames were meant to follow;
        // one with the streamed size ends where its writer stopped.
        concealToEnd_ = !streamedSizes;
        const uint64_t declaredFrames = (declaredData + blockAlign - 1) / blockAlign;
        if (countKnown && !streamedSizes && declaredFrames < needed) {
            const std::string holds = "the data chunk holds " + std::to_string(declaredFrames) + " of the " +
                                      std::to_string(needed) + " frames that " + std::to_string(header_.sampleCount) +
                                      " samples need";
            if (strict_) throw FileError(name, "corrupt: " + holds);
            frameCount_ = declaredFrames;
            sampleCount_ = samplesOfFrames(declaredFrames);
            damage_ = "corrupt: " + holds + "; decoding the " + std::to_string(sampleCount_) + " samples they hold";
        }
        return;
    }

    uint64_t available = fileSize_ > *dataOffset ? fileSize_ - *dataOffset : 0;
    if (!streamedSizes && declaredData < available) available = declaredData;
    dataLeft_ = available;
    streamed_ = streamedSizes;
    // With 1000 bytes available in blocks of 300, 3 frames are complete and 100 bytes are left
    // over, so present is 4.
    completeFrames_ = available / blockAlign;
    unsigned partial = static_cast<unsigned>(available % blockAlign);
    const uint64_t present = completeFrames_ + (partial ? 1 : 0);
    if (!countKnown) {
        // A streamed file says nothing of its length: its frames end where the file does.
        frameCount_ = present;
        sampleCount_ = samplesOfFrames(present);
        lastFrameTruncated_ = partial > 0;
        lastFrameBytes_ = partial;
    } else if (completeFrames_ >= needed) {
        frameCount_ = needed;
        sampleCount_ = header_.sampleCount;
    } else if (completeFrames_ + 1 == needed && partial > 0) {
        // Only part of the last frame is gone: the full length is kept, and the flag records the
        // cut without any damage_ text or strict error.
        frameCount_ = needed;
        sampleCount_ = header_.sampleCount;
        lastFrameTruncated_ = true;
        lastFrameBytes_ = partial;
    } else {
        // A real data size larger than the file says it was cut; the streamed size says nothing.
        const bool cut = !streamedSizes && declaredData > available;
        const std::string holds = "the data chunk holds " + std::to_string(completeFrames_) + " of the " +
                                  std::to_string(needed) + " frames that " + std::to_string(header_.sampleCount) +
                                  " samples need";
        if (strict_) throw FileError(name, std::string(cut ? "truncated" : "corrupt") + ": " + holds);
        if (cut) {
            // The file was cut short: keep the stated length and let the decoder conceal the
            // frames that are gone, so the audio stays aligned with the original.
            const uint64_t declaredFrames = (declaredData + blockAlign - 1) / blockAlign;
            // If 10 frames are needed, the data size covers 8 and the file holds 3 whole ones and
            // part of a fourth, present is 4 and frameCount_ becomes 8. The message then counts 8
            // - 3 = 5 as missing, the partial one included.
            frameCount_ = std::max(present, std::min(needed, declaredFrames));
            sampleCount_ = std::min<uint64_t>(header_.sampleCount, samplesOfFrames(frameCount_));
            damage_ = "truncated: " + holds + "; the missing " + std::to_string(frameCount_ - completeFrames_) +
                      " are concealed";
        } else {
            // The data chunk is whole (or streamed, so of no stated size) and the sample count
            // overstates it: decode what is there.
            frameCount_ = present;
            sampleCount_ = samplesOfFrames(present);
            damage_ = std::string(streamedSizes ? "truncated" : "corrupt") + ": " + holds + "; decoding the " +
                      std::to_string(sampleCount_) + " samples they hold";
        }
    }
    if (std::fseek(file, static_cast<long>(*dataOffset), SEEK_SET) != 0) throw FileError(name, "cannot seek to the frames");
}

FrameRead ContainerReader::readFrame(uint8_t* block)
{
    if (ended_ || (frameCount_ > 0 && framesRead_ >= frameCount_)) {
        ended_ = true;
        return FrameRead::kEnd;
    }
    const size_t blockAlign = header_.blockAlign;
    // The tail of a cut frame, or the whole of an absent one, is left as zeros rather than as
    // bytes from the previous call.
    std::memset(block, 0, blockAlign);
    // Keeps the read inside the data chunk, so that a following chunk is not taken for a frame.
    size_t want = static_cast<size_t>(std::min<uint64_t>(blockAlign, dataLeft_));
    // Once a read has come up short, nothing more is read: later bytes, as from a terminal, would
    // no longer line up with the frame borders.
    size_t got = want > 0 && !atEnd_ ? std::fread(block, 1, want, file_.get()) : 0;
    dataLeft_ -= got;
    if (got < blockAlign) {
        // fread returns a short count for an error and for the end alike; only ferror tells them
        // apart.
        if (std::ferror(file_.get())) throw FileError(path_, std::string("read error: ") + std::strerror(errno));
        atEnd_ = true;
    }
    if (got == blockAlign) {
        ++framesRead_;
        return FrameRead::kComplete;
    }
    if (frameCount_ == 0) {
        // A stream of unknown length ends here; a cut-off last frame is concealed.
        if (got == 0) {
            ended_ = true;
            return FrameRead::kEnd;
        }
        ++framesRead_;
        lastFrameTruncated_ = true;
        lastFrameBytes_ = static_cast<unsigned>(got);
        return FrameRead::kMissing;
    }
    ++framesRead_;
    if (got > 0 && framesRead_ == frameCount_ && missing_ == 0) {
        lastFrameTruncated_ = true;
        lastFrameBytes_ = static_cast<unsigned>(got);
        return FrameRead::kMissing;
    }
    if (!concealToEnd_) {
        // A stream of streamed sizes ends where its writer stopped: decode no further.
        const std::string holds = "the stream ends after " + std::to_string(framesRead_ - 1) + " of the " +
                                  std::to_string(frameCount_) + " frames that " + std::to_string(header_.sampleCount) +
                                  " samples need";
        if (strict_) throw FileError(path_, "truncated: " + holds);
        damage_ = "truncated: " + holds + "; decoding those";
        ended_ = true;
        // No part of this frame came, so its count is taken back: with 10 expected and 4 received,
        // framesRead_ goes to 5 and returns to 4.
        if (got == 0) {
            --framesRead_;
            return FrameRead::kEnd;
        }
        lastFrameTruncated_ = true;
        lastFrameBytes_ = static_cast<unsigned>(got);
        return FrameRead::kMissing;
    }
    // Runs at the first gap only, as both conditions fail afterwards. With 10 frames expected and
    // 4 received, framesRead_ is 5 and 10 - 5 + 1 = 6 are reported as missing.
    if (missing_ == 0 && damage_.empty()) {
        // Only a stream gets here: a regular file's damage is known from its size.
        const std::string holds = "the stream ends after " + std::to_string(framesRead_ - 1) + " of the " +
                                  std::to_string(frameCount_) + " frames that " + std::to_string(header_.sampleCount) +
                                  " samples need";
        if (strict_) throw FileError(path_, "truncated: " + holds);
        damage_ = "truncated: " + holds + "; the missing " + std::to_string(frameCount_ - framesRead_ + 1) +
                  " are concealed";
    }
    // Later calls end here as well, reading nothing because of atEnd_, until framesRead_ reaches
    // frameCount_.
    ++missing_;
    return FrameRead::kMissing;
}

}  // namespace qarcli
