/*
 * Converts interleaved frames between channel counts by copying, averaging, duplicating or folding
 * extra channels into a stereo pair.
 */
#include "channel_mix.h"

namespace qarcli {

void MixChannels(const float* in, size_t frames, unsigned inChannels, unsigned outChannels, std::vector<float>& out)
{
    out.reserve(out.size() + frames * outChannels);
    if (inChannels == outChannels) {
        out.insert(out.end(), in, in + frames * inChannels);
        return;
    }
    constexpr float kSurroundWeight = 0.70710678f;  // -3 dB keeps the power of a centred source
    // The divisor is the largest sum one side can reach. Six channels give 1 + 4 * 0.7071 = 3.828,
    // so the scale is about 0.261 and six full-scale inputs come out at 1.0. The condition keeps
    // the unsigned subtraction from wrapping for mono input.
    const float surroundScale = 1.0f / (1.0f + kSurroundWeight * (inChannels > 2 ? inChannels - 2 : 0));
    for (size_t f = 0; f < frames; ++f) {
        const float* frame = in + f * inChannels;
        if (outChannels == 1) {
            float sum = 0.0f;
            for (unsigned c = 0; c < inChannels; ++c) sum += frame[c];
            out.push_back(sum / inChannels);
        } else if (inChannels == 1) {
            out.push_back(frame[0]);
            out.push_back(frame[0]);
        } else {
            float shared = 0.0f;
            for (unsigned c = 2; c < inChannels; ++c) shared += kSurroundWeight * frame[c];
            out.push_back((frame[0] + shared) * surroundScale);
            out.push_back((frame[1] + shared) * surroundScale);
        }
    }
}

}  // namespace qarcli
