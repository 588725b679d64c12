// Which variant an encode uses: named on the command line, or chosen from the input's format.
#pragma once

#include <optional>
#include <string>

#include "catalogue.h"

namespace qarcli {

// Accepts a four-character code (QARz), a VariantCode in hexadecimal (14432, 8080) or a
// catalogue index (0 .. 15). Throws a usage error naming the accepted forms otherwise.
const Variant& ParseVariantArgument(const std::string& text);

// The catalogue variant for an input of this rate and channel count (more than two channels are
// treated as stereo). With a requested bit rate (kbit/s per channel) the nearest bit rate wins
// and the sampling rate closest to the input breaks ties; without one, the sampling rate closest
// to the input is taken at the highest bit rate offered there.
const Variant& ChooseVariant(unsigned inputRate, unsigned inputChannels, std::optional<double> kbpsPerChannel);

}  // namespace qarcli
