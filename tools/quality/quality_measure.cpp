/*
 * Runs the whole comparison of two signals, from raw samples to the final figures. The overload
 * for audio signals first brings both to one rate and channel count, then hands them to the
 * overload for plain samples. That one splits the channels, finds the delay, and cuts both signals
 * to their common stretch. The waveform and noise-to-mask measures both work on this aligned pair,
 * so the delay must be settled before either runs.
 */
#include "quality_measure.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "alignment.h"
#include "channels.h"
#include "nmr_analysis.h"
#include "resample.h"
#include "waveform_snr.h"

namespace qar::quality {
namespace {

// The overlapping part of both signals once the test is moved back by `delay`.
void Overlap(const Planar& reference, const Planar& test, long delay, Planar& alignedReference, Planar& alignedTest)
{
    // Only one of the two starts is ever nonzero. With a delay of 100 and 1000 samples in each
    // signal, the test is read from sample 100, the reference from 0, and 900 samples remain.
    const size_t refStart = delay < 0 ? static_cast<size_t>(-delay) : 0;
    const size_t testStart = delay > 0 ? static_cast<size_t>(delay) : 0;
    const size_t refLength = reference[0].size(), testLength = test[0].size();
    const size_t length = refStart < refLength && testStart < testLength
                              ? std::min(refLength - refStart, testLength - testStart) : 0;
    alignedReference.assign(reference.size(), {});
    alignedTest.assign(test.size(), {});
    for (size_t c = 0; c < reference.size(); ++c) {
        alignedReference[c].assign(reference[c].begin() + refStart, reference[c].begin() + refStart + length);
        alignedTest[c].assign(test[c].begin() + testStart, test[c].begin() + testStart + length);
    }
}

// A channel whose figure is NaN is left out of both sum and count, so it does not spoil the
// others: NaN and 20 average to 20. Infinite values do take part. With nothing defined the result
// is NaN.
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

}  // namespace

QualityFigures MeasureQuality(const std::vector<float>& reference, const std::vector<float>& test, int sampleRate,
                              int channels, const MeasureOptions& options)
{
    // Both checks come before the split into channels, which divides by the channel count.
    if (sampleRate <= 0) throw std::invalid_argument("sample rate must be positive");
    if (channels <= 0) throw std::invalid_argument("channel count must be positive");
    const Planar ref = Deinterleave(reference, channels);
    const Planar tst = Deinterleave(test, channels);

    QualityFigures figures;
    // The range is turned into whole samples, so 0.5 s at 44100 Hz allows 22050; a negative
    // setting becomes 0.
    const size_t maxLag = static_cast<size_t>(std::max(0.0, std::round(options.maxDelaySeconds * sampleRate)));
    // Past the ends of a file shorter than the range, the search is bounded by the overlap.
    figures.delay = FindDelay(ref, tst, maxLag);

    Planar alignedRef, alignedTest;
    Overlap(ref, tst, figures.delay, alignedRef, alignedTest);
    // Overlap gives every channel the same length, so the first one speaks for all.
    figures.comparedSamples = alignedRef[0].size();

    std::vector<double> snr, segmental;
    for (size_t c = 0; c < alignedRef.size(); ++c) {
        const WaveformSnr w = MeasureWaveformSnr(alignedRef[c].data(), alignedTest[c].data(),
                                                 figures.comparedSamples, sampleRate);
        // Each channel's figures are kept apart and averaged in dB below, giving loud and quiet
        // channels equal weight.
        snr.push_back(w.snrDb);
        segmental.push_back(w.segmentalSnrDb);
    }
    figures.snrDb = MeanOfDefined(snr);
    figures.segmentalSnrDb = MeanOfDefined(segmental);

    const NmrFigures nmr = MeasureNmr(alignedRef, alignedTest, sampleRate);
    figures.nmrDb = nmr.nmrDb;
    figures.audibleFramesPercent = nmr.audibleFramesPercent;
    figures.frames = nmr.frames;
    figures.channelNmrDb = nmr.channelNmrDb;
    figures.bands = nmr.bands;
    return figures;
}

QualityFigures MeasureQuality(const AudioSignal& reference, const AudioSignal& test, const MeasureOptions& options)
{
    // The rates and channel counts are checked here because resampling and mixing use them before
    // the other overload can check.
    if (reference.sampleRate <= 0 || test.sampleRate <= 0) throw std::invalid_argument("sample rate must be positive");
    if (reference.channels <= 0 || test.channels <= 0) throw std::invalid_argument("channel count must be positive");
    AudioSignal ref = reference;
    // The test is converted to the reference's rate, never the reverse, so delay and sample counts
    // are in reference samples.
    AudioSignal tst = Resample(test, reference.sampleRate);
    // Differing counts reduce both sides to mono, even 6 channels against 2; the channel figures
    // then hold at most one entry.
    if (ref.channels != tst.channels) {
        ref = MixToMono(ref);
        tst = MixToMono(tst);
    }
    return MeasureQuality(ref.samples, tst.samples, ref.sampleRate, ref.channels, options);
}

}  // namespace qar::quality
