// Channel-count conversion in front of the encoder.
//
// To mono: the mean of the channels. Mono to stereo: duplicated. More than two channels: the
// ITU-R BS.775 down-mix, L = FL + 0.707 C + 0.707 SL and R = FR + 0.707 C + 0.707 SR, with
// every further channel joining its side (or both at 0.707 when centred), the LFE dropped,
// and the sum scaled so a full-scale input cannot clip; to mono, the mean of those two.
// Positions come from the file's channel map, else from the WAV channel order for the count.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace qarcli {

struct ChannelMix {
    unsigned inChannels = 0;
    unsigned outChannels = 0;
    std::vector<float> weights;  // outChannels rows of inChannels
    // What the mix does, for the user; empty when no channel is dropped or weighted.
    std::string description;
};

// channelMap: libsndfile's SF_CHANNEL_MAP_* per input channel, or empty.
ChannelMix PlanChannelMix(unsigned inChannels, unsigned outChannels, const std::vector<int>& channelMap);

// Interleaved frames of mix.inChannels become frames of mix.outChannels, appended to out.
void MixChannels(const ChannelMix& mix, const float* in, size_t frames, std::vector<float>& out);

}  // namespace qarcli
