// Objective quality of a coded signal against its reference: waveform SNR, segmental SNR and a
// perceptual noise-to-mask ratio from a simple auditory model (docs/quality-measure.md).
//
// The test signal is first aligned to the reference: the delay that maximises their
// cross-correlation is searched within +-1 s (or the whole signal when shorter), and only the
// overlapping part is compared. Figures are computed per channel and averaged over channels.
#pragma once

#include <cstddef>
#include <vector>

namespace qar::quality {

// Where the noise lies: one critical band of the auditory model over all frames and channels.
struct BandNoise {
    double lowHz, highHz;  // the band's bins
    double nmrDb;          // its noise-to-mask ratio, the mean over frames and channels taken as ratios
    // Its part of the sum over bands of those mean ratios: a frame's NMR is the mean of its
    // bands' ratios, so this is what the band adds to the figure.
    double sharePercent;
};

struct QualityFigures {
    // Samples by which the test signal lags the reference: test[n + delay] matches reference[n].
    long delay = 0;
    // How well the two match at that delay: the correlation over the root of the two
    // energies, near 1 for a coded copy; NaN when either is silent. Below
    // kWeakAlignment the delay is arbitrary (a silent or unrelated test).
    double alignmentStrength = 0.0;
    // Over the whole overlap; kPerfectSnrDb when the two are identical, NaN without overlap.
    double snrDb = 0.0;
    // Mean over 20 ms segments of the reference that are not silent, each clamped to
    // [-10, 35] dB. NaN when every segment is silent.
    double segmentalSnrDb = 0.0;
    // Mean over non-silent analysis frames of the frame's noise-to-mask ratio in dB, floored
    // at kNmrFloorDb per frame. NaN when there is no such frame.
    double nmrDb = 0.0;
    // Share of non-silent frames in which the noise exceeds the mask in some band by more
    // than 1.5 dB.
    double audibleFramesPercent = 0.0;
    // Non-silent analysis frames (the same for every channel).
    size_t frames = 0;
    // Samples per channel that were compared (the overlap after alignment).
    size_t comparedSamples = 0;
    // The reference is silent over the overlap (below -60 dBFS rms): the noise of every
    // frame is then audible and any delay as good as another, so the figures mean little.
    bool referenceSilent = false;
    // The NMR of each channel (its mean is nmrDb) and of each critical band; empty without
    // frames.
    std::vector<double> channelNmrDb;
    std::vector<BandNoise> bands;
};

constexpr double kPerfectSnrDb = 200.0;
constexpr double kWeakAlignment = 0.2;
constexpr double kNmrFloorDb = -100.0;

// An interleaved float signal, full scale +-1.
struct AudioSignal {
    std::vector<float> samples;
    int sampleRate = 0;
    int channels = 0;

    size_t frames() const { return channels > 0 ? samples.size() / static_cast<size_t>(channels) : 0; }
};

struct MeasureOptions {
    // Largest delay searched, in seconds; the search covers the whole signal when shorter.
    double maxDelaySeconds = 1.0;
};

// Both signals interleaved with the same rate and channel count. Throws std::invalid_argument
// on a rate or channel count that is not positive.
QualityFigures MeasureQuality(const std::vector<float>& reference, const std::vector<float>& test, int sampleRate,
                              int channels, const MeasureOptions& options = {});

// Signals of any rate and channel count: the test is resampled to the reference's rate; when
// the channel counts differ, both are mixed to mono (the mean of the channels) first.
QualityFigures MeasureQuality(const AudioSignal& reference, const AudioSignal& test,
                              const MeasureOptions& options = {});

class SignalSource;

// The same on signals read in pieces: memory stays bounded whatever their length (each is
// read a few times over, see signal_source.h). Takes ownership of neither.
QualityFigures MeasureQuality(SignalSource& reference, SignalSource& test, const MeasureOptions& options = {});

}  // namespace qar::quality
