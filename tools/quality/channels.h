// Channel layout conversions between interleaved signals and the per-channel form the
// analyses work on.
#pragma once

#include <cstddef>
#include <vector>

#include "quality_measure.h"

namespace qar::quality {

using Planar = std::vector<std::vector<float>>;

Planar Deinterleave(const std::vector<float>& interleaved, int channels);

// The mean of the channels, so a mono file compares with a stereo one of the same content.
AudioSignal MixToMono(const AudioSignal& signal);

}  // namespace qar::quality
