/*
 * Derives the header fields and frame counts from a variant's figures.
 */
#include "container.h"

#include <cmath>

namespace qarcli {

ContainerHeader HeaderForVariant(const Variant& v)
{
    ContainerHeader h;
    h.channels = static_cast<uint16_t>(v.channels);
    h.sampleRate = v.sampleRate;
    h.blockAlign = static_cast<uint16_t>(v.blockAlign());
    h.averageBytesPerSecond =
        static_cast<uint32_t>(std::lround(double(h.blockAlign) * v.sampleRate / v.samplesPerFrame));
    h.variantCode = v.variantCode;
    h.fourCc = v.fourCc;
    h.bitsPerFrame = static_cast<uint16_t>(v.bitsPerFrame);
    h.samplesPerFrame = static_cast<uint16_t>(v.samplesPerFrame);
    h.codecDelay = v.codecDelay();
    return h;
}

// Rounds up: 1000 samples, a delay of 100 and 160 samples per frame give 1259 / 160 = 7 frames,
// covering 1120 samples. samplesPerFrame must not be 0.
uint64_t FramesForSamples(uint64_t sampleCount, uint32_t codecDelay, uint32_t samplesPerFrame)
{
    return (sampleCount + codecDelay + samplesPerFrame - 1) / samplesPerFrame;
}

}  // namespace qarcli
