// Objective quality of a decoded signal against its reference, through the
// team's quality measure (tools/quality): SNR, segmental SNR and NMR.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qarcli {

struct QualityFigures {
    double snrDb;                 // over the whole signal, all channels
    double segmentalSnrDb;        // mean over 20 ms segments, each clamped to [-10, 35] dB
    double nmrDb;                 // mean perceptual noise-to-mask ratio (lower is better)
    double audibleFramesPercent;  // share of frames with noise above the mask
};

// Both signals 16-bit interleaved, already aligned (the decoder removes the codec delay).
QualityFigures MeasureQuality(const int16_t* reference, const int16_t* decoded, size_t frames, unsigned channels,
                              unsigned sampleRate);

}  // namespace qarcli
