/*
 * Picks a catalogue entry in two ways: by parsing a user's text, or by searching for the closest
 * match to an input format. Parsing tries the four-character code, then a decimal index, then a
 * hexadecimal code, and the first hit wins. The search skips entries with a different channel
 * count or a recorded inconsistency. Both throw when nothing fits.
 */
#include "variant_select.h"

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "errors.h"

namespace qarcli {
namespace {

// Checking every character first matters because strtoul would accept leading spaces, signs and
// trailing junk. Empty text fails, so a bare "0x" is rejected too.
bool IsDigits(const std::string& s, bool hex)
{
    if (s.empty()) return false;
    for (char c : s) {
        bool ok = hex ? std::isxdigit(static_cast<unsigned char>(c)) : std::isdigit(static_cast<unsigned char>(c));
        if (!ok) return false;
    }
    return true;
}

// Converted before subtracting, since unsigned 44100 - 48000 would wrap around.
double RateDistance(unsigned a, unsigned b) { return std::fabs(double(a) - double(b)); }

}  // namespace

const Variant& ParseVariantArgument(const std::string& text)
{
    if (const Variant* v = FindVariantByFourCc(text)) return *v;
    // Indices are decimal and small; every VariantCode has four or five hex digits.
    if (IsDigits(text, false) && text.size() <= 2) {
        unsigned long index = std::strtoul(text.c_str(), nullptr, 10);
        // An index past the end is not an error yet: the text is still tried as hexadecimal below.
        if (index < Catalogue().size()) return Catalogue()[index];
    }
    std::string hex = text.rfind("0x", 0) == 0 || text.rfind("0X", 0) == 0 ? text.substr(2) : text;
    // Eight hex digits are the most that fit the 32-bit code.
    if (IsDigits(hex, true) && hex.size() <= 8) {
        if (const Variant* v = FindVariantByCode(static_cast<uint32_t>(std::strtoul(hex.c_str(), nullptr, 16)))) {
            return *v;
        }
    }
    throw UsageError("unknown variant '" + text +
                     "': give a four-character code (QARz), a VariantCode (14432) or an index 0.." +
                     std::to_string(Catalogue().size() - 1) + " (see 'qar list')");
}

const Variant& ChooseVariant(unsigned inputRate, unsigned inputChannels, std::optional<double> kbpsPerChannel)
{
    unsigned channels = inputChannels >= 2 ? 2 : 1;
    const Variant* best = nullptr;
    if (kbpsPerChannel) {
        double bestBitDistance = std::numeric_limits<double>::infinity();
        double bestRateDistance = std::numeric_limits<double>::infinity();
        for (const Variant& v : Catalogue()) {
            if (v.channels != channels || !v.inconsistency.empty()) continue;
            double bitDistance = std::fabs(v.kbpsPerChannel() - *kbpsPerChannel);
            double rateDistance = RateDistance(v.sampleRate, inputRate);
            // With 40 requested, entries at 32 and 48 are both 8 away, so the closer sampling rate
            // decides. If that ties as well, the earlier catalogue entry stays.
            if (bitDistance < bestBitDistance ||
                (bitDistance == bestBitDistance && rateDistance < bestRateDistance)) {
                best = &v;
                bestBitDistance = bitDistance;
                bestRateDistance = rateDistance;
            }
        }
    } else {
        // Starting at infinity makes the first candidate win on distance alone, so best is set
        // before the tie tests read it. For a 40000 Hz input, 32000 and 48000 are equally far and
        // 48000 is taken.
        double bestRateDistance = std::numeric_limits<double>::infinity();
        for (const Variant& v : Catalogue()) {
            if (v.channels != channels || !v.inconsistency.empty()) continue;
            double rateDistance = RateDistance(v.sampleRate, inputRate);
            // A tie in distance goes to the higher rate: it keeps more of the input's band.
            bool better = rateDistance < bestRateDistance ||
                          (rateDistance == bestRateDistance &&
                           (v.sampleRate > best->sampleRate ||
                            (v.sampleRate == best->sampleRate && v.kbpsPerChannel() > best->kbpsPerChannel())));
            if (better) {
                best = &v;
                bestRateDistance = rateDistance;
            }
        }
    }
    if (!best) throw CodecError("the codec library offers no usable " + std::string(channels == 2 ? "stereo" : "mono") + " variant");
    return *best;
}

}  // namespace qarcli
