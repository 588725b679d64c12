/*
 * Builds a stereo piece by adding instrument layers into one pair of double buffers, then scales,
 * fades and interleaves the result as floats. Each Add function turns its beats into seconds with
 * kBeat and into sample indices with At, and adds to what is already there. AddDrums and AddVoice
 * draw from the same Noise object, so their order, and the number of draws each makes, changes the
 * noise heard later. Levels inside the layers only matter relative to each other, because the
 * final gain is set from the measured peak.
 */
#include "demo_signal.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace qarcli {
namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kRate = kDemoSampleRate;
constexpr double kBeat = 0.5;  // seconds: 120 beats per minute, four bars of 4/4 in 8 s
constexpr double kDuration = 16 * kBeat;

// Equal temperament: note 69 is 440 Hz and 12 steps double the frequency, so 57 gives 220 Hz.
double MidiToHz(double note) { return 440.0 * std::pow(2.0, (note - 69.0) / 12.0); }

// Deterministic white noise in [-1, 1): the piece must be the same on every run and machine.
class Noise {
public:
    // A xorshift step: the state must not be zero, or it would stay zero for good. The top 53 bits
    // fit a double exactly; scaled by 2/2^53 they span [0, 2), and subtracting 1 centres them.
    double next()
    {
        state_ ^= state_ << 13;
        state_ ^= state_ >> 7;
        state_ ^= state_ << 17;
        return (state_ >> 11) * (2.0 / 9007199254740992.0) - 1.0;
    }

private:
    uint64_t state_ = 0x9E3779B97F4A7C15ull;
};

struct Stereo {
    std::vector<double> left, right;
    explicit Stereo(size_t n) : left(n, 0.0), right(n, 0.0) {}
    // The squares of the two gains add up to 1, so loudness does not depend on pan; 0.5 gives
    // about 0.707 on each side. Indices past the end are dropped, so a note's tail may run beyond
    // the piece.
    void add(size_t i, double v, double pan)  // pan 0 = left, 1 = right, constant power
    {
        if (i >= left.size()) return;
        left[i] += v * std::cos(pan * kPi / 2);
        right[i] += v * std::sin(pan * kPi / 2);
    }
};

// Truncates to a whole sample and needs a non-negative time; At(0.5) is 22050.
size_t At(double seconds) { return static_cast<size_t>(seconds * kRate); }

// Attack / decay-to-sustain / release envelope of a note of the given length.
double Envelope(double t, double length, double attack, double decay, double sustain, double release)
{
    if (t < 0 || t > length + release) return 0.0;
    // Rises linearly to 1, then falls exponentially towards the sustain level.
    double level = t < attack ? t / attack : sustain + (1.0 - sustain) * std::exp(-(t - attack) / decay);
    // The release scales whatever level the decay has reached. With length 2 and release 0.3, t =
    // 2.15 halves it, and it reaches zero at 2.3.
    if (t > length) level *= 1.0 - (t - length) / release;
    return level;
}

void AddPad(Stereo& out)
{
    // C, A minor, F, G7: one bar each, soft sawtooth-like tones, slightly detuned between sides.
    const int chords[4][4] = {{60, 64, 67, 0}, {57, 60, 64, 0}, {53, 57, 60, 0}, {55, 59, 62, 65}};
    for (int bar = 0; bar < 4; ++bar) {
        double start = bar * 4 * kBeat, length = 4 * kBeat;
        // A zero note ends a chord early, so the three-note chords stop after their third entry.
        for (int n = 0; n < 4 && chords[bar][n]; ++n) {
            double f = MidiToHz(chords[bar][n]);
            for (int side = 0; side < 2; ++side) {
                double detune = side ? 1.0015 : 0.9985;
                // The 0.3 s release overlaps the next bar. This loop writes to the buffers
                // directly, without the range check in Stereo::add, so it needs its own limit: the
                // last bar's tail would end at 8.3 s in an 8 s buffer.
                for (size_t i = At(start); i < std::min(At(start + length + 0.3), out.left.size()); ++i) {
                    double t = i / kRate - start;
                    double env = Envelope(t, length, 0.25, 0.6, 0.8, 0.3);
                    double v = 0.0;
                    for (int k = 1; k <= 8; ++k) v += std::sin(2 * kPi * f * detune * k * t) / std::pow(k, 1.5);
                    (side ? out.right : out.left)[i] += 0.045 * env * v;
                }
            }
        }
    }
}

