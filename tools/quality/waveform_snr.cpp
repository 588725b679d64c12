/*
 * Accumulates signal and noise energy sample by sample and turns them into two ratios for one
 * channel, one over everything and one averaged over short segments. add() fills the current
 * segment and closeSegment() folds it into the totals, so finish() must close a partial tail
 * before it reads them.
 */
#include "waveform_snr.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "quality_measure.h"

namespace qar::quality {
namespace {

constexpr double kSegmentSeconds = 0.020;  // about as long as speech stays stationary
// The clamps keep a few perfect or hopeless segments from dominating the mean.
constexpr double kSegmentFloorDb = -10.0;
constexpr double kSegmentCeilingDb = 35.0;
constexpr double kSilentMeanSquare = 1e-6;  // -60 dBFS rms

double RatioDb(double signal, double noise)
{
    // Noise is tested first, so two identical silent signals count as perfect: signal 0 and noise
    // 0 give 200 dB, not -200.
    if (noise <= 0.0) return kPerfectSnrDb;
    if (signal <= 0.0) return -kPerfectSnrDb;
    return std::clamp(10.0 * std::log10(signal / noise), -kPerfectSnrDb, kPerfectSnrDb);
}

}  // namespace

WaveformSnrSum::WaveformSnrSum(int sampleRate)
    : segment_(std::max<size_t>(1, static_cast<size_t>(std::lround(kSegmentSeconds * sampleRate))))
{
}

void WaveformSnrSum::add(float reference, float test)
{
    const double r = reference;
    const double e = static_cast<double>(test) - r;
    signal_ += r * r;
    noise_ += e * e;
    ++length_;
    if (++inSegment_ == segment_) closeSegment();
}

void WaveformSnrSum::closeSegment()
{
    // The energies move to locals and the running sums are cleared before the early returns, so a
    // skipped segment still reaches the totals and does not leak into the next one. With
    // 160-sample segments, a tail of 79 is left out of the segmental mean and one of 80 can count.
    const size_t count = inSegment_;
    const double signal = signal_, noise = noise_;
    inSegment_ = 0;
    signal_ = noise_ = 0.0;
    signalTotal_ += signal;
    noiseTotal_ += noise;
    // A short tail segment says little; it still counts towards the overall SNR.
    if (2 * count < segment_) return;
    if (signal / static_cast<double>(count) < kSilentMeanSquare) return;
    segmentSum_ += std::clamp(RatioDb(signal, noise), kSegmentFloorDb, kSegmentCeilingDb);
    ++segments_;
}

WaveformSnr WaveformSnrSum::finish()
{
    if (inSegment_ > 0) closeSegment();
    WaveformSnr result;
    result.snrDb = length_ ? RatioDb(signalTotal_, noiseTotal_) : std::numeric_limits<double>::quiet_NaN();
    result.segmentalSnrDb = segments_ ? segmentSum_ / static_cast<double>(segments_)
                                      : std::numeric_limits<double>::quiet_NaN();
    result.segments = segments_;
    return result;
}

WaveformSnr MeasureWaveformSnr(const float* reference, const float* test, size_t length, int sampleRate)
{
    WaveformSnrSum sum(sampleRate);
    for (size_t i = 0; i < length; ++i) sum.add(reference[i], test[i]);
    return sum.finish();
}

}  // namespace qar::quality
