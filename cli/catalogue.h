// The codec's catalogue as the tool sees it: what CodecGetFormatInfo and the four-character-code
// calls report, joined with the VariantCode of each entry (which the public description lacks).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qarcli {

struct Variant {
    unsigned index = 0;        // catalogue entry n (format indices 2n and 2n + 1)
    uint32_t variantCode = 0;  // from the tool's own table
    uint32_t fourCc = 0;       // first character in the low byte
    std::string fourCcText;
    unsigned channels = 0;
    unsigned sampleRate = 0;
    uint32_t bitRate = 0;  // bit/s, all channels
    unsigned samplesPerFrame = 0;
    unsigned bitsPerFrame = 0;
    std::string shortName, mediumName, longName;
    // Empty when the library's description agrees with what the VariantCode says.
    std::string inconsistency;

    uint16_t formatIndex() const { return static_cast<uint16_t>(2 * index); }
    unsigned blockAlign() const { return (bitsPerFrame + 7) / 8; }
    // Decoded audio lags the input by two frames: the encoder codes one frame behind its input
    // and the decoder's overlap-add completes a frame one call later.
    uint32_t codecDelay() const { return 2u * samplesPerFrame; }
    double frameMilliseconds() const { return 1000.0 * samplesPerFrame / sampleRate; }
    double kbpsPerChannel() const;  // nominal, from the VariantCode
    std::string label() const;      // e.g. "QARi (34448)"
};

// What a VariantCode itself encodes: stereo flag, sampling-rate class, nominal kbit/s per channel.
struct VariantCodeMeaning {
    unsigned channels;
    unsigned sampleRate;
    double kbpsPerChannel;
};
std::optional<VariantCodeMeaning> InterpretVariantCode(uint32_t code);

// The catalogue, read from the library once. Never fails: entries that disagree with the
// VariantCode table carry an inconsistency text, and the coding commands refuse them.
const std::vector<Variant>& Catalogue();

const Variant* FindVariantByCode(uint32_t variantCode);
const Variant* FindVariantByFourCc(const std::string& text);
// Throws a codec error when the entry's description disagrees with its VariantCode.
void RequireConsistent(const Variant& v);

std::string FourCcText(uint32_t fourCc);
std::string VariantCodeText(uint32_t code);  // hexadecimal, as the catalogue writes it

}  // namespace qarcli
