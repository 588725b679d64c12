/*
 * Measures how far the test's noise rises above the masking of the reference, frame by frame and
 * channel by channel. Half-overlapping frames are first screened for silence across all channels,
 * so every channel is judged on the same starts. Each remaining frame yields one ratio per
 * critical band; these feed a channel mean, a count of audible frames and running sums per band.
 * The spectrum object is overwritten by each analysis, so its powers must be used before the next
 * one.
 */
#include "nmr_analysis.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "auditory_model.h"
#include "frame_power.h"
#include "quality_measure.h"

namespace qar::quality {
namespace {

constexpr double kSilentMeanSquare = 1e-6;  // -60 dBFS rms
const double kAudibleRatio = std::pow(10.0, 1.5 / 10.0);

// One channel of either signal at or above the limit keeps the frame, so noise in the test over a
// silent reference still counts. A frame cut short by the end is still divided by the full length,
// as if padded with zeros.
bool FrameIsSilent(const Planar& reference, const Planar& test, size_t start, size_t frameLength)
{
    const size_t end = std::min(reference[0].size(), start + frameLength);
    for (const Planar* signal : {&reference, &test}) {
        for (const std::vector<float>& channel : *signal) {
            double energy = 0.0;
            for (size_t i = start; i < end; ++i) energy += static_cast<double>(channel[i]) * channel[i];
            if (energy / static_cast<double>(frameLength) >= kSilentMeanSquare) return false;
        }
    }
    return true;
}

// A mean ratio in dB, floored like every NMR figure (a ratio of 0 is no noise at all).
double RatioDb(double ratio) { return ratio > 0.0 ? std::max(kNmrFloorDb, 10.0 * std::log10(ratio)) : kNmrFloorDb; }

}  // namespace

size_t AnalysisFrameLength(int sampleRate)
{
    // Doubling after rounding keeps the length even, so the hop is exactly half a frame: 48000 Hz
    // gives 2 * 1115 = 2230. The minimum is 64 samples.
    return 2 * std::max<size_t>(32, static_cast<size_t>(std::lround(1024.0 * sampleRate / 44100.0)));
}

NmrFigures MeasureNmr(const Planar& reference, const Planar& test, int sampleRate)
{
    NmrFigures figures;
    // Set before the early returns, so that empty or wholly silent input reports an undefined
    // figure and not 0 dB.
    figures.nmrDb = std::numeric_limits<double>::quiet_NaN();
    if (reference.empty() || reference[0].empty()) return figures;
    const size_t length = reference[0].size();
    const size_t frameLength = AnalysisFrameLength(sampleRate);
    const size_t hop = frameLength / 2;
    // Rounds up so that the last frame reaches the end: 5000 samples with frames of 2048 and a hop
    // of 1024 need 4 frames, the last running from 3072 to 5120.
    const size_t frameCount = length <= frameLength ? 1 : 1 + (length - frameLength + hop - 1) / hop;

    std::vector<size_t> starts;
    for (size_t f = 0; f < frameCount; ++f)
        if (!FrameIsSilent(reference, test, f * hop, frameLength)) starts.push_back(f * hop);
    figures.frames = starts.size();
    if (starts.empty()) return figures;

    FrameSpectrum spectrum(frameLength);
    const AuditoryModel model(sampleRate, spectrum.fftSize(), frameLength);
    std::vector<double> ratios;
    std::vector<double> bandRatioSums(model.bands().size(), 0.0);
    double nmrSum = 0.0, audibleSum = 0.0;
    for (size_t c = 0; c < reference.size(); ++c) {
        double channelNmrDb = 0.0;
        size_t audible = 0;
        for (size_t start : starts) {
            spectrum.Analyse(reference[c].data(), test[c].data(), length, start);
            model.NoiseToMaskRatios(spectrum.referencePower(), spectrum.noisePower(), ratios);
            double ratioSum = 0.0, worstRatio = 0.0;
            for (size_t b = 0; b < ratios.size(); ++b) {
                ratioSum += ratios[b];
                worstRatio = std::max(worstRatio, ratios[b]);
                bandRatioSums[b] += ratios[b];
            }
            const double meanRatio = ratioSum / static_cast<double>(ratios.size());
            // Frames are averaged in dB, the bands within a frame as plain ratios.
            channelNmrDb += RatioDb(meanRatio);
            // A single band more than 1.5 dB above its threshold, a ratio of about 1.41, makes the
            // frame audible.
            if (worstRatio > kAudibleRatio) ++audible;
        }
        figures.channelNmrDb.push_back(channelNmrDb / static_cast<double>(starts.size()));
        nmrSum += figures.channelNmrDb.back();
        audibleSum += 100.0 * static_cast<double>(audible) / static_cast<double>(starts.size());
    }
    figures.nmrDb = nmrSum / static_cast<double>(reference.size());
    figures.audibleFramesPercent = audibleSum / static_cast<double>(reference.size());

    // The band sums ran over frames and channels alike, so they are divided by both counts. This
    // averages ratios before taking dB: ratios of 1 and 100 give about 17 dB here, but 10 dB when
    // averaged in dB as above.
    const double framesSeen = static_cast<double>(starts.size() * reference.size());
    double total = 0.0;
    for (double sum : bandRatioSums) total += sum;
    const double hertzPerBin = static_cast<double>(sampleRate) / static_cast<double>(spectrum.fftSize());
    for (size_t b = 0; b < bandRatioSums.size(); ++b) {
        const CriticalBand& band = model.bands()[b];
        // The end bin is exclusive, so a band's upper frequency equals the lower one of a band
        // starting there. Shares come from the raw sums: 3 and 1 give 75 and 25 percent, and all
        // are 0 when there is no noise.
        figures.bands.push_back({static_cast<double>(band.firstBin) * hertzPerBin,
                                 static_cast<double>(band.endBin) * hertzPerBin, RatioDb(bandRatioSums[b] / framesSeen),
                                 total > 0.0 ? 100.0 * bandRatioSums[b] / total : 0.0});
    }
    return figures;
}

}  // namespace qar::quality
