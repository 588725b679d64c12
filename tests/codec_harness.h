// Test support for coding generated signals through the public entry points:
// an encoder and a decoder of one catalogue entry joined by a ring of packed
// bytes, signal generators, and the measures the round-trip tests assert on.
#ifndef QAR_TESTS_CODEC_HARNESS_H
#define QAR_TESTS_CODEC_HARNESS_H

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "qar/qar.h"

namespace harness {

constexpr double kPi = 3.14159265358979323846;

struct EntryInfo {
    int entry;
    int channels;
    int frameLength;     // samples per channel per frame
    double sampleRate;
    int bitsPerFrame;
};

inline EntryInfo DescribeEntry(int entry) {
    FormatDescription d;
    std::memset(&d, 0, sizeof d);
    CodecGetFormatInfo(static_cast<uint16_t>(2 * entry), &d);
    return {entry, d.channelCount, d.samplesPerFrame, static_cast<double>(d.sampleRate),
            static_cast<int>(d.bitsPerFrame[0])};
}

// Encoder and decoder of one entry. Continuous mode shares one ring (frames run
// into each other and wrap); per-frame mode starts every frame at byte 0 of its
// own ring, so a frame can be replaced by the 4-bit missing-frame mark.
struct CodecPair {
    EntryInfo info{};
    CodecHandle *encoder = nullptr;
    CodecHandle *decoder = nullptr;
    std::vector<uint8_t> ring;
    std::vector<uint8_t> decoderRing;
    StreamBuffer encodeStream{};
    StreamBuffer decodeStream{};
    bool perFrame = false;

    bool Open(int entry, bool separateFrames = false, uint16_t ringBytes = 1001) {
        info = DescribeEntry(entry);
        perFrame = separateFrames;
        ring.assign(ringBytes, 0);
        decoderRing.assign(ringBytes, 0);
        if (CodecOpenEncoder(static_cast<uint16_t>(2 * entry), &encoder) != QAR_OK) return false;
        if (CodecOpenDecoder(static_cast<uint16_t>(2 * entry), &decoder) != QAR_OK) return false;
        encodeStream = StreamBuffer{};
        encodeStream.packed = ring.data();
        encodeStream.packedSize = ringBytes;
        decodeStream = StreamBuffer{};
        decodeStream.packed = separateFrames ? decoderRing.data() : ring.data();
        decodeStream.packedSize = ringBytes;
        return true;
    }
    ~CodecPair() {
        if (encoder) CodecCloseEncoder(&encoder);
        if (decoder) CodecCloseDecoder(&decoder);
    }

