// Short-time noise-to-mask analysis of an aligned reference/test pair, fed frame by frame.
#pragma once

#include <cstddef>
#include <vector>

#include "auditory_model.h"
#include "frame_power.h"
#include "quality_measure.h"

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

// Frames of AnalysisFrameLength() every half frame over `length` aligned samples.
size_t AnalysisFrameCount(size_t length, int sampleRate);

// Whether a frame is silent in every channel of both signals: then it is not analysed.
// energies: the sum of squares of each channel of each signal over the frame.
bool FrameIsSilent(const std::vector<double>& energies, size_t frameLength);

// Channel after channel, each channel's non-silent frames in order.
class NmrSum {
public:
    NmrSum(int sampleRate, size_t channels);
    size_t frameLength() const { return spectrum_.frameLength(); }
    // frameLength() samples of each signal; those from `valid` on count as zero.
    void addFrame(const float* reference, const float* test, size_t valid);
    // After the last frame of a channel; `frames` is the number of non-silent frames.
    void endChannel(size_t frames);
    NmrFigures finish(size_t frames) const;

private:
    int sampleRate_;
    size_t channels_;
    FrameSpectrum spectrum_;
    AuditoryModel model_;
    std::vector<double> ratios_;
    std::vector<double> bandRatioSums_;
    double channelNmrDb_ = 0.0;
    size_t audible_ = 0;
    std::vector<double> channelNmr_;
    double nmrSum_ = 0.0, audibleSum_ = 0.0;
};

}  // namespace qar::quality