void AddBass(Stereo& out)
{
    // One root per bar, 24 semitones below the first note of the matching pad chord. The loop
    // plays it twice, on the first and third beats.
    const int roots[4] = {36, 33, 29, 31};
    for (int beat = 0; beat < 16; beat += 2) {
        double f = MidiToHz(roots[beat / 4]), start = beat * kBeat;
        for (size_t i = At(start); i < At(start + 2 * kBeat); ++i) {
            double t = i / kRate - start;
            double v = std::sin(2 * kPi * f * t) + 0.4 * std::sin(4 * kPi * f * t) + 0.15 * std::sin(6 * kPi * f * t);
            // The 4 ms ramp starts the note from zero, which avoids a click before the exponential
            // decay takes over.
            out.add(i, 0.22 * std::exp(-t / 0.35) * std::min(1.0, t / 0.004) * v, 0.5);
        }
    }
}

void AddMelody(Stereo& out)
{
    struct Note {
        double beat, beats;
        int midi;
    };
    const Note notes[] = {
        {0, 1, 76},     {1, 0.5, 79},  {1.5, 0.5, 77}, {2, 1, 76},    {3, 1, 72},  {4, 0.5, 72},
        {4.5, 0.5, 74}, {5, 1, 76},    {6, 1.5, 69},   {7.5, 0.5, 71}, {8, 1, 72}, {9, 0.5, 74},
        {9.5, 0.5, 72}, {10, 1, 69},   {11, 1, 65},    {12, 0.5, 67}, {12.5, 0.5, 71}, {13, 1, 74},
        {14, 2, 72},
    };
    for (const Note& n : notes) {
        // Sounding for 90% of the written length separates repeated notes: half a beat lasts 0.225
        // s, plus the release.
        double f = MidiToHz(n.midi), start = n.beat * kBeat, length = n.beats * kBeat * 0.9;
        double phase = 0.0;
        for (size_t i = At(start); i < At(start + length + 0.08); ++i) {
            double t = i / kRate - start;
            double vibrato = t > 0.15 ? 1.0 + 0.004 * std::sin(2 * kPi * 5.5 * t) : 1.0;
            // The phase is summed sample by sample because the vibrato changes the frequency.
            // Multiplying the current frequency by t instead would make the pitch swing grow with
            // time.
            phase += 2 * kPi * f * vibrato / kRate;
            double v = 0.0;
            for (int k = 1; k <= 12; ++k) v += std::pow(0.65, k - 1) * std::sin(k * phase);
            out.add(i, 0.12 * Envelope(t, length, 0.01, 0.08, 0.7, 0.06) * v, 0.65);
        }
    }
}