    // One frame in, one frame out (interleaved PCM). `lost` hands the decoder the
    // missing-frame mark instead of the frame just coded.
    bool Step(const int16_t *in, int16_t *out, bool lost = false) {
        encodeStream.pcm = const_cast<int16_t *>(in);
        if (perFrame) encodeStream.writeCursor = BitCursor{0, 0};
        if (CodecEncodeFrame(encoder, &encodeStream) != QAR_OK) return false;
        if (perFrame) {
            if (lost) {
                std::fill(decoderRing.begin(), decoderRing.end(), 0);
                decoderRing[0] = 0x0F;
            } else {
                decoderRing = ring;
                decodeStream.packed = decoderRing.data();
            }
            decodeStream.readCursor = BitCursor{0, 0};
        }
        decodeStream.pcm = out;
        return CodecDecodeFrame(decoder, &decodeStream) == QAR_OK;
    }
};

// Codes a whole interleaved signal (padded to whole frames plus `extraFrames` of
// silence so the codec's delay drains). `lostFrames` lists frames to drop.
inline std::vector<int16_t> CodeSignal(int entry, const std::vector<int16_t> &signal, int extraFrames = 3,
                                       const std::vector<int> &lostFrames = {}, bool *ok = nullptr,
                                       uint32_t profile = QAR_PROFILE_REFERENCE) {
    CodecPair pair;
    bool fine = pair.Open(entry, !lostFrames.empty()) && CodecSetEncoderProfile(pair.encoder, profile) == QAR_OK;
    const int frame = pair.info.frameLength * pair.info.channels;
    const int frames = static_cast<int>((signal.size() + frame - 1) / frame) + extraFrames;
    std::vector<int16_t> in(static_cast<size_t>(frames) * frame, 0), out(in.size(), 0);
    std::copy(signal.begin(), signal.end(), in.begin());
    for (int f = 0; f < frames && fine; ++f) {
        const bool lost = std::find(lostFrames.begin(), lostFrames.end(), f) != lostFrames.end();
        fine = pair.Step(in.data() + static_cast<size_t>(f) * frame, out.data() + static_cast<size_t>(f) * frame, lost);
    }
    if (ok) *ok = fine;
    return out;
}

// --- Signals (mono float, scaled to int16 by the callers) ----------------------

inline std::vector<float> Tone(double frequency, double amplitude, int samples, double rate, double phase = 0.0) {
    std::vector<float> s(samples);
    for (int i = 0; i < samples; ++i) s[i] = static_cast<float>(amplitude * std::sin(2 * kPi * frequency * i / rate + phase));
    return s;
}

inline std::vector<float> Chord(const std::vector<double> &frequencies, double amplitude, int samples, double rate) {
    std::vector<float> s(samples, 0.0f);
    for (size_t k = 0; k < frequencies.size(); ++k) {
        std::vector<float> t = Tone(frequencies[k], amplitude / frequencies.size(), samples, rate, 0.7 * k);
        for (int i = 0; i < samples; ++i) s[i] += t[i];
    }
    return s;
}

// White noise shaped by a one-pole low-pass (tilt < 0 darkens it).
inline std::vector<float> Noise(double amplitude, int samples, unsigned seed, double tilt = 0.0) {
    std::mt19937 rng(seed);
    std::normal_distribution<double> gauss(0.0, 1.0);
    std::vector<float> s(samples);
    double state = 0.0;
    for (int i = 0; i < samples; ++i) {
        const double w = gauss(rng);
        state = tilt * state + w;
        s[i] = static_cast<float>(amplitude * state * std::sqrt(1.0 - tilt * tilt));
    }
    return s;
}

// A voice-like signal: a glottal pulse train with drifting pitch through three
// formant resonators, in syllables with pauses.
inline std::vector<float> SpeechLike(double amplitude, int samples, double rate, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> uni(-1.0, 1.0);
    const double formants[3] = {650.0, 1100.0, 2600.0};
    const double bandwidths[3] = {80.0, 120.0, 200.0};
    double y1[3] = {0, 0, 0}, y2[3] = {0, 0, 0};
    std::vector<float> s(samples);
    double phase = 0.0;
    for (int i = 0; i < samples; ++i) {
        const double t = i / rate;
        const double pitch = 120.0 + 30.0 * std::sin(2 * kPi * 1.3 * t);
        phase += pitch / rate;
        double excitation = 0.0;
        if (phase >= 1.0) {
            phase -= 1.0;
            excitation = 1.0;
        }
        excitation += 0.02 * uni(rng);
        const double syllable = std::max(0.0, std::sin(2 * kPi * 3.0 * t));
        double out = 0.0;
        for (int f = 0; f < 3; ++f) {
            const double r = std::exp(-kPi * bandwidths[f] / rate);
            const double c = 2 * r * std::cos(2 * kPi * formants[f] / rate);
            const double y = excitation + c * y1[f] - r * r * y2[f];
            y2[f] = y1[f];
            y1[f] = y;
            out += y * (1.0 - r);
        }
        s[i] = static_cast<float>(amplitude * syllable * out);
    }
    return s;
}

// Decaying noise bursts at a fixed interval over a quiet tone.
inline std::vector<float> Transients(double amplitude, int samples, double rate, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<double> gauss(0.0, 1.0);
    std::vector<float> s = Tone(300.0, 0.05 * amplitude, samples, rate);
    const int interval = static_cast<int>(0.25 * rate);
    for (int start = interval / 2; start < samples; start += interval)
        for (int i = start; i < samples && i < start + static_cast<int>(0.03 * rate); ++i)
            s[i] += static_cast<float>(amplitude * gauss(rng) * std::exp(-(i - start) / (0.004 * rate)));
    return s;
}

inline std::vector<int16_t> ToPcm(const std::vector<float> &left, const std::vector<float> *right = nullptr) {
    const int channels = right ? 2 : 1;
    std::vector<int16_t> pcm(left.size() * channels);
    auto clip = [](double v) { return static_cast<int16_t>(std::max(-32767.0, std::min(32767.0, std::round(v)))); };
    for (size_t i = 0; i < left.size(); ++i) {
        pcm[i * channels] = clip(left[i]);
        if (right) pcm[i * channels + 1] = clip((*right)[i]);
    }
    return pcm;
}

inline std::vector<double> Channel(const std::vector<int16_t> &pcm, int channels, int channel) {
    std::vector<double> s(pcm.size() / channels);
    for (size_t i = 0; i < s.size(); ++i) s[i] = pcm[i * channels + channel];
    return s;
}

// --- Measures ---------------------------------------------------------------------

// Lag (0 .. maxLag) at which the output best matches the input (normalised correlation).
inline int BestLag(const std::vector<double> &in, const std::vector<double> &out, int maxLag, int from, int count) {
    int best = 0;
    double bestScore = -2.0;
    for (int lag = 0; lag <= maxLag; ++lag) {
        double xy = 0, xx = 0, yy = 0;
        for (int i = from; i < from + count; ++i) {
            const double x = in[i], y = out[i + lag];
            xy += x * y;
            xx += x * x;
            yy += y * y;
        }
        const double score = xy / std::sqrt(xx * yy + 1e-30);
        if (score > bestScore) {
            bestScore = score;
            best = lag;
        }
    }
    return best;
}

// Mean segmental SNR in dB over segments of `segment` samples where the input is
// not silent; each segment's SNR is limited to [-10, 40] dB as usual.
inline double SegmentalSnr(const std::vector<double> &in, const std::vector<double> &out, int delay, int from,
                           int to, int segment) {
    double sum = 0.0;
    int count = 0;
    for (int start = from; start + segment <= to; start += segment) {
        double signal = 0, noise = 0;
        for (int i = start; i < start + segment; ++i) {
            const double e = out[i + delay] - in[i];
            signal += in[i] * in[i];
            noise += e * e;
        }
        if (signal < segment * 1.0) continue;
        sum += std::max(-10.0, std::min(40.0, 10.0 * std::log10(signal / (noise + 1e-9))));
        ++count;
    }
    return count ? sum / count : 0.0;
}

// Power spectrum (Hann window, plain DFT on a power-of-two length) of x[from ..].
inline std::vector<double> PowerSpectrum(const std::vector<double> &x, int from, int n) {
    std::vector<double> re(n), im(n, 0.0);
    for (int i = 0; i < n; ++i) re[i] = x[from + i] * (0.5 - 0.5 * std::cos(2 * kPi * (i + 0.5) / n));
    // Iterative radix-2 transform.
    for (int i = 1, j = 0; i < n; ++i) {
        int bit = n >> 1;
        for (; j & bit; bit >>= 1) j ^= bit;
        j ^= bit;
        if (i < j) std::swap(re[i], re[j]);
    }
    for (int len = 2; len <= n; len <<= 1) {
        const double angle = -2 * kPi / len;
        for (int i = 0; i < n; i += len)
            for (int k = 0; k < len / 2; ++k) {
                const double wr = std::cos(angle * k), wi = std::sin(angle * k);
                const double xr = re[i + k + len / 2] * wr - im[i + k + len / 2] * wi;
                const double xi = re[i + k + len / 2] * wi + im[i + k + len / 2] * wr;
                re[i + k + len / 2] = re[i + k] - xr;
                im[i + k + len / 2] = im[i + k] - xi;
                re[i + k] += xr;
                im[i + k] += xi;
            }
    }
    std::vector<double> p(n / 2 + 1);
    for (int k = 0; k <= n / 2; ++k) p[k] = re[k] * re[k] + im[k] * im[k];
    return p;
}

// Energies (dB) of `bands` bands of equal width on a logarithmic axis from 100 Hz
// to `top` Hz, averaged over consecutive windows of n samples.
inline std::vector<double> BandEnergiesDb(const std::vector<double> &x, int from, int to, double rate, double top,
                                          int bands, int n = 1024) {
    std::vector<double> energy(bands, 0.0);
    for (int start = from; start + n <= to; start += n / 2) {
        const std::vector<double> p = PowerSpectrum(x, start, n);
        for (int k = 1; k <= n / 2; ++k) {
            const double f = k * rate / n;
            if (f < 100.0 || f >= top) continue;
            const int b = static_cast<int>(bands * std::log(f / 100.0) / std::log(top / 100.0));
            energy[std::min(b, bands - 1)] += p[k];
        }
    }
    for (double &e : energy) e = 10.0 * std::log10(e + 1e-3);
    return energy;
}

}  // namespace harness

#endif
