/*
 * Turns a pair of channel counts into a table of weights once, then applies that table to blocks
 * of interleaved float frames. Planning takes one of four routes: equal counts pass through, mono
 * is copied, stereo is averaged, and larger counts are folded into a left and a right sum by
 * speaker position, then scaled. Applying is a plain matrix product that keeps nothing between
 * calls, so a stream may be cut into blocks of any length. Planning relies on at least one input
 * channel, and on one or two outputs when more than one input has to be converted.
 */
#include "channel_mix.h"

#include <sndfile.h>

#include <algorithm>
#include <cstdio>

namespace qarcli {
namespace {

constexpr float kSurroundWeight = 0.70710678f;  // -3 dB keeps the power of a source shared by two sides

// A centred source feeds both sums, a dropped one neither.
enum class Side { kLeft, kRight, kCentre, kDropped };

struct Position {
    const char* name;
    Side side;
    float weight;  // into its side (both sides when centred)
};

// Only the front pair enters at 1.0; the other placed channels enter at 0.707. A map value without
// a case here falls to the default and is dropped, so an unfamiliar map costs a channel but raises
// no error.
Position PositionOf(int map)
{
    switch (map) {
        case SF_CHANNEL_MAP_LEFT: return {"FL", Side::kLeft, 1.0f};  // the front pair, among more channels
        case SF_CHANNEL_MAP_FRONT_LEFT: return {"FL", Side::kLeft, 1.0f};
        case SF_CHANNEL_MAP_RIGHT: return {"FR", Side::kRight, 1.0f};
        case SF_CHANNEL_MAP_FRONT_RIGHT: return {"FR", Side::kRight, 1.0f};
        case SF_CHANNEL_MAP_CENTER: return {"FC", Side::kCentre, kSurroundWeight};
        case SF_CHANNEL_MAP_FRONT_CENTER: return {"FC", Side::kCentre, kSurroundWeight};
        case SF_CHANNEL_MAP_MONO: return {"M", Side::kCentre, kSurroundWeight};
        case SF_CHANNEL_MAP_REAR_CENTER: return {"BC", Side::kCentre, kSurroundWeight};
        case SF_CHANNEL_MAP_TOP_CENTER: return {"TC", Side::kCentre, kSurroundWeight};
        case SF_CHANNEL_MAP_TOP_FRONT_CENTER: return {"TFC", Side::kCentre, kSurroundWeight};
        case SF_CHANNEL_MAP_TOP_REAR_CENTER: return {"TBC", Side::kCentre, kSurroundWeight};
        case SF_CHANNEL_MAP_REAR_LEFT: return {"BL", Side::kLeft, kSurroundWeight};
        case SF_CHANNEL_MAP_SIDE_LEFT: return {"SL", Side::kLeft, kSurroundWeight};
        case SF_CHANNEL_MAP_FRONT_LEFT_OF_CENTER: return {"FLC", Side::kLeft, kSurroundWeight};
        case SF_CHANNEL_MAP_TOP_FRONT_LEFT: return {"TFL", Side::kLeft, kSurroundWeight};
        case SF_CHANNEL_MAP_TOP_REAR_LEFT: return {"TBL", Side::kLeft, kSurroundWeight};
        case SF_CHANNEL_MAP_REAR_RIGHT: return {"BR", Side::kRight, kSurroundWeight};
        case SF_CHANNEL_MAP_SIDE_RIGHT: return {"SR", Side::kRight, kSurroundWeight};
        case SF_CHANNEL_MAP_FRONT_RIGHT_OF_CENTER: return {"FRC", Side::kRight, kSurroundWeight};
        case SF_CHANNEL_MAP_TOP_FRONT_RIGHT: return {"TFR", Side::kRight, kSurroundWeight};
        case SF_CHANNEL_MAP_TOP_REAR_RIGHT: return {"TBR", Side::kRight, kSurroundWeight};
        case SF_CHANNEL_MAP_LFE: return {"LFE", Side::kDropped, 0.0f};
        case SF_CHANNEL_MAP_AMBISONIC_B_W: return {"W", Side::kCentre, kSurroundWeight};
        default: return {"?", Side::kDropped, 0.0f};  // ambisonic directions and unknowns carry no side
    }
}

// The WAV order of the usual layouts (the default channel mask of each count).
std::vector<int> DefaultMap(unsigned channels)
{
    using V = std::vector<int>;
    const int FL = SF_CHANNEL_MAP_FRONT_LEFT, FR = SF_CHANNEL_MAP_FRONT_RIGHT, FC = SF_CHANNEL_MAP_FRONT_CENTER,
              LFE = SF_CHANNEL_MAP_LFE, BL = SF_CHANNEL_MAP_REAR_LEFT, BR = SF_CHANNEL_MAP_REAR_RIGHT,
              BC = SF_CHANNEL_MAP_REAR_CENTER, SL = SF_CHANNEL_MAP_SIDE_LEFT, SR = SF_CHANNEL_MAP_SIDE_RIGHT;
    switch (channels) {
        case 3: return V{FL, FR, FC};
        case 4: return V{FL, FR, BL, BR};
        case 5: return V{FL, FR, FC, BL, BR};
        case 6: return V{FL, FR, FC, LFE, BL, BR};
        case 7: return V{FL, FR, FC, LFE, BC, SL, SR};
        case 8: return V{FL, FR, FC, LFE, BL, BR, SL, SR};
        default: {
            // Past 7.1 there is no common order: the first two are the sides, the rest centred.
            V map(channels, SF_CHANNEL_MAP_CENTER);
            // These writes need two elements. PlanChannelMix returns early for one and two inputs,
            // and three to eight have their own cases, so the count here is nine or more as long
            // as no caller passes zero.
            map[0] = FL;
            map[1] = FR;
            return map;
        }
    }
}

std::string Weight(float w)
{
    char text[16];
    std::snprintf(text, sizeof text, "%.3f", w);
    return text;
}

}  // namespace

ChannelMix PlanChannelMix(unsigned inChannels, unsigned outChannels, const std::vector<int>& channelMap)
{
    ChannelMix mix;
    mix.inChannels = inChannels;
    mix.outChannels = outChannels;
    // One row per output: the weight of input c into output o sits at o * inChannels + c, the
    // layout MixChannels walks. Starting from zero means dropped channels need no further
    // handling.
    mix.weights.assign(size_t(inChannels) * outChannels, 0.0f);
    if (inChannels == outChannels) {
        for (unsigned c = 0; c < inChannels; ++c) mix.weights[c * inChannels + c] = 1.0f;
        return mix;
    }
    if (inChannels == 1) {
        // With a single input each row has one element, so the index is just the output number.
        for (unsigned o = 0; o < outChannels; ++o) mix.weights[o] = 1.0f;
        return mix;
    }
    if (inChannels == 2) {  // stereo to mono
        // Replaces the zeroed table with a single row of two, which fits one output only.
        mix.weights = {0.5f, 0.5f};
        return mix;
    }
    // A map of another length cannot be matched to the channels, and a shorter one would be read
    // past its end below, so it is ignored as a whole.
    const std::vector<int> map = channelMap.size() == inChannels ? channelMap : DefaultMap(inChannels);
    std::vector<float> left(inChannels, 0.0f), right(inChannels, 0.0f);
    std::string leftText = "L =", rightText = "R =", dropped, names;
    for (unsigned c = 0; c < inChannels; ++c) {
        const Position p = PositionOf(map[c]);
        names += (c ? " " : "") + std::string(p.name);
        if (p.side == Side::kLeft || p.side == Side::kCentre) left[c] = p.weight;
        if (p.side == Side::kRight || p.side == Side::kCentre) right[c] = p.weight;
        if (p.side == Side::kDropped) dropped += (dropped.empty() ? "" : ", ") + std::string(p.name);
        // Both texts start out three characters long, so a longer one already holds a term and
        // needs a plus sign. A weight of 1 is not printed: "L = FL + 0.707 FC + 0.707 BL".
        auto term = [&](std::string& text, float w) {
            if (w == 0.0f) return;
            text += (text.size() > 3 ? " + " : " ") + (w == 1.0f ? std::string() : Weight(w) + " ") + p.name;
        };
        term(leftText, left[c]);
        term(rightText, right[c]);
    }
    float sumLeft = 0.0f, sumRight = 0.0f;
    for (unsigned c = 0; c < inChannels; ++c) {
        sumLeft += left[c];
        sumRight += right[c];
    }
    // The larger sum scales both sides, which keeps the left-right balance. For FL FR FC LFE BL BR
    // each side sums to 1 + 0.707 + 0.707 = 2.414, so the scale is 0.414. If every channel was
    // dropped, the scale is 0 and the result is silence instead of a division by zero.
    const float loudest = std::max(sumLeft, sumRight);
    const float scale = loudest > 0.0f ? 1.0f / loudest : 0.0f;
    for (unsigned c = 0; c < inChannels; ++c) {
        if (outChannels == 2) {
            mix.weights[c] = left[c] * scale;
            mix.weights[inChannels + c] = right[c] * scale;
        } else {
            // In the same six-channel case FL gets 0.5 * 1 * 0.414 = 0.207 and FC, present on both
            // sides, 0.5 * 1.414 * 0.414 = 0.293. The whole row adds up to 1.
            mix.weights[c] = 0.5f * (left[c] + right[c]) * scale;
        }
    }
    mix.description = "down-mixed " + std::to_string(inChannels) + " channels (" + names + ") to " +
                      (outChannels == 2 ? "stereo" : "mono") + ": " + leftText + ", " + rightText +
                      (outChannels == 2 ? "" : ", mono = (L + R) / 2") +
                      (dropped.empty() ? "" : ", " + dropped + " dropped") + ", scaled by " + Weight(scale) +
                      " against clipping";
    return mix;
}

// The input must hold frames * inChannels floats and must not lie inside out, whose storage may
// move when it grows. Earlier contents of out are kept, so a caller that wants only this block
// clears it first. Sums are not clamped here; the bound comes from the planned weights.
void MixChannels(const ChannelMix& mix, const float* in, size_t frames, std::vector<float>& out)
{
    const unsigned inChannels = mix.inChannels, outChannels = mix.outChannels;
    out.reserve(out.size() + frames * outChannels);
    for (size_t f = 0; f < frames; ++f) {
        const float* frame = in + f * inChannels;
        for (unsigned o = 0; o < outChannels; ++o) {
            const float* w = mix.weights.data() + size_t(o) * inChannels;
            float sum = 0.0f;
            for (unsigned c = 0; c < inChannels; ++c) sum += w[c] * frame[c];
            out.push_back(sum);
        }
    }
}

}  // namespace qarcli