void AddDrums(Stereo& out, Noise& noise)
{
    for (int beat = 0; beat < 16; ++beat) {
        double start = beat * kBeat;
        if (beat % 2 == 0) {  // kick: a falling sine with a click at the onset
            double phase = 0.0;
            for (size_t i = At(start); i < At(start + 0.4); ++i) {
                double t = i / kRate - start;
                // The pitch drops from 158 Hz towards 48 Hz with a time constant of 30 ms.
                phase += 2 * kPi * (48.0 + 110.0 * std::exp(-t / 0.03)) / kRate;
                // Noise is drawn only during the first 2 ms, so changing the click's length also
                // shifts the random sequence for the sounds after it.
                out.add(i, 0.45 * std::exp(-t / 0.18) * std::sin(phase) + (t < 0.002 ? 0.3 * noise.next() : 0.0), 0.5);
            }
        } else {  // snare: a noise burst over a short tone
            double previous = 0.0;
            for (size_t i = At(start); i < At(start + 0.25); ++i) {
                double t = i / kRate - start;
                double white = noise.next(), bright = white - 0.6 * previous;  // tilt towards the top
                previous = white;
                double v = 0.22 * std::exp(-t / 0.07) * bright + 0.15 * std::exp(-t / 0.04) * std::sin(2 * kPi * 190 * t);
                out.add(i, v, 0.45);
            }
        }
    }
    // Hi-hat on every eighth note.
    for (int eighth = 0; eighth < 32; ++eighth) {
        double start = eighth * kBeat / 2, previous = 0.0;
        double level = eighth % 2 ? 0.05 : 0.08;
        for (size_t i = At(start); i < At(start + 0.06); ++i) {
            double t = i / kRate - start, white = noise.next();
            // The difference of successive noise samples cancels low frequencies and doubles the
            // highest ones, leaving a thin hiss.
            out.add(i, level * std::exp(-t / 0.015) * (white - previous), 0.25);
            previous = white;
        }
    }
    // Ride cymbal on every beat: inharmonic partials up high keep the top octaves busy.
    const double partials[] = {3170, 4410, 5390, 6830, 8120, 9470, 11230, 13050};
    for (int beat = 0; beat < 16; ++beat) {
        double start = beat * kBeat, previous = 0.0;
        for (size_t i = At(start); i < At(start + 0.45); ++i) {
            double t = i / kRate - start, white = noise.next(), v = 0.4 * (white - previous);
            previous = white;
            // The frequency also serves as a phase offset in radians, so the partials do not all
            // start at zero together.
            for (double f : partials) v += 0.12 * std::sin(2 * kPi * f * t + f);
            out.add(i, 0.05 * std::exp(-t / 0.22) * std::min(1.0, t / 0.001) * v, 0.8);
        }
    }
    // A clap-like double onset before the last bar.
    for (double start : {11.5 * kBeat, 11.5 * kBeat + 0.012, 11.75 * kBeat}) {
        for (size_t i = At(start); i < At(start + 0.05); ++i) {
            double t = i / kRate - start;
            out.add(i, 0.25 * std::exp(-t / 0.01) * noise.next(), 0.7);
        }
    }
}

// Two-pole resonator with unit gain at DC; cascaded ones shape a glottal source into a vowel.
struct Resonator {
    // These defaults pass the input through unchanged until tune is called.
    double a = 1, b = 0, c = 0, y1 = 0, y2 = 0;
    // Places a pole pair at the given frequency; a positive bandwidth keeps its radius below 1, so
    // the ringing dies away. Only the coefficients change and y1 and y2 stay, so retuning during a
    // note carries on from the current sound.
    void tune(double frequency, double bandwidth)
    {
        c = -std::exp(-2 * kPi * bandwidth / kRate);
        b = 2 * std::exp(-kPi * bandwidth / kRate) * std::cos(2 * kPi * frequency / kRate);
        a = 1 - b - c;
    }
    double run(double x)
    {
        double y = a * x + b * y1 + c * y2;
        y2 = y1;
        y1 = y;
        return y;
    }
};

