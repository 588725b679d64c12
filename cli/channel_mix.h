// Channel-count conversion in front of the encoder.
#pragma once

#include <cstddef>
#include <vector>

namespace qarcli {

// Interleaved frames of inChannels become frames of outChannels (1 or 2), appended to out.
// To mono: the mean of all channels. Mono to stereo: duplicated. More than two channels to
// stereo: the first two are left and right, every further channel joins both at -3 dB, and the
// sum is scaled back so a full-scale input cannot clip.
void MixChannels(const float* in, size_t frames, unsigned inChannels, unsigned outChannels, std::vector<float>& out);

}  // namespace qarcli
