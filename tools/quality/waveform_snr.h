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

// The same figures, fed one aligned sample pair at a time.
class WaveformSnrSum {
public:
    explicit WaveformSnrSum(int sampleRate);
    void add(float reference, float test);
    WaveformSnr finish();

private:
    void closeSegment();

    size_t segment_;
    size_t inSegment_ = 0, length_ = 0;
    double signal_ = 0.0, noise_ = 0.0;
    double signalTotal_ = 0.0, noiseTotal_ = 0.0, segmentSum_ = 0.0;
    size_t segments_ = 0;
};

}  // namespace qar::quality
