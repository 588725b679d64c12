// The tuned encoder's speech tilt: a stream whose level keeps dropping into
// pauses takes weights raised at the low frequencies (and, in mono at 22.05 and
// 44.1 kHz, lowered above 8 kHz; so for mono material in stereo at 44.1 kHz when
// it pauses often and in several places). Checked on the pause tracker's
// verdicts for level patterns of speech and of music, and on coded speech,
// where the tilt must buy cleaner low harmonics, against the band above, than
// where the pauses are filled.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "bitstream/frame_record.h"
#include "codec_harness.h"
#include "encoder/encoder_state.h"
#include "encoder/processor_check.h"
#include "encoder/speech_tilt.h"
#include "qar/qar.h"

namespace {

struct LevelPattern {
    const char *name;
    int leadInFrames;     // digitally silent frames before the first sound
    int soundFrames;      // frames of the pattern after them
    int period;           // frames per cycle of the pattern (0: steady)
    int quietFrames;      // frames of each cycle at `quietDb`
    double quietDb;       // level of the quiet frames against the others
    bool speech;          // the tracker's verdict: share 1 (or 0)
};

struct Shares {
    float tilt, silentSideCut;
};

// The tracker's speech share (and the share of the cut for a silent side) after
// the lead-in and the pattern's frames, fed spectra of the pattern's levels (60
// frames: 2.8 to 3.8 s, the history full).
Shares SharesAfter(int entry, uint32_t profile, const LevelPattern &p) {
    CodecHandle *handle = nullptr;
    if (CodecOpenEncoder(static_cast<uint16_t>(2 * entry), &handle) != QAR_OK) {
        ADD_FAILURE() << "entry " << entry << " does not open";
        return {-1.0f, -1.0f};
    }
    EXPECT_EQ(CodecSetEncoderProfile(handle, profile), QAR_OK);
    EncoderState *state = static_cast<EncoderState *>(handle->state);
    const int32_t count = state->config.longBlockLength * state->config.channelCount;
    std::vector<float> spectrum(count);
    for (int f = 0; f < p.leadInFrames + p.soundFrames; ++f) {
        const int sounding = f - p.leadInFrames;
        double amplitude = sounding < 0 ? 0.0 : 3000.0;
        if (sounding >= 0 && p.period > 0 && sounding % p.period < p.quietFrames)
            amplitude *= std::pow(10.0, p.quietDb / 20.0);
        for (int32_t k = 0; k < count; ++k) spectrum[k] = static_cast<float>(k % 3 == 0 ? amplitude : -0.5 * amplitude);
        TrackSpeechPauses(spectrum.data(), state);
    }
    const Shares shares = {state->pauseTracker.speechShare, state->pauseTracker.silentSideCutShare};
    CodecCloseEncoder(&handle);
    return shares;
}

float ShareAfter(int entry, uint32_t profile, const LevelPattern &p) { return SharesAfter(entry, profile, p).tilt; }

TEST(SpeechTilt, PausesBetweenWordsMarkSpeechQuietNotesAndALeadInDoNot) {
    const LevelPattern patterns[] = {
        {"steady", 0, 60, 0, 0, 0.0, false},
        {"a note 10 dB quieter every sixth frame", 0, 60, 6, 1, -10.0, false},
        {"a quiet passage 12 dB down, a third of the time", 0, 60, 21, 7, -12.0, false},
        // Half a second into a sound after two seconds of digital silence (the
        // encoder's priming is such a lead-in): none of it is a pause.
        {"a steady sound after a silent lead-in", 43, 10, 0, 0, 0.0, false},
        {"words: two frames of three 30 dB down", 0, 60, 3, 2, -30.0, true},
        {"phrases: three frames of ten 40 dB down", 0, 60, 10, 3, -40.0, true},
        {"words after a silent lead-in", 20, 60, 7, 2, -35.0, true},
    };
    for (const LevelPattern &p : patterns) {
        SCOPED_TRACE(p.name);
        for (int entry : {0, 1, 2, 3, 4, 6, 11, 12, 14, 15}) {
            SCOPED_TRACE(testing::Message() << "entry " << entry);
            const float share = ShareAfter(entry, QAR_PROFILE_TUNED, p);
            if (p.speech) EXPECT_EQ(share, 1.0f);
            else EXPECT_EQ(share, 0.0f);
        }
    }
    // The reference profile never tilts.
    for (int entry : {0, 3, 6}) EXPECT_EQ(ShareAfter(entry, QAR_PROFILE_REFERENCE, patterns[4]), 0.0f) << entry;
}

// The cut above 8 kHz for mono material in stereo takes a larger share of pauses
// than the tilt, in several places: words, not the one gap between two pieces.
TEST(SpeechTilt, SilentSideCutTakesManySeparatePauses) {
    struct CutPattern {
        LevelPattern levels;
        float cut;
    } patterns[] = {
        {{"words: two frames of six 30 dB down", 0, 60, 6, 2, -30.0, true}, 1.0f},
        // Twelve quiet frames, then a sound: the history holds 30 frames, one pause.
        {{"a gap before a second piece", 0, 30, 60, 12, -40.0, true}, 0.0f},
    };
    for (const CutPattern &p : patterns) {
        SCOPED_TRACE(p.levels.name);
        for (int entry : {12, 13, 14}) {
            const Shares s = SharesAfter(entry, QAR_PROFILE_TUNED, p.levels);
            EXPECT_EQ(s.tilt, 1.0f) << "entry " << entry;
            EXPECT_EQ(s.silentSideCut, p.cut) << "entry " << entry;
        }
    }
}

// The whole tilt at each rate: the boost below lowEdgeHz, the cut above 8 kHz
// (for stereo entries with silentSide: in a frame whose side is silent).
struct TiltCase {
    int entry;
    double lowDb, lowEdgeHz, highDb;
    bool silentSide;
};

TEST(SpeechTilt, EveryBlockOfEveryChannelTakesTheTilt) {
    const TiltCase cases[] = {
        {6, 9.0, 1000.0, -12.0, false},  {14, 9.0, 1000.0, 0.0, false}, {12, 9.0, 1000.0, -12.0, true},
        {14, 9.0, 1000.0, -12.0, true},  {3, 6.0, 1000.0, -12.0, false}, {11, 6.0, 1000.0, 0.0, false},
        {2, 6.0, 1000.0, 0.0, false},    {9, 6.0, 1000.0, 0.0, false},   {0, 3.0, 1500.0, 0.0, false},
        {15, 3.0, 1500.0, 0.0, false},
    };
    for (const TiltCase &tc : cases) {
        const int entry = tc.entry;
        CodecHandle *handle = nullptr;
        ASSERT_EQ(CodecOpenEncoder(static_cast<uint16_t>(2 * entry), &handle), QAR_OK);
        ASSERT_EQ(CodecSetEncoderProfile(handle, QAR_PROFILE_TUNED), QAR_OK);
        EncoderState *state = static_cast<EncoderState *>(handle->state);
        const VariantConfig &c = state->config;
        state->pauseTracker.speechShare = 1.0f;
        state->pauseTracker.silentSideCutShare = 1.0f;
        state->silentSideFrame = tc.silentSide ? 1 : 0;
        for (int kind : {kBlockLong, kBlockMedium, kBlockShort}) {
            SCOPED_TRACE(testing::Message() << "entry " << entry << ", block kind " << kind);
            const int a = kind == kBlockLong ? c.longBlockLength
                                             : (kind == kBlockMedium ? c.mediumBlockLength : c.shortBlockLength);
            std::vector<float> w(c.longBlockLength * c.channelCount, 1.0f);
            TiltWeightsForSpeech(w.data(), kind, state);
            const double binHz = c.sampleRate / (2.0 * a);
            for (size_t i = 0; i < w.size(); ++i) {
                const double f = binHz * (i % a + 0.5);
                double expectedDb = 0.0;
                if (f < tc.lowEdgeHz) expectedDb = tc.lowDb;
                else if (f > 8000.0) expectedDb = tc.highDb;
                ASSERT_NEAR(20.0 * std::log10(w[i]), expectedDb, 0.01) << "coefficient " << i;
            }
        }
        // No pauses, no tilt.
        state->pauseTracker.speechShare = 0.0f;
        std::vector<float> w(c.longBlockLength * c.channelCount, 1.0f);
        TiltWeightsForSpeech(w.data(), kBlockLong, state);
        for (float x : w) ASSERT_EQ(x, 1.0f);
        CodecCloseEncoder(&handle);
    }
}

// Error energy over signal energy in dB, below 1 kHz and from 1 to 8 kHz, over
// the voiced stretches of channel 0 (windows of 2048 samples whose input is loud).
struct BandErrors {
    double lowDb = 0.0, midDb = 0.0;
};

BandErrors MeasureBands(const std::vector<double> &in, const std::vector<double> &out, int delay, double rate,
                        int from, int to) {
    const int n = 2048;
    double lowSignal = 0, lowError = 0, midSignal = 0, midError = 0;
    std::vector<double> error(in.size(), 0.0);
    for (int i = from; i < to; ++i) error[i] = out[i + delay] - in[i];
    for (int start = from; start + n <= to; start += n / 2) {
        double energy = 0.0;
        for (int i = start; i < start + n; ++i) energy += in[i] * in[i];
        if (energy < n * 1e5) continue;  // the pauses and the quiet ends of syllables
        const std::vector<double> ps = harness::PowerSpectrum(in, start, n);
        const std::vector<double> pe = harness::PowerSpectrum(error, start, n);
        for (int k = 1; k <= n / 2; ++k) {
            const double f = k * rate / n;
            if (f < 1000.0) {
                lowSignal += ps[k];
                lowError += pe[k];
            } else if (f < 8000.0) {
                midSignal += ps[k];
                midError += pe[k];
            }
        }
    }
    return {10.0 * std::log10(lowError / lowSignal), 10.0 * std::log10(midError / midSignal)};
}

// Voiced syllables three times a second (silent between them), coded by the tuned
// encoder; `fill` adds a steady tone of the voice's level at 9 kHz, which takes
// the pauses away (the tracker then sees a steady stream) but leaves the band
// below 8 kHz as it was.
BandErrors CodeSyllables(int entry, bool fill) {
    const harness::EntryInfo info = harness::DescribeEntry(entry);
    const int samples = static_cast<int>(6.0 * info.sampleRate);
    std::vector<float> s = harness::SpeechLike(150000.0, samples, info.sampleRate, 5u);
    const std::vector<float> voice = s;
    if (fill) {
        const std::vector<float> tone = harness::Tone(9000.0, 1000.0, samples, info.sampleRate);
        for (int i = 0; i < samples; ++i) s[i] += tone[i];
    }
    std::vector<float> right = s;
    const std::vector<int16_t> pcm = harness::ToPcm(s, info.channels == 2 ? &right : nullptr);
    const std::vector<int16_t> out = harness::CodeSignal(entry, pcm, 3, {}, nullptr, QAR_PROFILE_TUNED);
    const std::vector<double> in = harness::Channel(pcm, info.channels, 0);
    std::vector<double> inPadded(out.size() / info.channels, 0.0);
    std::copy(in.begin(), in.end(), inPadded.begin());
    const std::vector<double> dec = harness::Channel(out, info.channels, 0);
    const int from = static_cast<int>(2.5 * info.sampleRate);  // the tracker's history is full
    // The voice alone finds the delay: the tone matches at every one of its periods.
    std::vector<double> voicePadded(inPadded.size(), 0.0);
    for (int i = 0; i < samples; ++i) voicePadded[i] = voice[i];
    const int delay = harness::BestLag(voicePadded, dec, 3 * info.frameLength, from, static_cast<int>(info.sampleRate));
    return MeasureBands(inPadded, dec, delay, info.sampleRate, from, samples - 4096);
}

// The voice's harmonics below 1 kHz must come out cleaner, against the band above
// them, than where a steady tone fills the pauses.
TEST(SpeechTilt, SpeechWithPausesKeepsItsLowHarmonicsCleaner) {
    for (int path : {0, 1}) {
        OverrideIntegerPath(path);
        for (int entry : {4, 6, 12}) {
            SCOPED_TRACE(testing::Message() << "entry " << entry << (path ? ", 16-bit path" : ", float path"));
            const BandErrors speech = CodeSyllables(entry, false), steady = CodeSyllables(entry, true);
            // Measured: the low band's error 10.5 to 13.3 dB further under its signal
            // than the band from 1 to 8 kHz with the tilt, 3.8 to 4.4 dB without it;
            // with the pauses filled, -0.7 to 4.3 dB.
            EXPECT_GT(speech.midDb - speech.lowDb, 8.0);
            EXPECT_LT(steady.midDb - steady.lowDb, 6.0);
        }
    }
    OverrideIntegerPath(-1);
}

// Syllables with a 10 kHz partial that follows them, coded at 44.1 kHz stereo
// with the same voice in both channels (a silent side) or with the right
// channel 0.99 of the left (a side 46 dB down): the error above 8 kHz against
// the signal there, and from 1 to 8 kHz, over the voiced stretches, in dB.
struct WideBandErrors {
    double midDb, highDb;
};

WideBandErrors CodeBrightSyllables(int entry, double rightScale) {
    const harness::EntryInfo info = harness::DescribeEntry(entry);
    const int samples = static_cast<int>(6.0 * info.sampleRate);
    std::vector<float> s = harness::SpeechLike(150000.0, samples, info.sampleRate, 5u);
    const std::vector<float> tone = harness::Tone(10000.0, 6000.0, samples, info.sampleRate);
    for (int i = 0; i < samples; ++i)
        s[i] += tone[i] * static_cast<float>(std::max(0.0, std::sin(2.0 * harness::kPi * 3.0 * i / info.sampleRate)));
    std::vector<float> right = s;
    for (float &v : right) v *= static_cast<float>(rightScale);
    const std::vector<int16_t> pcm = harness::ToPcm(s, &right);
    const std::vector<int16_t> out = harness::CodeSignal(entry, pcm, 3, {}, nullptr, QAR_PROFILE_TUNED);
    std::vector<double> in = harness::Channel(pcm, 2, 0);
    in.resize(out.size() / 2, 0.0);
    const std::vector<double> dec = harness::Channel(out, 2, 0);
    const int from = static_cast<int>(2.5 * info.sampleRate), to = samples - 4096;
    const int delay = harness::BestLag(in, dec, 3 * info.frameLength, from, static_cast<int>(info.sampleRate));
    const int n = 2048;
    std::vector<double> error(in.size(), 0.0);
    for (int i = from; i < to; ++i) error[i] = dec[i + delay] - in[i];
    double midSignal = 0, midError = 0, highSignal = 0, highError = 0;
    for (int start = from; start + n <= to; start += n / 2) {
        double energy = 0.0;
        for (int i = start; i < start + n; ++i) energy += in[i] * in[i];
        if (energy < n * 1e5) continue;
        const std::vector<double> ps = harness::PowerSpectrum(in, start, n);
        const std::vector<double> pe = harness::PowerSpectrum(error, start, n);
        for (int k = 1; k <= n / 2; ++k) {
            const double f = k * info.sampleRate / n;
            if (f >= 1000.0 && f < 8000.0) {
                midSignal += ps[k];
                midError += pe[k];
            } else if (f >= 8000.0) {
                highSignal += ps[k];
                highError += pe[k];
            }
        }
    }
    return {10.0 * std::log10(midError / midSignal), 10.0 * std::log10(highError / highSignal)};
}

// Mono material in stereo that pauses often moves its noise from below 8 kHz to
// above, as mono does (and its residual search refines its pairs); with a side
// that carries an image the bright partial above 8 kHz keeps its bits.
TEST(SpeechTilt, SilentSideSpeechTradesTheBandAbove8kHz) {
    for (int path : {0, 1}) {
        OverrideIntegerPath(path);
        for (int entry : {12, 14}) {
            SCOPED_TRACE(testing::Message() << "entry " << entry << (path ? ", 16-bit path" : ", float path"));
            const WideBandErrors silent = CodeBrightSyllables(entry, 1.0), imaged = CodeBrightSyllables(entry, 0.99);
            // Measured: from 1 to 8 kHz 3.4 to 9.7 dB less error for the silent side,
            // above 8 kHz 0.66 to 1.07 dB more.
            EXPECT_LT(silent.midDb - imaged.midDb, -2.0);
            EXPECT_GT(silent.highDb - imaged.highDb, 0.4);
        }
    }
    OverrideIntegerPath(-1);
}

}  // namespace
