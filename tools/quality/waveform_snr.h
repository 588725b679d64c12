// Waveform signal-to-noise ratios of one channel: over the whole signal and per 20 ms segment.
#pragma once

#include <cstddef>

namespace qar::quality {

struct WaveformSnr {
    double snrDb;           // kPerfectSnrDb without noise, NaN without samples
    double segmentalSnrDb;  // NaN when no segment counts
    size_t segments;        // segments whose reference is not silent
};

// reference and test have `length` aligned samples.
WaveformSnr MeasureWaveformSnr(const float* reference, const float* test, size_t length, int sampleRate);

}  // namespace qar::quality
