// Voiced onsets after a short pause: the tuned encoder's block choice must keep
// the coding noise of a word out of the pause before it, where the reference
// encoder's long blocks spread it.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "codec_harness.h"
#include "encoder/processor_check.h"
#include "qar/qar.h"

namespace {

struct Words {
    std::vector<int16_t> pcm;
    std::vector<int> onsets;  // first sample of each word's rise
};

// Words of a voiced pulse train through one formant, each 200 ms long, rising
// within 5 ms and falling over 30 ms, after 95 ms pauses of room noise (10 LSB),
// short enough for the transient detector's peak tracker to remember the word
// before; every second word is 6 dB quieter. The whole recording ends at 0.23 of
// the sampling rate, as recordings made at a lower rate do: the cepstral peak test
// then flags the frames tonal, and the detector asks for more of a rise.
Words MakeWords(const harness::EntryInfo &info) {
    const double rate = info.sampleRate;
    const int count = 12;
    const double period = 0.33;
    const int samples = static_cast<int>((0.6 + count * period + 0.1) * rate);
    std::vector<float> s = harness::Noise(10.0, samples, 7u);
    Words w;
    const double r = std::exp(-harness::kPi * 150.0 / rate);
    const double c = 2.0 * r * std::cos(2.0 * harness::kPi * 700.0 / rate);
    const int rise = static_cast<int>(0.005 * rate), hold = static_cast<int>(0.2 * rate);
    const int fall = static_cast<int>(0.03 * rate);
    for (int k = 0; k < count; ++k) {
        // Onsets at odd offsets, so they fall at different places within the frames.
        const int onset = static_cast<int>((0.55 + period * k) * rate);
        w.onsets.push_back(onset);
        const double level = 9000.0 * (1.0 - r) * (k % 2 ? 0.5 : 1.0);
        double y1 = 0.0, y2 = 0.0, phase = 0.0;
        for (int i = 0; i < rise + hold + fall; ++i) {
            phase += (130.0 + 20.0 * i / rate) / rate;
            double excitation = 0.0;
            if (phase >= 1.0) {
                phase -= 1.0;
                excitation = 1.0;
            }
            const double y = excitation + c * y1 - r * r * y2;
            y2 = y1;
            y1 = y;
            double gain = 1.0;
            if (i < rise) gain = std::pow(10.0, -2.0 * (1.0 - double(i) / rise));
            else if (i >= rise + hold) gain = 1.0 - double(i - rise - hold) / fall;
            s[onset + i] += static_cast<float>(level * gain * y);
        }
    }
    {
        // Blackman-windowed sinc low-pass.
        const int taps = 255, half = taps / 2;
        const double cut = 0.23;
        std::vector<double> h(taps);
        for (int i = 0; i < taps; ++i) {
            const double t = i - half;
            const double sinc = t == 0 ? 2 * cut : std::sin(2 * harness::kPi * cut * t) / (harness::kPi * t);
            h[i] = sinc * (0.42 - 0.5 * std::cos(2 * harness::kPi * i / (taps - 1)) + 0.08 * std::cos(4 * harness::kPi * i / (taps - 1)));
        }
        std::vector<float> f(s.size(), 0.0f);
        for (size_t n = 0; n < s.size(); ++n) {
            double acc = 0.0;
            for (int i = 0; i < taps; ++i) {
                const long m = static_cast<long>(n) + half - i;
                if (m >= 0 && m < static_cast<long>(s.size())) acc += h[i] * s[m];
            }
            f[n] = static_cast<float>(acc);
        }
        s = f;
    }
    std::vector<float> right = s;
    w.pcm = harness::ToPcm(s, info.channels == 2 ? &right : nullptr);
    return w;
}

struct Measure {
    double pauseEnergy;  // coding error over the 30 ms that end 5 ms before each rise
    double wordSnr;      // segmental SNR over the words
    double lowPauseEnergy;  // the same error below 8 kHz (all of it at 16 kHz and below)
};

Measure CodeAndMeasure(int entry, const Words &w, uint32_t profile) {
    const harness::EntryInfo info = harness::DescribeEntry(entry);
    const std::vector<int16_t> out = harness::CodeSignal(entry, w.pcm, 3, {}, nullptr, profile);
    const std::vector<double> in = harness::Channel(w.pcm, info.channels, 0);
    std::vector<double> inPadded(out.size() / info.channels, 0.0);
    std::copy(in.begin(), in.end(), inPadded.begin());
    const std::vector<double> dec = harness::Channel(out, info.channels, 0);
    const int delay = harness::BestLag(inPadded, dec, 3 * info.frameLength, w.onsets[0], info.frameLength);
    Measure m{0.0, 0.0, 0.0};
    const int before = static_cast<int>(0.035 * info.sampleRate), gap = static_cast<int>(0.005 * info.sampleRate);
    // The error below 8 kHz: a Blackman-windowed sinc low-pass of the error.
    const int taps = 255, half = taps / 2;
    const double cut = info.sampleRate > 16000 ? 8000.0 / info.sampleRate : 0.5;
    std::vector<double> h(taps);
    for (int i = 0; i < taps; ++i) {
        const double t = i - half;
        const double sinc = t == 0 ? 2 * cut : std::sin(2 * harness::kPi * cut * t) / (harness::kPi * t);
        h[i] = sinc * (0.42 - 0.5 * std::cos(2 * harness::kPi * i / (taps - 1)) + 0.08 * std::cos(4 * harness::kPi * i / (taps - 1)));
    }
    for (int onset : w.onsets)
        for (int i = onset - before; i < onset - gap; ++i) {
            const double e = dec[i + delay] - inPadded[i];
            m.pauseEnergy += e * e;
            double low = 0.0;
            for (int j = 0; j < taps; ++j) low += h[j] * (dec[i + half - j + delay] - inPadded[i + half - j]);
            m.lowPauseEnergy += low * low;
        }
    for (int onset : w.onsets)
        m.wordSnr += harness::SegmentalSnr(inPadded, dec, delay, onset, onset + static_cast<int>(0.2 * info.sampleRate),
                                           static_cast<int>(0.01 * info.sampleRate)) /
                     w.onsets.size();
    return m;
}

TEST(TunedOnsets, LessNoiseInThePauseBeforeAVoicedOnset) {
    // Both arithmetic paths of the residual search take the same block choice.
    for (int integerPath : {0, 1}) {
        OverrideIntegerPath(integerPath);
        for (int entry : {2, 4, 6, 11, 12}) {
            SCOPED_TRACE(testing::Message() << "entry " << entry << (integerPath ? ", 16-bit path" : ", float path"));
            const Words w = MakeWords(harness::DescribeEntry(entry));
            const Measure reference = CodeAndMeasure(entry, w, QAR_PROFILE_REFERENCE);
            const Measure tuned = CodeAndMeasure(entry, w, QAR_PROFILE_TUNED);
            const double gainDb = 10.0 * std::log10(reference.pauseEnergy / (tuned.pauseEnergy + 1e-9));
            const double lowGainDb =
                10.0 * std::log10(reference.lowPauseEnergy / (tuned.lowPauseEnergy + 1e-9));
            // Below 8 kHz measured 2.4 to 4.3 dB less. Over the whole band 0.6 to 4.3
            // dB less: at 44.1 kHz the speech tilt lowers the weights above 8 kHz for
            // words in mono and in stereo with a silent side, and the noise it moves
            // there fills part of each pause (without that cut 1.2 to 2.5 dB at 44.1
            // kHz stereo, 1.9 to 3.2 below 8 kHz).
            EXPECT_GT(lowGainDb, 1.5);
            EXPECT_GT(gainDb, 0.3);
            // The shorter blocks must not cost the word itself much.
            EXPECT_GT(tuned.wordSnr, reference.wordSnr - 0.75);
        }
    }
    OverrideIntegerPath(-1);
}

}  // namespace
