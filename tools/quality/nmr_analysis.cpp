/*
 * Turns frames of an aligned pair into noise-to-mask figures. The caller passes one channel's
 * frames to addFrame, closes the channel with endChannel, and calls finish after the last channel.
 * endChannel resets the per-channel sums, while the band sums run on across channels.
 */
#include "nmr_analysis.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace qar::quality {
namespace {

constexpr double kSilentMeanSquare = 1e-6;  // -60 dBFS rms
// 1.5 dB as a power ratio, about 1.41.
const double kAudibleRatio = std::pow(10.0, 1.5 / 10.0);

// A mean ratio in dB, floored like every NMR figure (a ratio of 0 is no noise at all).
double RatioDb(double ratio) { return ratio > 0.0 ? std::max(kNmrFloorDb, 10.0 * std::log10(ratio)) : kNmrFloorDb; }

}  // namespace

size_t AnalysisFrameLength(int sampleRate)
{
    // Doubling a rounded half keeps the length even, so the hop is exactly half a frame: 48000 Hz
    // gives 2 * 1115 = 2230. The shortest frame is 64 samples.
    return 2 * std::max<size_t>(32, static_cast<size_t>(std::lround(1024.0 * sampleRate / 44100.0)));
}

size_t AnalysisFrameCount(size_t length, int sampleRate)
{
    const size_t frameLength = AnalysisFrameLength(sampleRate);
    const size_t hop = frameLength / 2;
    // Rounds up so that a partial last frame covers the tail: 5000 samples with frames of 2048
    // give 1 + 3975 / 1024 = 4. An empty signal still counts one frame.
    return length <= frameLength ? 1 : 1 + (length - frameLength + hop - 1) / hop;
}

bool FrameIsSilent(const std::vector<double>& energies, size_t frameLength)
{
    for (double energy : energies) {
        if (energy / static_cast<double>(frameLength) >= kSilentMeanSquare) return false;
    }
    return true;
}

NmrSum::NmrSum(int sampleRate, size_t channels)
    : sampleRate_(sampleRate), channels_(channels), spectrum_(AnalysisFrameLength(sampleRate)),
      model_(sampleRate, spectrum_.fftSize(), spectrum_.frameLength()), bandRatioSums_(model_.bands().size(), 0.0)
{
}

void NmrSum::addFrame(const float* reference, const float* test, size_t valid)
{
    spectrum_.Analyse(reference, test, valid, 0);
    model_.NoiseToMaskRatios(spectrum_.referencePower(), spectrum_.noisePower(), ratios_);
    double ratioSum = 0.0, worstRatio = 0.0;
    for (size_t b = 0; b < ratios_.size(); ++b) {
        ratioSum += ratios_[b];
        worstRatio = std::max(worstRatio, ratios_[b]);
        bandRatioSums_[b] += ratios_[b];
    }
    const double meanRatio = ratioSum / static_cast<double>(ratios_.size());
    // Ratios are averaged over the bands, but frames are averaged in dB, so one very noisy frame
    // cannot dominate the channel.
    channelNmrDb_ += RatioDb(meanRatio);
    // Audibility goes by the worst band, as the mean could hide noise confined to one.
    if (worstRatio > kAudibleRatio) ++audible_;
}

void NmrSum::endChannel(size_t frames)
{
    if (frames > 0) {
        channelNmr_.push_back(channelNmrDb_ / static_cast<double>(frames));
        nmrSum_ += channelNmr_.back();
        audibleSum_ += 100.0 * static_cast<double>(audible_) / static_cast<double>(frames);
    }
    channelNmrDb_ = 0.0;
    audible_ = 0;
}

NmrFigures NmrSum::finish(size_t frames) const
{
    NmrFigures figures;
    figures.frames = frames;
    if (frames == 0) {
        figures.nmrDb = std::numeric_limits<double>::quiet_NaN();
        return figures;
    }
    figures.channelNmrDb = channelNmr_;
    figures.nmrDb = nmrSum_ / static_cast<double>(channels_);
    figures.audibleFramesPercent = audibleSum_ / static_cast<double>(channels_);

    // Each band sum has one term per frame and channel, so this divisor gives the mean ratio,
    // taken before the conversion to dB.
    const double framesSeen = static_cast<double>(frames * channels_);
    double total = 0.0;
    for (double sum : bandRatioSums_) total += sum;
    const double hertzPerBin = static_cast<double>(sampleRate_) / static_cast<double>(spectrum_.fftSize());
    for (size_t b = 0; b < bandRatioSums_.size(); ++b) {
        const CriticalBand& band = model_.bands()[b];
        figures.bands.push_back({static_cast<double>(band.firstBin) * hertzPerBin,
                                 static_cast<double>(band.endBin) * hertzPerBin, RatioDb(bandRatioSums_[b] / framesSeen),
                                 total > 0.0 ? 100.0 * bandRatioSums_[b] / total : 0.0});
    }
    return figures;
}

}  // namespace qar::quality
