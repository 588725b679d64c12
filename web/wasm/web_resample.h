// Sampling-rate conversion of a whole signal for the page: the browser has no libsoxr, so input
// at another rate than the variant's is converted here (docs/web.md describes the filter).
#pragma once

#include <vector>

namespace qarweb {

// Interleaved floats at inRate -> interleaved floats at outRate, exactly
// round(frames * outRate / inRate) frames, aligned (no delay), zeros assumed beyond both ends.
std::vector<float> Resample(const std::vector<float>& in, unsigned channels, unsigned inRate, unsigned outRate);

}  // namespace qarweb
