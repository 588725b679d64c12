/*
 * Opens, drives and closes the library's encoder and decoder, one frame per call. Both sessions
 * open through one helper that checks the variant and turns a failure into a CodecError. For each
 * frame they fill or clear their own ring, describe it in a fresh StreamBuffer, call the library
 * and check the size of the result. The encoder profile is shared by the whole process and read at
 * construction, so it must be set first.
 */
#include "codec_session.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "errors.h"
#include "qar/qar.h"

namespace qarcli {
namespace {

uint32_t sessionProfile = QAR_PROFILE_TUNED;

std::string Failure(const char* what, const Variant& v, ResultCode code)
{
    return std::string(what) + " " + v.label() + " failed (library result " + std::to_string(code) + ")";
}

StreamBuffer OneFrameRing(std::vector<uint8_t>& ring)
{
    // Every frame starts at the ring's first byte, so a frame never wraps and the block the
    // file stores is exactly the ring's first blockAlign bytes.
    StreamBuffer s;
    // Zeroing puts the write cursor at bit 0, which the length check in encode() counts from.
    std::memset(&s, 0, sizeof s);
    s.packed = ring.data();
    s.packedSize = static_cast<uint16_t>(ring.size());
    return s;
}

using OpenCall = ResultCode(QAR_CALL*)(uint16_t, CodecHandle**);

CodecHandle* Open(const Variant& v, OpenCall open, const char* what)
{
    RequireConsistent(v);
    CodecHandle* handle = nullptr;
    ResultCode r = open(v.formatIndex(), &handle);
    if (r != QAR_OK || !handle) throw CodecError(Failure(what, v, r));
    return handle;
}

}  // namespace

void SetSessionEncoderProfile(uint32_t profile) { sessionProfile = profile; }

EncoderSession::EncoderSession(const Variant& v)
    : variant_(v), handle_(Open(v, CodecOpenEncoder, "opening the encoder for")), ring_(v.blockAlign(), 0)
{
    ResultCode r = CodecSetEncoderProfile(handle_, sessionProfile);
    if (r != QAR_OK) {
        // A constructor that throws gets no destructor call, so the handle has to be closed here.
        CodecCloseEncoder(&handle_);
        throw CodecError(Failure("choosing the encoder profile of", v, r));
    }
}

EncoderSession::~EncoderSession()
{
    if (handle_) CodecCloseEncoder(&handle_);
}

void EncoderSession::encode(const int16_t* pcm, uint8_t* block)
{
    // Removes the previous frame, so the padding bits stay zero.
    std::fill(ring_.begin(), ring_.end(), 0);
    StreamBuffer s = OneFrameRing(ring_);
    s.pcm = const_cast<int16_t*>(pcm);  // the encoder only reads the input
    ResultCode r = CodecEncodeFrame(handle_, &s);
    if (r != QAR_OK) throw CodecError(Failure("encoding a frame with", variant_, r));
    // A frame of any other length would shift every later frame of the file.
    unsigned written = s.writeCursor.byteIndex * 8u + s.writeCursor.bitOffset;
    // The modulo allows for a cursor that wraps: in a 47-byte ring, 372 bits leave it at 372, but
    // 376 bits fill the ring and leave it at 0.
    if (written != variant_.bitsPerFrame % (8u * ring_.size())) {
        throw CodecError("the encoder for " + variant_.label() + " wrote a frame of the wrong length (cursor at bit " +
                         std::to_string(written) + ", expected " + std::to_string(variant_.bitsPerFrame) + ")");
    }
    std::memcpy(block, ring_.data(), ring_.size());
}

DecoderSession::DecoderSession(const Variant& v)
    : variant_(v), handle_(Open(v, CodecOpenDecoder, "opening the decoder for")), ring_(v.blockAlign(), 0)
{
}

DecoderSession::~DecoderSession()
{
    if (handle_) CodecCloseDecoder(&handle_);
}

void DecoderSession::decode(const uint8_t* block, int16_t* pcm)
{
    if (block) {
        std::memcpy(ring_.data(), block, ring_.size());
    } else {
        std::fill(ring_.begin(), ring_.end(), 0);
        ring_[0] = kLostFrameType;  // only these four bits are read
    }
    StreamBuffer s = OneFrameRing(ring_);
    s.pcm = pcm;
    ResultCode r = CodecDecodeFrame(handle_, &s);
    if (r != QAR_OK) throw CodecError(Failure("decoding a frame with", variant_, r));
    // The count is per channel, so it is not multiplied by the channels.
    if (s.sampleCount != variant_.samplesPerFrame) {
        throw CodecError("the decoder for " + variant_.label() + " produced " + std::to_string(s.sampleCount) +
                         " samples instead of " + std::to_string(variant_.samplesPerFrame));
    }
}

}  // namespace qarcli
