// Short-time noise-to-mask analysis of an aligned reference/test pair.
#pragma once

#include <cstddef>
#include <vector>

#include "channels.h"

namespace qar::quality {

struct NmrFigures {
    double nmrDb = 0.0;                 // mean over non-silent frames and over channels; NaN without frames
    double audibleFramesPercent = 0.0;  // mean over channels
    size_t frames = 0;                  // non-silent frames
    std::vector<double> channelNmrDb;   // the mean over frames of each channel; empty without frames
    std::vector<BandNoise> bands;       // low to high; empty without frames
};

// Analysis frame length: 2048 samples at 44.1 kHz (about 46 ms), scaled to the rate.
size_t AnalysisFrameLength(int sampleRate);

// Both with the same channels and length.
NmrFigures MeasureNmr(const Planar& reference, const Planar& test, int sampleRate);

}  // namespace qar::quality
