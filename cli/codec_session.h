// Owning wrappers of an open encoder or decoder instance of the library.
#pragma once

#include <cstdint>
#include <vector>

#include "catalogue.h"

struct CodecHandle;

namespace qarcli {

// The encoder profile (QAR_PROFILE_*) of every encoder opened afterwards. The tool codes
// with the tuned profile unless told otherwise (qar encode --profile, --best).
void SetSessionEncoderProfile(uint32_t profile);

class EncoderSession {
public:
    explicit EncoderSession(const Variant& v);  // throws a codec error when the open fails
    ~EncoderSession();
    EncoderSession(const EncoderSession&) = delete;
    EncoderSession& operator=(const EncoderSession&) = delete;

    // Codes one frame of samplesPerFrame x channels interleaved samples into blockAlign bytes;
    // the bits after bitsPerFrame are zero.
    void encode(const int16_t* pcm, uint8_t* block);

private:
    const Variant& variant_;
    CodecHandle* handle_ = nullptr;
    std::vector<uint8_t> ring_;
};

class DecoderSession {
public:
    explicit DecoderSession(const Variant& v);
    ~DecoderSession();
    DecoderSession(const DecoderSession&) = delete;
    DecoderSession& operator=(const DecoderSession&) = delete;

    // Decodes one block of blockAlign bytes into samplesPerFrame x channels samples; a null block
    // is a lost frame, which the library conceals.
    void decode(const uint8_t* block, int16_t* pcm);

private:
    const Variant& variant_;
    CodecHandle* handle_ = nullptr;
    std::vector<uint8_t> ring_;
};

// The first four bits of a frame hold its type; 15 tells the decoder the frame is missing.
constexpr uint8_t kLostFrameType = 15;

}  // namespace qarcli