void AddVoice(Stereo& out, Noise& noise)
{
    struct Vowel {
        double f[4];
    };
    const Vowel a{{730, 1090, 2440, 3400}}, e{{530, 1840, 2480, 3500}}, i{{270, 2290, 3010, 3600}},
        o{{570, 840, 2410, 3400}}, u{{300, 870, 2240, 3400}};
    const double bandwidths[4] = {60, 90, 120, 160};
    struct Syllable {
        double beat, beats;
        int midi;
        const Vowel* from;
        const Vowel* to;
        bool fricative;  // an "s" before the vowel
    };
    const Syllable syllables[] = {
        {4, 1, 57, &a, &a, false},  {5, 1, 60, &o, &u, false}, {6, 2, 64, &a, &e, true},
        {8, 1, 65, &e, &i, false},  {9, 1, 64, &i, &a, true},  {10, 2, 60, &u, &o, false},
        {12, 1, 62, &o, &a, false}, {13, 1, 59, &e, &e, true}, {14, 1.8, 60, &a, &o, false},
    };
    for (const Syllable& s : syllables) {
        double start = s.beat * kBeat, length = s.beats * kBeat * 0.92, f0 = MidiToHz(s.midi);
        Resonator formants[4];
        double phase = 0.0;
        // The hiss starts before the beat, so a fricative syllable must begin at least 0.07 s into
        // the piece, or At would get a negative time. The first one is at beat 6, which is 3 s.
        if (s.fricative) {  // 70 ms of hiss leading into the vowel
            double previous = 0.0;
            for (size_t n = At(start - 0.07); n < At(start); ++n) {
                double t = n / kRate - (start - 0.07), white = noise.next();
                out.add(n, 0.06 * std::sin(kPi * t / 0.07) * (white - 0.9 * previous), 0.5);
                previous = white;
            }
        }
        for (size_t n = At(start); n < At(start + length + 0.1); ++n) {
            double t = n / kRate - start;
            double glide = std::min(1.0, t / length);
            // The remainder is zero at the note's first sample, so the filters are tuned before
            // their first use.
            if ((n - At(start)) % 32 == 0) {  // formants move slowly; retune every 0.7 ms
                // Linear from one vowel to the next: from e to i the first formant goes from 530
                // to 270 Hz and is at 400 halfway.
                for (int k = 0; k < 4; ++k) formants[k].tune(s.from->f[k] + (s.to->f[k] - s.from->f[k]) * glide, bandwidths[k]);
            }
            double vibrato = 1.0 + 0.012 * std::sin(2 * kPi * 5.0 * t) * std::min(1.0, t / 0.3);
            double scoop = 1.0 - 0.03 * std::exp(-t / 0.05);  // singers approach a note from below
            phase += 2 * kPi * f0 * vibrato * scoop / kRate;
            // Glottal source: harmonics falling at 12 dB per octave, up to 5 kHz.
            double source = 0.0;
            // The limit uses the steady f0, not the vibrato pitch, so the number of harmonics
            // stays the same through a note; at 220 Hz there are 22.
            for (int k = 1; k * f0 < 5000.0; ++k) source += std::sin(k * phase) / (double(k) * k);
            source += 0.02 * noise.next();  // breath
            double v = source;
            // The resonators run in series, each one filtering the output of the one before.
            for (Resonator& r : formants) v = r.run(v);
            out.add(n, 0.5 * Envelope(t, length, 0.04, 0.3, 0.85, 0.1) * v, 0.5);
        }
    }
}

}  // namespace

std::vector<float> SynthesiseDemoPiece()
{
    const size_t n = At(kDuration);
    Stereo mix(n);
    Noise noise;
    AddPad(mix);
    AddBass(mix);
    AddMelody(mix);
    AddDrums(mix, noise);
    AddVoice(mix, noise);
    // The small floor avoids dividing by zero if the mix is silent.
    double peak = 1e-9;
    for (size_t i = 0; i < n; ++i) peak = std::max({peak, std::fabs(mix.left[i]), std::fabs(mix.right[i])});
    // About 0.891 over the peak. One gain for both sides keeps the stereo balance.
    const double gain = std::pow(10.0, -1.0 / 20.0) / peak;
    std::vector<float> out(2 * n);
    for (size_t i = 0; i < n; ++i) {
        // Fades in over the first 441 samples and out over the last 13230. Being at most 1, the
        // fade cannot push a sample above the measured peak.
        double fade = std::min({1.0, i / (0.01 * kRate), (n - i) / (0.3 * kRate)});
        out[2 * i] = static_cast<float>(mix.left[i] * gain * fade);
        out[2 * i + 1] = static_cast<float>(mix.right[i] * gain * fade);
    }
    return out;
}

}  // namespace qarcli
