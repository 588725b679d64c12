/*
 * Builds the table of codec variants once and answers lookups in it. LoadCatalogue asks the
 * library for each entry's description and four-character code, adds the VariantCode from a local
 * list, and lets CheckAgainstCode compare the two views through InterpretVariantCode. A
 * disagreement is stored as text in the entry and not thrown, so the rest of the catalogue stays
 * usable. RequireConsistent turns that text into an error for callers about to use the entry.
 */
#include "catalogue.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "errors.h"
#include "qar/qar.h"

namespace qarcli {
namespace {

// Catalogue entry n opens the parameter set with the n-th VariantCode of this list.
constexpr uint32_t kEntryVariantCodes[QAR_CATALOGUE_SIZE] = {
    0x8080,  0x1110,  0x1616,  0x2224,  0x14432, 0x14440, 0x14448, 0x18060,
    0x38080, 0x31110, 0x31616, 0x32224, 0x34432, 0x34440, 0x34448, 0x38060,
};

using FourCcCall = ResultCode(QAR_CALL*)(uint32_t*, uint16_t*);
// Entry n is announced under the n-th code of this list.
constexpr FourCcCall kFourCcCalls[QAR_CATALOGUE_SIZE] = {
    CodecFourCcQARz, CodecFourCcQARy, CodecFourCcQARx, CodecFourCcQARw, CodecFourCcQARv, CodecFourCcQARu,
    CodecFourCcQARt, CodecFourCcQARs, CodecFourCcQARr, CodecFourCcQARq, CodecFourCcQARk, CodecFourCcQARj,
    CodecFourCcQARi, CodecFourCcQARL, CodecFourCcJQ03, CodecFourCcJQ04,
};

// Nominal rates are rounded in the bit rates the catalogue reports (e.g. 40138 for "40"):
// one percent separates rounding from a wrong entry.
constexpr double kBitRateTolerance = 0.01;

// Stops at the field's size, so a name that fills its array without a terminating zero is still
// read within bounds.
std::string FixedText(const char* field, size_t size) { return std::string(field, strnlen(field, size)); }

// Returns the first disagreement found, or an empty string when all checks pass. The order matters
// for the bit rate, whose expected value is computed from the channel count the code implies.
std::string CheckAgainstCode(const Variant& v)
{
    std::optional<VariantCodeMeaning> m = InterpretVariantCode(v.variantCode);
    if (!m) return "VariantCode " + VariantCodeText(v.variantCode) + " is not a known code";
    char text[200];
    if (v.channels != m->channels) {
        std::snprintf(text, sizeof text, "%u channels, VariantCode %s says %u", v.channels,
                      VariantCodeText(v.variantCode).c_str(), m->channels);
        return text;
    }
    if (v.sampleRate != m->sampleRate) {
        std::snprintf(text, sizeof text, "%u Hz, VariantCode %s says %u Hz", v.sampleRate,
                      VariantCodeText(v.variantCode).c_str(), m->sampleRate);
        return text;
    }
    double nominal = m->kbpsPerChannel * 1000.0 * m->channels;
    // For code 14440 the nominal rate is 40 * 1000 * 1 = 40000 bit/s, so the tolerance is 400 and
    // a reported 40138 passes.
    if (std::fabs(v.bitRate - nominal) > kBitRateTolerance * nominal) {
        std::snprintf(text, sizeof text, "%u bit/s, VariantCode %s says %.0f bit/s", v.bitRate,
                      VariantCodeText(v.variantCode).c_str(), nominal);
        return text;
    }
    if (v.samplesPerFrame == 0 || v.bitsPerFrame == 0) return "no frame size";
    return "";
}

// The position n ties the two lists and the library's numbering together, so reordering one list
// alone would pair codes with the wrong entries.
std::vector<Variant> LoadCatalogue()
{
    std::vector<Variant> out;
    for (unsigned n = 0; n < QAR_CATALOGUE_SIZE; ++n) {
        Variant v;
        // Must be set before formatIndex() is used below, which derives the library's index from
        // it.
        v.index = n;
        v.variantCode = kEntryVariantCodes[n];
        FormatDescription d;
        std::memset(&d, 0, sizeof d);
        ResultCode infoResult = CodecGetFormatInfo(v.formatIndex(), &d);
        uint16_t tag = 0;
        ResultCode fourCcResult = kFourCcCalls[n](&v.fourCc, &tag);
        v.fourCcText = FourCcText(v.fourCc);
        v.channels = d.channelCount;
        v.sampleRate = d.sampleRate;
        v.bitRate = d.bitRate;
        v.samplesPerFrame = d.samplesPerFrame;
        v.bitsPerFrame = d.bitsPerFrame[0];
        v.shortName = FixedText(d.shortName, sizeof d.shortName);
        v.mediumName = FixedText(d.mediumName, sizeof d.mediumName);
        v.longName = FixedText(d.longName, sizeof d.longName);
        // Failed calls take precedence, since comparing a description that was not delivered would
        // only give a misleading reason.
        if (infoResult != QAR_OK) {
            v.inconsistency = "CodecGetFormatInfo returned " + std::to_string(infoResult);
        } else if (fourCcResult != QAR_OK || tag != QAR_WAVE_FORMAT_TAG) {
            v.inconsistency = "four-character-code call failed";
        } else {
            v.inconsistency = CheckAgainstCode(v);
        }
        out.push_back(v);
    }
    return out;
}

}  // namespace

// The division is a fallback for an unknown code; a channel count of zero counts as one to avoid
// dividing by zero.
double Variant::kbpsPerChannel() const
{
    std::optional<VariantCodeMeaning> m = InterpretVariantCode(variantCode);
    return m ? m->kbpsPerChannel : bitRate / 1000.0 / (channels ? channels : 1);
}

std::string Variant::label() const { return fourCcText + " (" + VariantCodeText(variantCode) + ")"; }

std::optional<VariantCodeMeaning> InterpretVariantCode(uint32_t code)
{
    // Hex digits: flags (2 stereo, 1 second generation), two digits of rate class, two of kbit/s.
    unsigned flags = (code >> 16) & 0xF;
    unsigned rateClass = (code >> 8) & 0xFF;
    unsigned rateDigits = code & 0xFF;
    // Anything above five hex digits, or a flag digit using bits other than 1 and 2, is refused.
    if (code > 0xFFFFF || (flags & ~3u) != 0) return std::nullopt;
    // Reads two hex digits as decimal ones: 0x48 becomes 4 * 10 + 8 = 48, while 0x4A gives -1
    // because A is no decimal digit.
    auto bcd = [](unsigned b) -> int { return (b >> 4) < 10 && (b & 0xF) < 10 ? int((b >> 4) * 10 + (b & 0xF)) : -1; };
    int kbps = bcd(rateDigits);
    if (kbps < 0) return std::nullopt;
    // Code 34448 splits into flags 3, class 44 and digits 48: stereo, 44100 Hz, 48 kbit/s per
    // channel. Code 18060 gives mono, 8000 Hz and 6.0 kbit/s.
    VariantCodeMeaning m;
    m.channels = (flags & 2) ? 2 : 1;
    switch (rateClass) {
        case 0x80: m.sampleRate = 8000; break;
        case 0x11: m.sampleRate = 11025; break;
        case 0x16: m.sampleRate = 16000; break;
        case 0x22: m.sampleRate = 22050; break;
        case 0x44: m.sampleRate = 44100; break;
        default: return std::nullopt;
    }
    // At 8 kHz the two digits are tenths: 80 is 8.0 kbit/s, 60 is 6.0.
    m.kbpsPerChannel = m.sampleRate == 8000 ? kbps / 10.0 : kbps;
    return m;
}

const std::vector<Variant>& Catalogue()
{
    // A function-local static is initialised on first use, once even with several threads. The
    // vector is const afterwards, so the pointers returned by the Find functions stay valid.
    static const std::vector<Variant> catalogue = LoadCatalogue();
    return catalogue;
}

const Variant* FindVariantByCode(uint32_t variantCode)
{
    for (const Variant& v : Catalogue()) {
        if (v.variantCode == variantCode) return &v;
    }
    return nullptr;
}

// The match is exact, including upper and lower case; null means no entry has this text.
const Variant* FindVariantByFourCc(const std::string& text)
{
    for (const Variant& v : Catalogue()) {
        if (v.fourCcText == text) return &v;
    }
    return nullptr;
}

void RequireConsistent(const Variant& v)
{
    if (!v.inconsistency.empty()) {
        throw CodecError("catalogue entry " + std::to_string(v.index) + " " + v.label() +
                         " is inconsistent: " + v.inconsistency);
    }
}

// Reads from the low byte up, so 0x69524151 becomes "QARi". Bytes outside printable ASCII show as
// a question mark, which keeps the text at four characters.
std::string FourCcText(uint32_t fourCc)
{
    std::string s;
    for (int i = 0; i < 4; ++i) {
        char c = static_cast<char>((fourCc >> (8 * i)) & 0xFF);
        s += (c >= 0x20 && c < 0x7F) ? c : '?';
    }
    return s;
}

std::string VariantCodeText(uint32_t code)
{
    char text[16];
    std::snprintf(text, sizeof text, "%X", code);
    return text;
}

}  // namespace qarcli
