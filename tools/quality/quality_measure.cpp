/*
 * Measures how far a test signal departs from its reference. The MeasureQuality overloads check
 * rates and channel counts and wrap their inputs as sources; where the formats may differ,
 * resampling and mono adapters are chained on until both sides agree. MeasureMatched then finds
 * the delay, cuts both signals to their overlap and reads that overlap once per channel, feeding
 * the same window of samples to the waveform ratios and to the noise-to-mask sum. Sources are
 * stateful readers, so each pass begins by moving both windows back to the start of the overlap.
 */
#include "quality_measure.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>

#include "alignment.h"
#include "frame_window.h"
#include "nmr_analysis.h"
#include "signal_source.h"
#include "waveform_snr.h"

namespace qar::quality {
namespace {

// Channels whose figure is NaN are left out of the mean instead of spoiling it: {12, NaN, 18}
// gives 15. With no defined value the result is NaN.
double MeanOfDefined(const std::vector<double>& values)
{
    double sum = 0.0;
    size_t count = 0;
    for (double v : values)
        if (!std::isnan(v)) {
            sum += v;
            ++count;
        }
    return count ? sum / static_cast<double>(count) : std::numeric_limits<double>::quiet_NaN();
}

constexpr double kSilentMeanSquare = 1e-6;  // -60 dBFS rms, as the segments and frames judge silence

// A source that does not own the one it reads, so the adapters can wrap a caller's source.
class Borrowed : public SignalSource {
public:
    // The wrapped source must outlive this object, and reading through it moves the caller's own
    // read position.
    explicit Borrowed(SignalSource& inner) : inner_(inner) {}
    int sampleRate() const override { return inner_.sampleRate(); }
    int channels() const override { return inner_.channels(); }
    size_t frames() const override { return inner_.frames(); }
    void rewind() override { inner_.rewind(); }
    size_t read(float* out, size_t count) override { return inner_.read(out, count); }

private:
    SignalSource& inner_;
};

// Both with the same rate and channels.
QualityFigures MeasureMatched(SignalSource& reference, SignalSource& test, const MeasureOptions& options)
{
    const int sampleRate = reference.sampleRate();
    const size_t channels = static_cast<size_t>(reference.channels());
    QualityFigures figures;
    // Rounded to whole samples, so 1.0 s at 48000 Hz allows a lag of 48000. A negative option
    // becomes 0, which keeps the cast to an unsigned type in range.
    const size_t maxLag = static_cast<size_t>(std::max(0.0, std::round(options.maxDelaySeconds * sampleRate)));
    // Past the ends of a file shorter than the range, the search is bounded by the overlap.
    const Alignment alignment = FindAlignment(reference, test, maxLag);
    figures.delay = alignment.delay;
    figures.alignmentStrength = alignment.strength;

    // The overlapping part of both once the test is moved back by the delay.
    const size_t refStart = figures.delay < 0 ? static_cast<size_t>(-figures.delay) : 0;
    // At most one of the two starts is nonzero. With 1000 frames in each and a delay of 100, the
    // test starts at 100 and the overlap is 900; a delay of -100 skips 100 reference frames
    // instead. A start at or past the end gives length 0, so the unsigned subtraction cannot wrap.
    const size_t testStart = figures.delay > 0 ? static_cast<size_t>(figures.delay) : 0;
    const size_t refLength = reference.frames(), testLength = test.frames();
    const size_t length = refStart < refLength && testStart < testLength
                              ? std::min(refLength - refStart, testLength - testStart) : 0;
    figures.comparedSamples = length;

    // One pass per channel, each channel's figures summed in time order as over whole arrays.
    NmrSum nmr(sampleRate, channels);
    const size_t frameLength = nmr.frameLength(), hop = frameLength / 2;
    const size_t frameCount = AnalysisFrameCount(length, sampleRate);
    FrameWindow ref(reference), tst(test);
    std::vector<float> refFrame(frameLength), testFrame(frameLength);
    std::vector<double> energies(2 * channels);
    std::vector<double> snr, segmental;
    size_t nonSilent = 0;
    double referenceEnergy = 0.0;
    for (size_t c = 0; c < channels; ++c) {
        ref.restart(refStart);
        tst.restart(testStart);
        WaveformSnrSum waveform(sampleRate);
        // Neighbouring frames overlap by half, so fed counts the samples already given to the
        // waveform sums; a sample shared by two frames enters the SNR once.
        size_t fed = 0;
        nonSilent = 0;
        for (size_t f = 0; f < frameCount; ++f) {
            const size_t start = f * hop, end = std::min(length, start + frameLength);
            ref.fill(end);
            tst.fill(end);
            ref.drop(start);
            tst.drop(start);
            for (; fed < end; ++fed) {
                waveform.add(ref.at(fed, c), tst.at(fed, c));
                referenceEnergy += static_cast<double>(ref.at(fed, c)) * ref.at(fed, c);
            }
            // The energies cover all channels of both signals on every pass, not just channel c.
            // Whether a frame is silent therefore does not depend on the pass, and nonSilent ends
            // with the same count each time, which lets finish() take the one left by the last
            // pass.
            for (size_t ch = 0; ch < channels; ++ch) {
                double r = 0.0, t = 0.0;
                for (size_t i = start; i < end; ++i) {
                    r += static_cast<double>(ref.at(i, ch)) * ref.at(i, ch);
                    t += static_cast<double>(tst.at(i, ch)) * tst.at(i, ch);
                }
                energies[ch] = r;
                energies[channels + ch] = t;
            }
            if (FrameIsSilent(energies, frameLength)) continue;
            ++nonSilent;
            for (size_t i = start; i < end; ++i) {
                refFrame[i - start] = ref.at(i, c);
                testFrame[i - start] = tst.at(i, c);
            }
            nmr.addFrame(refFrame.data(), testFrame.data(), end - start);
        }
        nmr.endChannel(nonSilent);
        const WaveformSnr w = waveform.finish();
        snr.push_back(w.snrDb);
        segmental.push_back(w.segmentalSnrDb);
    }
    figures.snrDb = MeanOfDefined(snr);
    figures.segmentalSnrDb = MeanOfDefined(segmental);

    const NmrFigures n = nmr.finish(nonSilent);
    figures.nmrDb = n.nmrDb;
    figures.audibleFramesPercent = n.audibleFramesPercent;
    figures.frames = n.frames;
    figures.channelNmrDb = n.channelNmrDb;
    figures.bands = n.bands;
    figures.referenceSilent =
        length > 0 && referenceEnergy / static_cast<double>(length * channels) < kSilentMeanSquare;
    return figures;
}

}  // namespace

QualityFigures MeasureQuality(const std::vector<float>& reference, const std::vector<float>& test, int sampleRate,
                              int channels, const MeasureOptions& options)
{
    if (sampleRate <= 0) throw std::invalid_argument("sample rate must be positive");
    if (channels <= 0) throw std::invalid_argument("channel count must be positive");
    MemorySource ref(reference, sampleRate, channels), tst(test, sampleRate, channels);
    return MeasureMatched(ref, tst, options);
}

QualityFigures MeasureQuality(const AudioSignal& reference, const AudioSignal& test, const MeasureOptions& options)
{
    if (reference.sampleRate <= 0 || test.sampleRate <= 0) throw std::invalid_argument("sample rate must be positive");
    if (reference.channels <= 0 || test.channels <= 0) throw std::invalid_argument("channel count must be positive");
    MemorySource ref(reference.samples, reference.sampleRate, reference.channels);
    MemorySource tst(test.samples, test.sampleRate, test.channels);
    return MeasureQuality(ref, tst, options);
}

QualityFigures MeasureQuality(SignalSource& reference, SignalSource& test, const MeasureOptions& options)
{
    if (reference.sampleRate() <= 0 || test.sampleRate() <= 0) throw std::invalid_argument("sample rate must be positive");
    if (reference.channels() <= 0 || test.channels() <= 0) throw std::invalid_argument("channel count must be positive");
    // The adapters own what they wrap while the caller keeps its sources, so Borrowed stands
    // between them. If the channel counts differ, both sides go through MonoSource, which leaves
    // the values of a side that is already mono unchanged.
    std::unique_ptr<SignalSource> ref = std::make_unique<Borrowed>(reference);
    std::unique_ptr<SignalSource> tst = ResampledSource(std::make_unique<Borrowed>(test), reference.sampleRate());
    if (ref->channels() != tst->channels()) {
        ref = MonoSource(std::move(ref));
        tst = MonoSource(std::move(tst));
    }
    return MeasureMatched(*ref, *tst, options);
}

}  // namespace qar::quality
