/*
 * Synthesises repeatable music-like and speech-like signals and applies the distortions that the
 * tests measure. The generators start from silence, add notes, bursts or syllables into the buffer
 * and scale the result to a common peak, with all randomness drawn in sequence from one seeded
 * engine. The distortions work on copies and leave their input alone; the noise functions measure
 * the power of both signal and noise to reach the requested ratio. Samples are interleaved, so
 * frame i of channel c sits at i * channels + c throughout.
 */
#include "test_signals.h"

#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <stdexcept>

#include "fft.h"

namespace qar::quality::testing {
namespace {

constexpr double kPeak = 0.7071;  // -3 dBFS

// Uniform and Gaussian draws from the raw engine output, which is the same everywhere
// (unlike the standard distributions).
class Random {
public:
    explicit Random(uint32_t seed) : engine_(seed) {}
    // Keeps the top 27 of the engine's 32 bits and divides by 2^27. The added half keeps the
    // result strictly between 0 and 1, so Gaussian never takes the logarithm of zero and an index
    // made from Uniform() * 8 stays below 8.
    double Uniform() { return (static_cast<double>(engine_() >> 5) + 0.5) / 134217728.0; }
    double Uniform(double low, double high) { return low + (high - low) * Uniform(); }
    // Box-Muller transform: two uniform draws make one normal value, and the matching sine value
    // is not used. As Uniform is at least 2^-28, the magnitude stays below about 6.3.
    double Gaussian()
    {
        return std::sqrt(-2.0 * std::log(Uniform())) * std::cos(2.0 * M_PI * Uniform());
    }

private:
    std::mt19937 engine_;
};

// One gain for all channels keeps the stereo balance. A peak of 1.4142 halves every sample; an
// all-zero signal is left as it is, which avoids dividing by zero.
void NormalisePeak(AudioSignal& signal)
{
    float peak = 0.0f;
    for (float s : signal.samples) peak = std::max(peak, std::fabs(s));
    if (peak > 0.0f)
        for (float& s : signal.samples) s = static_cast<float>(s * kPeak / peak);
}

AudioSignal Silence(int sampleRate, int channels, double seconds)
{
    AudioSignal signal;
    signal.sampleRate = sampleRate;
    signal.channels = channels;
    // Rounds to whole frames before multiplying by the channel count, so the buffer never ends in
    // the middle of a frame.
    signal.samples.assign(static_cast<size_t>(std::lround(seconds * sampleRate)) * channels, 0.0f);
    return signal;
}

// Two-pole resonator, the building block of the formant filter.
class Resonator {
public:
    Resonator(double hertz, double bandwidth, int sampleRate)
    {
        // The bandwidth sets the pole radius r, which is below 1 for any positive bandwidth, so
        // the output dies away. At 16 kHz a bandwidth of 96.5 Hz gives r of about 0.981 and an
        // input gain of about 0.019.
        const double r = std::exp(-M_PI * bandwidth / sampleRate);
        a1_ = 2.0 * r * std::cos(2.0 * M_PI * hertz / sampleRate);
        a2_ = -r * r;
        gain_ = 1.0 - r;
    }
    double Step(double x)
    {
        const double y = gain_ * x + a1_ * y1_ + a2_ * y2_;
        // The older output must be saved before y1_ is overwritten. This state carries over
        // between calls, so each separate sound needs a resonator of its own.
        y2_ = y1_;
        y1_ = y;
        return y;
    }

private:
    double a1_ = 0.0, a2_ = 0.0, gain_ = 0.0, y1_ = 0.0, y2_ = 0.0;
};

// Applies `gain(hertz)` to every channel through one FFT of the whole signal: zero phase,
// and exact enough for the tests' purposes.
AudioSignal Filtered(const AudioSignal& signal, double (*gain)(double hertz, double low, double high), double low,
                     double high)
{
    AudioSignal out = signal;
    const size_t frames = signal.frames();
    // At least 4096 zeros follow the signal. Filtering by FFT is circular and zero phase rings in
    // both directions, so the padding takes up ringing that would otherwise wrap round to the
    // other end. 32000 frames need 36096 and get a size of 65536.
    const Fft fft(NextPowerOfTwo(frames + 4096));
    std::vector<Complex> data(fft.size());
    for (int c = 0; c < signal.channels; ++c) {
        std::fill(data.begin(), data.end(), Complex(0.0, 0.0));
        for (size_t i = 0; i < frames; ++i) data[i] = signal.samples[i * signal.channels + c];
        fft.Forward(data);
        for (size_t k = 0; k < fft.size(); ++k) {
            // Bins above the middle mirror those below it. Giving both the same gain keeps the
            // filtered signal real; with a size of 65536 at 16 kHz, bins 16384 and 49152 both
            // count as 4000 Hz.
            const size_t bin = std::min(k, fft.size() - k);
            data[k] *= gain(static_cast<double>(bin) * signal.sampleRate / fft.size(), low, high);
        }
        fft.Inverse(data);
        // Inverse does not scale its result, hence the division by the size. The padding is
        // dropped here.
        for (size_t i = 0; i < frames; ++i)
            out.samples[i * signal.channels + c] = static_cast<float>(data[i].real() / fft.size());
    }
    return out;
}

// A transition proportional to the cut-off keeps the filter's ringing short at every cut-off;
// a sharp one rings audibly into quiet passages.
constexpr double kTransitionShare = 0.2;

// For a cut-off of 2000 Hz the gain is 1 up to 1600 Hz, 0.5 at 1800 Hz and 0 from 2000 Hz. The
// unnamed parameter only makes the signature fit Filtered.
double LowPassGain(double hertz, double cutoff, double)
{
    const double transition = kTransitionShare * cutoff;
    if (hertz <= cutoff - transition) return 1.0;
    if (hertz >= cutoff) return 0.0;
    return 0.5 + 0.5 * std::cos(M_PI * (hertz - cutoff + transition) / transition);
}

double BandPassGain(double hertz, double low, double high) { return hertz >= low && hertz <= high ? 1.0 : 0.0; }

}  // namespace

AudioSignal MusicLike(int sampleRate, int channels, double seconds, uint32_t seed)
{
    Random random(seed);
    AudioSignal signal = Silence(sampleRate, channels, seconds);
    const size_t frames = signal.frames();
    const double nyquist = 0.5 * sampleRate;
    const double scale[] = {0, 2, 4, 5, 7, 9, 11, 12};  // a major scale, semitones

    constexpr int kVoices = 3;
    for (int voice = 0; voice < kVoices; ++voice) {
        // The three voices sit at 0.2, 0.5 and 0.8, so the lowest leans left and the highest
        // right.
        const double pan = channels == 1 ? 0.5 : 0.2 + 0.3 * voice;  // share of the right channel
        const double root = 110.0 * std::pow(2.0, voice);             // A2, A3, A4
        double t = random.Uniform(0.0, 0.1);
        while (t < seconds) {
            const double duration = random.Uniform(0.2, 0.6);
            // Picks one of the eight scale steps above the voice's root: a step of 7 semitones
            // above 110 Hz gives about 164.8 Hz.
            const double f0 = root * std::pow(2.0, scale[static_cast<int>(random.Uniform() * 8) % 8] / 12.0);
            const double vibratoHz = random.Uniform(4.5, 6.5);
            const double vibratoDepth = random.Uniform(0.002, 0.006);
            const double brightness = random.Uniform(0.8, 1.6);  // harmonic roll-off exponent
            const size_t start = static_cast<size_t>(t * sampleRate);
            // A note sounds for 1.5 times its duration while the next one starts after a single
            // duration, so notes overlap. By its end the envelope has fallen to exp(-4.5), about 1
            // %, which keeps the cut-off small.
            const size_t end = std::min(frames, static_cast<size_t>((t + duration * 1.5) * sampleRate));
            std::vector<double> partials, phases;
            // The 1.01 leaves room for the vibrato, at most 0.6 %, so no partial crosses half the
            // sample rate and aliases. 440 Hz at 22050 Hz gets 24 partials. Each partial takes two
            // draws, so the same seed gives different notes at different rates.
            for (int k = 1; k * f0 * 1.01 < nyquist; ++k) {
                partials.push_back(std::pow(k, -brightness) * random.Uniform(0.5, 1.0));
                phases.push_back(random.Uniform(0.0, 2.0 * M_PI));
            }
            double phase = 0.0;
            for (size_t i = start; i < end; ++i) {
                const double s = static_cast<double>(i - start) / sampleRate;
                const double attack = std::min(1.0, s / 0.005);
                const double envelope = attack * std::exp(-s * 3.0 / duration);
                // Summing the momentary frequency step by step keeps the phase continuous under
                // vibrato. Each partial multiplies this one phase, so all of them stay exact
                // harmonics.
                phase += 2.0 * M_PI * f0 * (1.0 + vibratoDepth * std::sin(2.0 * M_PI * vibratoHz * s)) / sampleRate;
                double value = 0.0;
                for (size_t k = 0; k < partials.size(); ++k)
                    value += partials[k] * std::sin(static_cast<double>(k + 1) * phase + phases[k]);
                value *= 0.3 * envelope;
                if (channels == 1) {
                    signal.samples[i] += static_cast<float>(value);
                } else {
                    // Only the first two channels receive the notes; the bursts below go to every
                    // channel.
                    signal.samples[i * channels] += static_cast<float>(value * (1.0 - pan));
                    signal.samples[i * channels + 1] += static_cast<float>(value * pan);
                }
            }
            t += duration;
        }
    }
    // Percussive noise bursts on a steady beat bring broadband onsets.
    for (double beat = 0.125; beat < seconds; beat += 0.25) {
        const size_t start = static_cast<size_t>(beat * sampleRate);
        const size_t end = std::min(frames, start + static_cast<size_t>(0.04 * sampleRate));
        for (size_t i = start; i < end; ++i) {
            const double s = static_cast<double>(i - start) / sampleRate;
            // One draw per frame is shared by all channels, which puts the burst in the centre. It
            // has decayed to exp(-5), under 1 %, when its 40 ms are over.
            const double value = 0.15 * std::exp(-s / 0.008) * random.Gaussian();
            for (int c = 0; c < channels; ++c) signal.samples[i * channels + c] += static_cast<float>(value);
        }
    }
    NormalisePeak(signal);
    return signal;
}

AudioSignal SpeechLike(int sampleRate, double seconds, uint32_t seed)
{
    struct Vowel {
        double f1, f2, f3;
    };
    const Vowel vowels[] = {{730, 1090, 2440}, {270, 2290, 3010}, {300, 870, 2240}, {530, 1840, 2480}, {570, 840, 2410}};
    Random random(seed);
    AudioSignal signal = Silence(sampleRate, 1, seconds);
    const size_t frames = signal.frames();
    const double nyquist = 0.5 * sampleRate;
    double t = 0.05;
    while (t < seconds) {
        const double voiced = random.Uniform(0.12, 0.28);
        // About four syllables in ten start with a fricative. For the others the length is 0, so
        // the noise loop does not run and t does not move.
        const double fricative = random.Uniform() < 0.4 ? random.Uniform(0.05, 0.12) : 0.0;
        const double pause = random.Uniform(0.05, 0.15);
        // A fricative: noise through a high resonance, quieter than the vowel.
        size_t start = static_cast<size_t>(t * sampleRate);
        // If the sound would start past the end of the signal, end falls to or below start and the
        // loop is skipped; the vowel below relies on the same limit.
        size_t end = std::min(frames, start + static_cast<size_t>(fricative * sampleRate));
        // The resonance follows the rate downwards to stay below half of it: 2400 Hz at 8 kHz,
        // 4800 Hz at 16 kHz and 5000 Hz at 44.1 kHz.
        Resonator hiss(std::min(5000.0, 0.6 * nyquist), 2000.0, sampleRate);
        for (size_t i = start; i < end; ++i) {
            const double s = static_cast<double>(i - start) / sampleRate;
            // Fades in and out over 10 ms, so the noise adds no clicks of its own.
            const double ramp = std::min({1.0, s / 0.01, (fricative - s) / 0.01});
            signal.samples[i] += static_cast<float>(0.04 * ramp * hiss.Step(random.Gaussian()));
        }
        t += fricative;
        // A vowel: glottal pulses through three formants, pitch gliding over the syllable.
        const Vowel& v = vowels[static_cast<int>(random.Uniform() * 5) % 5];
        const double f0Start = random.Uniform(100.0, 220.0), f0End = f0Start * random.Uniform(0.8, 1.2);
        // Upper formants are weaker, as in voiced speech.
        std::vector<Resonator> formants;
        std::vector<double> formantGains;
        const double gains[] = {1.0, 0.5, 0.25};
        const double frequencies[] = {v.f1, v.f2, v.f3};
        for (int f = 0; f < 3; ++f) {
            // A formant too close to half the sample rate is left out. At 8 kHz the limit is 3600
            // Hz, so every formant in the table still fits.
            if (frequencies[f] >= 0.9 * nyquist) continue;
            formants.emplace_back(frequencies[f], 60.0 + 0.05 * frequencies[f], sampleRate);
            // Pushed together with the resonator, so that both vectors keep the same index even
            // when a formant is skipped.
            formantGains.push_back(gains[f]);
        }
        // The glottal source falls off above a few hundred hertz.
        const double tilt = std::exp(-2.0 * M_PI * 300.0 / sampleRate);
        double glottal = 0.0;
        start = static_cast<size_t>(t * sampleRate);
        end = std::min(frames, start + static_cast<size_t>(voiced * sampleRate));
        // Starting at 1 makes the first sample of the vowel fire a pulse.
        double phase = 1.0;
        for (size_t i = start; i < end; ++i) {
            const double s = static_cast<double>(i - start) / sampleRate;
            const double f0 = f0Start + (f0End - f0Start) * s / voiced;
            phase += f0 / sampleRate;
            double excitation = 0.0;
            if (phase >= 1.0) {
                // Subtracting 1 instead of resetting to 0 keeps the fraction, so the mean pitch is
                // not tied to whole samples: 150 Hz at 16 kHz has a period of 106.67 samples and
                // the pulses fall 106 or 107 apart.
                phase -= 1.0;
                excitation = 1.0;
            }
            // A one-pole low-pass at about 300 Hz turns each pulse into a decaying one; at 16 kHz
            // tilt is about 0.89.
            glottal = tilt * glottal + (1.0 - tilt) * excitation;
            double value = 0.0;
            for (size_t f = 0; f < formants.size(); ++f) value += formantGains[f] * formants[f].Step(glottal);
            const double ramp = std::min({1.0, s / 0.015, (voiced - s) / 0.015});
            signal.samples[i] += static_cast<float>(ramp * value);
        }
        // The samples of the pause are never written, so they stay exactly zero.
        t += voiced + pause;
    }
    NormalisePeak(signal);
    return signal;
}

AudioSignal Sine(int sampleRate, double hertz, double amplitude, double seconds)
{
    AudioSignal signal = Silence(sampleRate, 1, seconds);
    for (size_t i = 0; i < signal.samples.size(); ++i)
        signal.samples[i] = static_cast<float>(amplitude * std::sin(2.0 * M_PI * hertz * i / sampleRate));
    return signal;
}

// Returns 0 for an empty signal instead of dividing by zero.
double MeanSquare(const AudioSignal& signal)
{
    double sum = 0.0;
    for (float s : signal.samples) sum += static_cast<double>(s) * s;
    return signal.samples.empty() ? 0.0 : sum / static_cast<double>(signal.samples.size());
}

AudioSignal Scaled(const AudioSignal& signal, double gain)
{
    AudioSignal out = signal;
    for (float& s : out.samples) s = static_cast<float>(s * gain);
    return out;
}

AudioSignal Mixed(const AudioSignal& signal, const AudioSignal& other)
{
    AudioSignal out = signal;
    for (size_t i = 0; i < out.samples.size() && i < other.samples.size(); ++i) out.samples[i] += other.samples[i];
    return out;
}

// The copy only supplies the layout; every sample is replaced by noise. The gain uses the measured
// power of this noise, not its expected value of 1, so the ratio is met apart from rounding.
// Signal power 0.04, noise power 1 and 20 dB give a gain of 0.02. Power is pooled over the
// channels, and a silent signal gets a gain of 0. Nothing is clipped, so sums may exceed full
// scale.
AudioSignal WithWhiteNoise(const AudioSignal& signal, double snrDb, uint32_t seed)
{
    Random random(seed);
    AudioSignal noise = signal;
    for (float& s : noise.samples) s = static_cast<float>(random.Gaussian());
    return Mixed(signal, Scaled(noise, std::sqrt(MeanSquare(signal) / MeanSquare(noise) * std::pow(10.0, -snrDb / 10.0))));
}

AudioSignal WithBandNoise(const AudioSignal& signal, double lowHz, double highHz, double snrDb, uint32_t seed)
{
    Random random(seed);
    AudioSignal noise = signal;
    for (float& s : noise.samples) s = static_cast<float>(random.Gaussian());
    // Filtering has to come before the power is measured. A band of 3 to 4 kHz at a 32 kHz rate
    // keeps only about a sixteenth of the white noise, and the gain must make up for that.
    noise = Filtered(noise, BandPassGain, lowHz, highHz);
    return Mixed(signal, Scaled(noise, std::sqrt(MeanSquare(signal) / MeanSquare(noise) * std::pow(10.0, -snrDb / 10.0))));
}

AudioSignal LowPassed(const AudioSignal& signal, double cutoffHz) { return Filtered(signal, LowPassGain, cutoffHz, 0.0); }

// The length changes with the shift: a delay adds frames and an advance removes them. Multiplying
// by the channel count keeps the interleaving, so -456 on a stereo signal drops 912 samples. An
// advance beyond the signal's length leaves it empty.
AudioSignal Delayed(const AudioSignal& signal, long frames)
{
    AudioSignal out = signal;
    const size_t shift = static_cast<size_t>(std::labs(frames)) * signal.channels;
    if (frames >= 0)
        out.samples.insert(out.samples.begin(), shift, 0.0f);
    else
        out.samples.erase(out.samples.begin(), out.samples.begin() + std::min(shift, out.samples.size()));
    return out;
}

void WriteWav(const std::string& path, const AudioSignal& signal, bool asFloat)
{
    SF_INFO info{};
    info.samplerate = signal.sampleRate;
    info.channels = signal.channels;
    info.format = SF_FORMAT_WAV | (asFloat ? SF_FORMAT_FLOAT : SF_FORMAT_PCM_16);
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!file) throw std::runtime_error("cannot write " + path);
    const sf_count_t frames = static_cast<sf_count_t>(signal.frames());
    // The call counts frames, not samples, and so does its return value.
    const sf_count_t written = sf_writef_float(file, signal.samples.data(), frames);
    // Closing before the check releases the file even when the short write throws.
    sf_close(file);
    if (written != frames) throw std::runtime_error("short write to " + path);
}

}  // namespace qar::quality::testing
