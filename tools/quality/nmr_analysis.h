// Short-time noise-to-mask analysis of an aligned reference/test pair.
#pragma once

#include <cstddef>

#include "channels.h"

namespace qar::quality {

struct NmrFigures {
    double nmrDb;                 // mean over non-silent frames and over channels; NaN without frames
    double audibleFramesPercent;  // mean over channels
    size_t frames;                // non-silent frames
};

// Analysis frame length: 2048 samples at 44.1 kHz (about 46 ms), scaled to the rate.
size_t AnalysisFrameLength(int sampleRate);

// Both with the same channels and length.
NmrFigures MeasureNmr(const Planar& reference, const Planar& test, int sampleRate);

}  // namespace qar::quality
