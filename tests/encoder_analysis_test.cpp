// Encoder analysis: block-type decision, forward transform of a frame,
// spectral envelope and band limit, driven with generated signals.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <vector>

#include "api/heap.h"
#include "dsp/lapped_transform.h"
#include "dsp/lsf_power.h"
#include "encoder/analysis.h"
#include "encoder/lsf_quantiser.h"
#include "encoder/processor_check.h"
#include "tables/codec_constants.h"

namespace {

const double kPi = 3.14159265358979323846;

using Signal = std::function<float(int32_t channel, long t)>;

// An open encoder with an input buffer of its own: block 0 previous, 1 current,
// 2 look-ahead, fed one PCM frame at a time as the entry point does.
struct Encoder {
    // Owned by this struct: filled by InitEncoderState and given back in the destructor. K() and
    // L() read through it, so they may be called only after a successful open.
    EncoderState *s = nullptr;
    // Holds 3 * K * L samples ordered by block, then channel, then sample: sample i of channel c
    // in block b is at (b * K + c) * L + i.
    std::vector<float> buffer;
    // Number of frames pushed so far. The newest one sits in the look-ahead block, so the current
    // block is frame fed - 2 and starts at a negative time until two frames are in.
    long fed = 0;
    FrameRecord record{};

    explicit Encoder(uint32_t code) {
        // A constructor cannot use ASSERT, which returns from the function, so a failed open is
        // recorded here and the buffer stays empty. A test that must stop in that case has to
        // check s itself.
        EXPECT_EQ(InitEncoderState(&s, code), 0);
        if (s) buffer.assign(size_t(3 * K() * L()), 0.0f);
    }
    ~Encoder() { ReleaseEncoderState(&s); }
    int32_t L() const { return s->config.longBlockLength; }
    int32_t K() const { return s->config.channelCount; }
    // The analysis stages take this pointer to the current block and reach K * L samples back for
    // the previous block and forward for the look-ahead, so all three blocks must lie in one piece
    // of memory.
    float *Frame() { return buffer.data() + K() * L(); }
    // Absolute time of the current block's first sample.
    long CurrentStart() const { return (fed - 2) * L(); }

    void Push(const Signal &signal) {
        const int32_t n = K() * L();
        // Moves blocks 1 and 2 down by one. The source lies ahead of the destination, so copying
        // in ascending order never reads a sample that has already been overwritten.
        for (int32_t i = 0; i < 2 * n; ++i) buffer[size_t(i)] = buffer[size_t(i + n)];
        for (int32_t c = 0; c < K(); ++c)
            for (int32_t i = 0; i < L(); ++i) buffer[size_t(2 * n + c * L() + i)] = signal(c, fed * L() + i);
        // Advanced only after the new block is filled, because the signal's time is computed from
        // the old count. Channels are filled one after the other, so a signal with internal state
        // sees the same times again for the second channel.
        ++fed;
    }
    // Advances the encoder by exactly one frame: new input first, then the decision. The frame
    // type state inside s carries over between calls, so tests must call this once a frame, in
    // order, and start a new Encoder for an independent run.
    int32_t Decide(const Signal &signal) {
        Push(signal);
        int32_t flags[2];
        DecideFrameType(s->arena, Frame(), &record, flags, s);
        return record.words[kRecordFrameType];
    }
};

Signal Silence() {
    return [](int32_t, long) { return 0.0f; };
}

Signal Tone(double hz, double rate, float amplitude) {
    // The phase of 0.3 makes the tone start at about 0.296 of its amplitude instead of at zero, so
    // its beginning is a real jump out of the silent buffer. Both channels receive the same
    // samples.
    return [=](int32_t, long t) { return float(amplitude * std::sin(2.0 * kPi * hz * double(t) / rate + 0.3)); };
}

// The successors the state machine allows for each FrameType.
bool TransitionAllowed(int32_t from, int32_t to) {
    // Grouped by the block size the previous frame leads into. After 0, 3 or 5 the signal is in
    // long blocks; 1 and 7 have committed to short ones and leave no choice; 4, 6 and 8 lead into
    // medium blocks. A previous value outside 0 to 8 allows nothing.
    switch (from) {
        case 0: case 3: case 5: return to == 0 || to == 1 || to == 6;
        case 1: case 7: return to == 2;
        case 2: return to == 2 || to == 3 || to == 4;
        case 4: case 6: return to == 7 || to == 8;
        case 8: return to == 7 || to == 8 || to == 5;
        default: return false;
    }
}

const uint32_t kDecisionVariants[] = {0x8080, 0x1110, 0x31110, 0x1616, 0x2224, 0x32224, 0x14448, 0x34448};

// --- Block-type decision ------------------------------------------------------

TEST(BlockType, StationaryTonesStayLong) {
    for (uint32_t code : kDecisionVariants) {
        for (double hz : {110.0, 440.0, 1000.0, 3100.0}) {
            for (float amplitude : {200.0f, 8000.0f, 30000.0f}) {
                // A new encoder for each combination, since the detector's history and the frame
                // type state of one tone would otherwise reach into the next.
                Encoder e(code);
                ASSERT_NE(e.s, nullptr);
                SCOPED_TRACE(testing::Message() << std::hex << code << std::dec << " " << hz << " Hz at " << amplitude);
                const Signal tone = Tone(hz, e.s->config.sampleRate, amplitude);
                for (int f = 0; f < 8; ++f) e.Decide(tone);  // the tone's start is an onset
                for (int f = 0; f < 30; ++f) ASSERT_EQ(e.Decide(tone), kFrameLong) << "frame " << f;
            }
        }
    }
}

TEST(BlockType, SilenceNeverRequestsShortOrMediumBlocks) {
    for (uint32_t code : kDecisionVariants) {
        Encoder e(code);
        for (int f = 0; f < 12; ++f) {
            e.Push(Silence());
            // Starting at -1 makes an output that is never written fail the comparison with 0.
            int32_t tonal = 0, sparse = 0, a = -1, v = -1;
            // The stages are called directly so that the raw requests are visible before the state
            // machine turns them into a frame type. The cepstrum comes first because its tonal
            // flag is an input of the transient detector.
            AnalyseCepstrum(e.Frame(), &tonal, &sparse, e.s);
            DetectTransients(e.s->arena, e.Frame(), tonal, &a, &v, e.s);
            EXPECT_EQ(a, 0);
            EXPECT_EQ(v, 0);
            EXPECT_EQ(sparse, 0);
        }
    }
}

TEST(BlockType, AnIsolatedClickGivesOneShortRunAroundIt) {
    for (uint32_t code : kDecisionVariants) {
        // In units of a block, the click falls inside a block, exactly on a boundary, and just
        // before the next boundary.
        for (double position : {20.3, 21.0, 21.97}) {
            Encoder e(code);
            const int32_t L = e.L(), S = e.s->config.shortBlockLength;
            const long click = long(position * L);
            SCOPED_TRACE(testing::Message() << std::hex << code << std::dec << " click at " << click);
            const Signal signal = [=](int32_t c, long t) {
                // The click lasts three samples and is in channel 0 alone, so in the two-channel
                // variants one active channel has to be enough to trigger the short blocks.
                return c == 0 && t >= click && t < click + 3 ? 20000.0f : 0.0f;
            };
            std::vector<int32_t> types;
            long shortStart = -1;
            for (int f = 0; f < 40; ++f) {
                types.push_back(e.Decide(signal));
                // Remembers where the current block of the first short frame begins. CurrentStart
                // must be read right after Decide, since the next push moves it.
                if (types.back() == kFrameShort && shortStart < 0) shortStart = e.CurrentStart();
            }
            size_t first = 0;
            while (first < types.size() && types[first] == kFrameLong) ++first;
            // Besides proving that the click was noticed, this keeps the lookups at first + 1 and
            // first + 2 below inside the vector.
            ASSERT_LT(first + 6, types.size()) << "the click went unnoticed";
            EXPECT_EQ(types[first], kFrameLongToShort);
            EXPECT_EQ(types[first + 1], kFrameShort);
            // Back to long blocks either at once or, where the click's decay in the
            // silence after it asks for them, through a few medium blocks; never short again.
            size_t back = first + 2;
            if (types[back] == kFrameShortToMedium) {
                ++back;
                while (back < types.size() && types[back] == kFrameMedium) ++back;
                ASSERT_LT(back, types.size());
                EXPECT_EQ(types[back], kFrameMediumToLong) << testing::PrintToString(types);
            } else {
                EXPECT_EQ(types[back], kFrameShortToLong) << testing::PrintToString(types);
            }
            // On the way through medium blocks, back is first + 3 plus the number of medium
            // frames, so this bound allows three of them at most. On the direct way back is first
            // + 2.
            EXPECT_LE(back, first + 6) << testing::PrintToString(types);
            for (size_t i = back + 1; i < types.size(); ++i) EXPECT_EQ(types[i], kFrameLong) << "frame " << i;
            // The short blocks cover the click: from (L - S) / 2 into the previous block
            // to (L + S) / 2 into the current one.
            EXPECT_LE(shortStart - L + (L - S) / 2, click);
            // The click's last sample is click + 2, and the end of the span is exclusive. As an
            // example, L = 512 and S = 64 give a span from 288 samples before the current block to
            // 288 samples into it.
            EXPECT_GT(shortStart + (L + S) / 2, click + 2);
        }
    }
}

TEST(BlockType, OnsetsBringShortBlocksOverTheOnset) {
    std::mt19937 random(7);
    for (uint32_t code : kDecisionVariants) {
        for (int kind = 0; kind < 2; ++kind) {
            Encoder e(code);
            const int32_t L = e.L(), S = e.s->config.shortBlockLength;
            // The fraction puts the onset inside a block and not on a boundary, after twelve
            // blocks of quiet noise in which the detector can settle.
            const long onset = long(12.4 * L);
            const double rate = e.s->config.sampleRate;
            std::normal_distribution<float> noise(0.0f, 1.0f);
            // Both parts are computed in advance so that the signal depends on time alone. Drawing
            // noise inside the lambda would give the second channel other samples. Sixty blocks
            // are ample for the twenty frames pushed below.
            std::vector<float> quiet(static_cast<size_t>(60 * L)), loud(static_cast<size_t>(60 * L));
            for (size_t i = 0; i < quiet.size(); ++i) {
                quiet[i] = 30.0f * noise(random);
                loud[i] = kind == 0 ? float(9000.0 * std::sin(2.0 * kPi * 700.0 * double(i) / rate))
                                    : 6000.0f * noise(random);
            }
            const Signal signal = [&](int32_t, long t) { return t < onset ? quiet[size_t(t)] : loud[size_t(t)]; };
            SCOPED_TRACE(testing::Message() << std::hex << code << std::dec << (kind == 0 ? " tone" : " noise"));
            bool covered = false;
            for (int f = 0; f < 20; ++f) {
                const int32_t type = e.Decide(signal);
                const long start = e.CurrentStart();
                // The short blocks of a frame reach from (L - S) / 2 into the previous block up
                // to, but not including, (L + S) / 2 into the current one. One short frame whose
                // span contains the onset sample is enough.
                if (type == kFrameShort && start - L + (L - S) / 2 <= onset && start + (L + S) / 2 > onset)
                    covered = true;
            }
            EXPECT_TRUE(covered);
        }
    }
}

TEST(BlockType, RandomSignalsNeverTakeAForbiddenTransition) {
    for (uint32_t code : {0x8080u, 0x31616u, 0x2224u, 0x34440u}) {
        Encoder e(code);
        // Seeding with the variant code gives each variant a sequence of its own that is the same
        // on each run, so a reported frame number can be reproduced.
        std::mt19937 random(code);
        std::uniform_real_distribution<double> unit(0.0, 1.0);
        std::normal_distribution<double> gauss(0.0, 1.0);
        const double rate = e.s->config.sampleRate;
        // Segments of silence, noise, tones, click trains and decaying bursts of random
        // level and length, so every request occurs in many combinations.
        long segmentEnd = 0;
        int kind = 0;
        double level = 0.0, hz = 0.0, decay = 0.0;
        long segmentStart = 0;
        const Signal signal = [&](int32_t c, long t) {
            // A new segment is drawn when time passes the end of the old one. Its length is 0.1 to
            // 3.1 blocks, so changes fall at arbitrary places within a block and several can fall
            // into one frame.
            if (t >= segmentEnd) {
                segmentStart = t;
                segmentEnd = t + long(e.L() * (0.1 + 3.0 * unit(random)));
                kind = int(unit(random) * 5.0);
                // The exponent runs from 1 to 4.4, which spreads levels evenly on a logarithmic
                // scale from 10 to about 25000. The decay constant below runs from 2 to 202
                // milliseconds.
                level = std::pow(10.0, 1.0 + 3.4 * unit(random));
                hz = 50.0 + unit(random) * rate * 0.4;
                decay = std::exp(-1.0 / (rate * (0.002 + 0.2 * unit(random))));
            }
            const double age = double(t - segmentStart);
            double v = 0.0;
            switch (kind) {
                case 0: v = 0.0; break;
                case 1: v = level * gauss(random); break;
                case 2: v = level * std::sin(2.0 * kPi * hz * double(t) / rate); break;
                case 3: v = (t - segmentStart) % long(rate / 7.0) < 4 ? level : 0.0; break;
                default: v = level * std::pow(decay, age) * gauss(random); break;
            }
            v *= c == 0 ? 1.0 : 0.5;
            // Limits the sample to the 16-bit range. Gaussian peaks exceed it at high levels, and
            // so can a burst when age is negative, which happens when the second channel goes back
            // to times before the segment that the first channel drew last.
            return float(std::fmax(-32768.0, std::fmin(32767.0, v)));
        };
        int32_t previous = kFrameLong;
        int counts[9] = {};
        for (int f = 0; f < 700; ++f) {
            const int32_t type = e.Decide(signal);
            // Has to come before the count: the successors it accepts lie between 0 and 8, which
            // keeps the index into counts valid.
            ASSERT_TRUE(TransitionAllowed(previous, type)) << previous << " -> " << type << " at frame " << f;
            ++counts[type];
            previous = type;
        }
        // Shows that the run was worth checking. An encoder that stayed in long blocks throughout
        // would pass each transition test above.
        EXPECT_GT(counts[kFrameLong], 0);
        EXPECT_GT(counts[kFrameShort], 0);
    }
}

TEST(BlockType, StateMachineFollowsItsTable) {
    struct Case {
        // The fields previousShort and previousMedium are the requests of the frame before; a and
        // v are the short and medium requests of this frame. Each row below ends with the frame
        // type expected from them.
        int32_t previous, previousShort, previousMedium, a, v, next;
    };
    // In the row 0, 0, 0, 1, 1, 1 both requests arrive and the short one wins. In 2, 1, 0, 0, 0, 2
    // nothing is requested now, yet the previous frame's short request holds the short blocks for
    // one more frame. Types 1 and 7 go to 2 whatever is requested.
    const Case cases[] = {
        {0, 0, 0, 1, 0, 1}, {0, 0, 0, 1, 1, 1}, {3, 0, 0, 0, 1, 6}, {5, 0, 0, 0, 0, 0},
        {1, 0, 0, 0, 0, 2}, {1, 1, 1, 1, 1, 2}, {7, 0, 0, 0, 0, 2},
        {2, 0, 0, 0, 1, 4}, {2, 0, 0, 0, 0, 3}, {2, 1, 0, 0, 0, 2}, {2, 0, 0, 1, 0, 2},
        {4, 0, 0, 1, 0, 7}, {4, 0, 0, 0, 1, 8}, {6, 0, 0, 0, 0, 8}, {6, 0, 1, 1, 1, 7},
        {8, 0, 0, 1, 0, 7}, {8, 0, 0, 0, 1, 8}, {8, 0, 1, 0, 0, 8}, {8, 0, 0, 0, 0, 5},
    };
    for (const Case &k : cases) {
        FrameTypeState state = {k.previous, k.previousShort, k.previousMedium};
        int32_t next = -1;
        ChooseFrameType(k.a, k.v, &next, &state);
        EXPECT_EQ(next, k.next) << "from " << k.previous << " a " << k.a << " v " << k.v << " prev a "
                                << k.previousShort << " prev v " << k.previousMedium;
        // The state must hold this frame's type and requests afterwards, since they are the
        // previous values of the next call. With stale requests the hold for one extra frame would
        // act on the wrong frame.
        EXPECT_EQ(state.previousFrameType, next);
        EXPECT_EQ(state.previousShortRequest, k.a);
        EXPECT_EQ(state.previousMediumRequest, k.v);
    }
}

TEST(BlockType, ARequestInTheLastSubBlockCarriesIntoTheNextFrame) {
    Encoder e(0x8080);
    const int32_t L = e.L(), S = e.s->config.shortBlockLength;
    const int32_t H = e.s->transientDetector->hop;
    for (int f = 0; f < 4; ++f) e.Push(Silence());
    // The last sub-block ends (L + S) / 2 into the look-ahead block.
    const long click = e.CurrentStart() + L + (L + S) / 2 - H / 2 + L;
    int32_t requests[2][2];
    for (int f = 0; f < 2; ++f) {
        e.Push([=](int32_t, long t) { return t == click ? 25000.0f : 0.0f; });
        DetectTransients(e.s->arena, e.Frame(), 0, &requests[f][0], &requests[f][1], e.s);
        if (f == 0) {
            // Checked between the two calls because the second one uses the carried request up. It
            // must read 0 again after that, or one click would keep asking for short blocks.
            EXPECT_EQ(e.s->transientDetector->carriedShortRequest, 1);
        }
    }
    EXPECT_EQ(requests[0][0], 1);
    EXPECT_EQ(requests[1][0], 1) << "carried over";
    EXPECT_EQ(e.s->transientDetector->carriedShortRequest, 0);
}

TEST(BlockType, TonalFlagSelectsTheTonalThresholds) {
    // Thresholds that fire on any steady signal for one flag and never for the other.
    for (int32_t tonal = 0; tonal <= 1; ++tonal) {
        Encoder e(0x38080);
        float *t = e.s->transientDetector->thresholds;  // Pa, Pb, Pc, Pd
        const float fire = 0.5f, never = 1e9f;
        // Elements 0 and 3 decide the medium request, without and with the tonal flag; elements 1
        // and 2 do the same for the short request. The array belongs to the live detector, so the
        // changes act from the next call on.
        t[0] = tonal ? never : fire;
        t[3] = tonal ? fire : never;
        t[1] = t[2] = never;
        const Signal tone = Tone(500.0, 8000.0, 5000.0f);
        int32_t a = 0, v = 0;
        // Several frames of the same tone fill the buffer and the detector's history, so that what
        // is read afterwards is the steady state and not the tone's start.
        for (int f = 0; f < 6; ++f) {
            e.Push(tone);
            DetectTransients(e.s->arena, e.Frame(), tonal, &a, &v, e.s);
        }
        EXPECT_EQ(a, 0);
        EXPECT_EQ(v, 1) << "tonal " << tonal;
        // Now the matching short threshold fires too while the medium one stays as it was. A drop
        // of the medium request to 0 can therefore come only from the short request.
        t[1] = tonal ? never : fire;
        t[2] = tonal ? fire : never;
        e.Push(tone);
        DetectTransients(e.s->arena, e.Frame(), tonal, &a, &v, e.s);
        EXPECT_EQ(a, 1) << "tonal " << tonal;
        EXPECT_EQ(v, 0) << "a short request cancels the medium one";
    }
}

TEST(BlockType, SparseModeSwitchesWithHysteresisOnAnEchoedClick) {
    // A click every 256 samples with an echo 30 samples later, at 8 kHz: the
    // log spectrum of every window is one cosine ripple, so nearly all the
    // cepstral energy sits at the echo's quefrency 15 (the ratio reads 0.97),
    // where sparse mode belongs. Harmonic tones read about 0.5 and stay out.
    Encoder e(0x8080);
    const Signal click = [](int32_t, long t) {
        const long phase = ((t % 256) + 256) % 256;
        return phase == 0 ? 20000.0f : (phase == 30 ? 6000.0f : 0.0f);
    };
    std::mt19937 random(3);
    std::normal_distribution<float> gauss(0.0f, 2000.0f);
    const Signal noise = [&](int32_t, long) { return gauss(random); };
    int32_t flags[2] = {0, 0};
    // Calls the decision directly, because Decide keeps the flags to itself. Here flags[1] is the
    // sparse mode, the same value as in the record.
    for (int f = 0; f < 6; ++f) {
        e.Push(click);
        DecideFrameType(e.s->arena, e.Frame(), &e.record, flags, e.s);
    }
    EXPECT_EQ(flags[1], 1);
    EXPECT_EQ(e.record.words[kRecordSparseMode], 1);
    // Continues with the same encoder, so the mode has to be left from the switched-on state. A
    // new encoder would start without it and prove nothing.
    for (int f = 0; f < 6; ++f) {
        e.Push(noise);
        DecideFrameType(e.s->arena, e.Frame(), &e.record, flags, e.s);
    }
    EXPECT_EQ(flags[1], 0);
}

// --- Forward transform --------------------------------------------------------

// The orthonormal MDCT written out: X[k] = sqrt(2 / a) sum x[n] cos(pi / a (n + 1/2 + a/2)(k + 1/2)).
std::vector<double> DirectMdct(const float *x, int32_t a) {
    std::vector<double> out(static_cast<size_t>(a));
    for (int32_t k = 0; k < a; ++k) {
        double sum = 0.0;
        // Sums all 2 a windowed inputs for each of the a outputs in double precision. This is
        // slow, but it shares no code with the fast transform it is compared with.
        for (int32_t n = 0; n < 2 * a; ++n)
            sum += x[n] * std::cos(kPi / a * (n + 0.5 + a / 2.0) * (k + 0.5));
        out[size_t(k)] = std::sqrt(2.0 / a) * sum;
    }
    return out;
}

// Channel c's sample t samples after the current block starts (t >= -L).
float BufferSample(const Encoder &e, int32_t c, long t) {
    // Rounds towards the earlier block for negative times, where plain integer division would
    // round towards zero. With L = 512, t = -1 gives block 0 and offset 511, t = -512 gives block
    // 0 and offset 0, and t = 600 gives block 2 and offset 88.
    const long block = 1 + (t >= 0 ? t / e.L() : -((-t + e.L() - 1) / e.L()));
    const long offset = t - (block - 1) * e.L();
    return e.buffer[size_t((block * e.K() + c) * e.L() + offset)];
}

TEST(EncoderTransform, EveryFrameTypeMatchesTheDirectTransformOfItsBlocks) {
    for (uint32_t code : {0x8080u, 0x34432u}) {
        Encoder e(code);
        std::mt19937 random(11);
        std::uniform_real_distribution<float> sample(-8000.0f, 8000.0f);
        // Fills all three blocks directly instead of pushing frames. The transform depends on the
        // buffer and the given type, so no decision has to run first.
        for (float &v : e.buffer) v = sample(random);
        const VariantConfig &c = e.s->config;
        const int32_t L = c.longBlockLength;
        std::vector<float> spectrum(static_cast<size_t>(2 * L)), block(4096), first(2048), second(2048);
        for (int32_t type = 0; type <= 8; ++type) {
            SCOPED_TRACE(testing::Message() << std::hex << code << std::dec << " FrameType " << type);
            int32_t kind = -1;
            TransformFrame(e.s->arena, e.Frame(), type, &kind, spectrum.data(), e.s);
            ASSERT_EQ(kind, BlockKindOfFrameType(type));
            const int32_t a = kind == 0 ? L : (kind == 1 ? c.mediumBlockLength : c.shortBlockLength);
            const int32_t n = L / a;
            for (int32_t ch = 0; ch < c.channelCount; ++ch)
                for (int32_t j = 0; j < n; ++j) {
                    // Block j starts (L - a) / 2 + j a into the previous block (0 for long blocks).
                    const long start = -L + (L - a) / 2 + long(j) * a;
                    for (int32_t i = 0; i < a; ++i) {
                        // The window takes its 2 a inputs as two halves, the block's own span and
                        // the a samples after it. Consecutive blocks start a samples apart, so the
                        // second half of one is the first half of the next.
                        first[size_t(i)] = BufferSample(e, ch, start + i);
                        second[size_t(i)] = BufferSample(e, ch, start + a + i);
                    }
                    // Long blocks use the frame type itself as the window shape, because the
                    // transitions to and from long blocks differ in their slopes. Short blocks
                    // share shape 2 and medium blocks shape 8, apart from the two cases below.
                    int32_t shape = kind == 0 ? type : (kind == 2 ? 2 : 8);
                    // A type 4 frame follows short blocks and a type 7 frame precedes them, so
                    // just the first block of the one and the last block of the other need a slope
                    // that matches the short neighbour.
                    if (type == 4 && j == 0) shape = 4;
                    if (type == 7 && j == n - 1) shape = 7;
                    ApplyBlockWindow(first.data(), second.data(), block.data(), shape, &e.s->windows);
                    const std::vector<double> expected = DirectMdct(block.data(), a);
                    double largest = 0.0, worst = 0.0;
                    for (int32_t k = 0; k < a; ++k) {
                        largest = std::fmax(largest, std::fabs(expected[size_t(k)]));
                        worst = std::fmax(worst, std::fabs(expected[size_t(k)] - spectrum[size_t(ch * L + j * a + k)]));
                    }
                    // The error is measured against the block's largest coefficient. A coefficient
                    // that nearly cancels has no useful relative accuracy of its own.
                    EXPECT_LT(worst, 1e-4 * largest) << "channel " << ch << " block " << j;
                }
        }
    }
}

TEST(EncoderTransform, LookAheadAloneGivesNoSpectrum) {
    for (uint32_t code : {0x1616u, 0x38060u}) {
        Encoder e(code);
        const int32_t n = e.K() * e.L();
        for (int32_t i = 0; i < n; ++i) e.buffer[size_t(2 * n + i)] = 10000.0f * std::sin(0.1f * i);
        // Starts at 1 so that a transform that writes nothing fails. The zeros must be exact: no
        // block reaches further than the end of the current block, where the input is still zero.
        std::vector<float> spectrum(static_cast<size_t>(n), 1.0f);
        for (int32_t type = 0; type <= 8; ++type) {
            int32_t kind = -1;
            TransformFrame(e.s->arena, e.Frame(), type, &kind, spectrum.data(), e.s);
            for (float v : spectrum) ASSERT_EQ(v, 0.0f) << "FrameType " << type;
        }
    }
}

TEST(EncoderTransform, FrameTypesAboveEightDoNothing) {
    Encoder e(0x8080);
    std::vector<float> spectrum(static_cast<size_t>(e.L()), 7.0f);
    // The values 42 and 7 are marks: both calls must return without touching the kind or the
    // spectrum.
    int32_t kind = 42;
    TransformFrame(e.s->arena, e.Frame(), 9, &kind, spectrum.data(), e.s);
    TransformFrame(e.s->arena, e.Frame(), kFrameMissing, &kind, spectrum.data(), e.s);
    EXPECT_EQ(kind, 42);
    for (float v : spectrum) EXPECT_EQ(v, 7.0f);
}

TEST(EncoderTransform, GatherCrossesBlocksOfOneChannelOrOfTheMid) {
    const int32_t L = 4, K = 2;
    // Three blocks of two channels: value = 100 block + 10 channel + sample.
    std::vector<float> buffer(static_cast<size_t>(3 * K * L));
    for (int32_t b = 0; b < 3; ++b)
        for (int32_t c = 0; c < K; ++c)
            for (int32_t i = 0; i < L; ++i) buffer[size_t((b * K + c) * L + i)] = float(100 * b + 10 * c + i);
    float out[12];
    GatherChannelSegment(-L + 2, 7, 1, buffer.data() + K * L, out, L, K);
    // Starting two samples before the current block, channel 1 gives samples 2 and 3 of the
    // previous block, four of the current one and one of the look-ahead. Walking straight through
    // memory would run into the other channel, so the gathering has to jump at each block end.
    const float expected[7] = {12, 13, 110, 111, 112, 113, 210};
    for (int i = 0; i < 7; ++i) EXPECT_EQ(out[i], expected[i]) << i;
    GatherChannelSegment(L, 4, 0, buffer.data() + K * L, out, L, K);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(out[i], float(200 + i));
    // The mid signal over the same spans: the mean of the two channels, sample by sample.
    GatherMidSegment(-L + 2, 7, buffer.data() + K * L, out, L);
    // Channel 0 is 10 below channel 1 at each sample, so the mean is channel 1 minus 5. The first
    // value is (2 + 12) / 2 = 7.
    for (int i = 0; i < 7; ++i) EXPECT_EQ(out[i], expected[i] - 5.0f) << i;
    GatherMidSegment(L, 4, buffer.data() + K * L, out, L);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(out[i], float(205 + i));
}

// --- Spectral envelope --------------------------------------------------------

// The all-pole polynomial A(z) (coefficients 0 .. p) rebuilt from frequencies lsf[1..p].
std::vector<double> PredictorFromLsf(const float *lsf, int32_t p) {
    // Multiplies a polynomial by 1 + b1 z^-1 + z^-2, which adds two coefficients. With b1 = -2 cos
    // w this is a pair of zeros on the unit circle at the angle w.
    auto multiply = [](std::vector<double> a, double b1) {
        std::vector<double> out(a.size() + 2, 0.0);
        for (size_t i = 0; i < a.size(); ++i) {
            out[i] += a[i];
            out[i + 1] += b1 * a[i];
            out[i + 2] += a[i];
        }
        return out;
    };
    std::vector<double> P = {1.0, 1.0}, Q = {1.0, -1.0};
    for (int32_t k = 1; k <= p; ++k) {
        std::vector<double> &target = k % 2 ? P : Q;
        target = multiply(target, -2.0 * std::cos(double(lsf[k])));
    }
    std::vector<double> a(static_cast<size_t>(p + 1));
    // Valid for an even order p. P and Q then both have degree p + 1 with last coefficients 1 and
    // -1, which cancel in the sum, so the loop can stop at p.
    for (int32_t i = 0; i <= p; ++i) a[size_t(i)] = 0.5 * (P[size_t(i)] + Q[size_t(i)]);
    return a;
}

double PowerResponse(const std::vector<double> &a, double omega) {
    std::complex<double> sum = 0.0;
    for (size_t i = 0; i < a.size(); ++i) sum += a[i] * std::polar(1.0, -omega * double(i));
    return std::norm(sum);
}

// Ascending frequencies of a plausible envelope: p points with random gaps.
std::vector<float> RandomLsf(std::mt19937 &random, int32_t p) {
    std::uniform_real_distribution<double> gap(0.3, 1.0);
    std::vector<double> g(static_cast<size_t>(p + 1));
    double total = 0.0;
    // Draws p + 1 gaps for p frequencies and scales their sum to pi. The last gap separates the
    // highest frequency from pi, so the values rise strictly and stay inside the open range.
    // Element 0 is left at zero.
    for (double &v : g) total += (v = gap(random));
    std::vector<float> lsf(static_cast<size_t>(p + 1), 0.0f);
    double at = 0.0;
    for (int32_t k = 1; k <= p; ++k) lsf[size_t(k)] = float(at += g[size_t(k - 1)] * kPi / total);
    return lsf;
}

TEST(EnvelopeEvaluation, QuantisedLsfEnvelopeIsTheAllPolePowerResponseOnEveryGrid) {
    std::mt19937 random(5);
    for (uint32_t code : {0x8080u, 0x1616u, 0x34448u}) {
        Encoder e(code);
        const VariantConfig &c = e.s->config;
        const int32_t p = c.lsfOrder, L = c.longBlockLength;
        // The evaluation carries a factor 2 against |A|^2, and each of the p cosine factors is
        // scaled by kEnvelopeCosineScale instead of the textbook 2. Together that gives 2 * (scale
        // / 2)^p.
        const double constant = 2.0 * std::pow(kEnvelopeCosineScale / 2.0, p);
        for (int trial = 0; trial < 5; ++trial) {
            std::vector<float> lsf = RandomLsf(random, p), q(21);
            int32_t record[23] = {};
            // The predictor memory moves on with each trial, so the result also depends on the
            // trials before. The check stays valid because the reference is built from the
            // quantised q and not from lsf.
            QuantiseChannelLsf(e.s->arena, 0, lsf.data(), q.data(), record, e.s->lsfPredictorMemory->channel[0], e.s);
            const std::vector<double> a = PredictorFromLsf(q.data(), p);
            std::vector<float> out(static_cast<size_t>(L));
            float work[20];
            for (int32_t kind = 0; kind < 3; ++kind) {
                const int32_t n = kind == 0 ? L : (kind == 1 ? c.mediumBlockLength : c.shortBlockLength);
                if (kind == 0) {
                    EvaluateLsfEnvelope(q.data(), out.data(), e.s->frequencyCosineTable, p, n, e.s->wideKernels);
                } else {
                    // The coarser grids use the same cosine table as the long one; L tells the
                    // routine the length for which the table was built.
                    EvaluateLsfPowerOnGrid(q.data(), out.data(), L, n, p, work, e.s->frequencyCosineTable);
                }
                for (int32_t i = 0; i < n; ++i) {
                    const double expected = constant * PowerResponse(a, kPi * (i + 0.5) / n);
                    // The tolerance is relative, with a floor of 1e-6 for bins where the response
                    // comes close to zero.
                    ASSERT_NEAR(out[size_t(i)], expected, 2e-4 * expected + 1e-6)
                        << std::hex << code << std::dec << " kind " << kind << " bin " << i;
                }
            }
        }
    }
}

// The 128-bit and (where the machine has it) the 256-bit order-16 forms.
TEST(EnvelopeEvaluation, OrderSixteenFastPathEqualsTheGeneralOne) {
    std::mt19937 random(9);
    Encoder e(0x14440);
    const int32_t L = e.L();
    std::vector<int32_t> forms = {0};
    // The 256-bit form needs both: the kernels compiled in and a processor that can run them.
    if (WideKernelsBuilt() && HasWideVectors()) forms.push_back(1);
    std::vector<float> fast(static_cast<size_t>(L)), general(static_cast<size_t>(L));
    for (int trial = 0; trial < 20; ++trial) {
        const std::vector<float> lsf = RandomLsf(random, 16);
        EvaluateLsfEnvelopeAnyOrder(lsf.data(), general.data(), e.s->frequencyCosineTable, 16, L);
        for (int32_t wide : forms) {
            EvaluateLsfEnvelope(lsf.data(), fast.data(), e.s->frequencyCosineTable, 16, L, wide);
            for (int32_t i = 0; i < L; ++i)
                ASSERT_EQ(fast[size_t(i)], general[size_t(i)]) << i << " form " << wide;
        }
    }
    // Every block length, and lengths whose half is odd or not a multiple of four, on tables of their own.
    for (int32_t n : {2, 6, 10, 12, 14, 64, 512, 1024, 2048}) {
        std::vector<float> table(static_cast<size_t>(2 * n)), a(static_cast<size_t>(n)), b(static_cast<size_t>(n));
        BuildFrequencyCosineTable(table.data(), n);
        for (int trial = 0; trial < 5; ++trial) {
            const std::vector<float> lsf = RandomLsf(random, 16);
            EvaluateLsfEnvelopeAnyOrder(lsf.data(), b.data(), table.data(), 16, n);
            for (int32_t wide : forms) {
                EvaluateLsfEnvelope(lsf.data(), a.data(), table.data(), 16, n, wide);
                // Compares bits, which is stricter than the equality above because it tells 0.0
                // from -0.0. Lengths such as 6 and 10 leave a remainder behind the vector loops,
                // and that remainder must round in the same way.
                ASSERT_EQ(std::memcmp(a.data(), b.data(), sizeof(float) * size_t(n)), 0)
                    << "n " << n << " form " << wide;
            }
        }
    }
}

TEST(EnvelopeAnalysis, StabilityRepairExpandsPerCoefficientAndFallsBackToFlat) {
    Encoder e(0x1616);
    // Poles at radius 1.02: one pass of 0.95^i moves them to 0.969, inside the bound.
    const double radius = 1.02, angle = 0.7;
    // The polynomial 1 - 2 r cos(angle) z^-1 + r^2 z^-2 has its two roots at radius r. Scaling
    // coefficient i by 0.95^i shrinks that radius to 0.95 r, so b[1] takes the factor once and
    // b[2] twice.
    float b[21] = {1.0f, float(-2.0 * radius * std::cos(angle)), float(radius * radius)};
    const float before[3] = {b[0], b[1], b[2]};
    EXPECT_EQ(RepairPredictorStability(e.s->arena, b, 2), 1);
    EXPECT_FLOAT_EQ(b[1], before[1] * 0.95f);
    EXPECT_FLOAT_EQ(b[2], before[2] * 0.95f * 0.95f);
    // A predictor with no finite repair ends flat instead of looping.
    float broken[21] = {1.0f};
    // Comparisons with NaN are false and scaling leaves it NaN, so repeated expansion could never
    // make this predictor pass. The call has to give up and clear the coefficients.
    for (int i = 1; i <= 16; ++i) broken[i] = std::nanf("");
    RepairPredictorStability(e.s->arena, broken, 16);
    for (int i = 1; i <= 16; ++i) EXPECT_EQ(broken[i], 0.0f);
    // A stable one is left alone.
    float stable[21] = {1.0f, -0.5f, 0.2f};
    EXPECT_EQ(RepairPredictorStability(e.s->arena, stable, 2), 0);
    EXPECT_EQ(stable[1], -0.5f);
}

// An AR process of the given model, scaled, as a signal.
Signal Autoregressive(const std::vector<double> &model, float gain, unsigned seed) {
    // The generator and the history are held through shared pointers because std::function copies
    // its lambda; all copies then continue one process. Each call yields the next sample and
    // ignores channel and time, so samples cannot be requested twice.
    auto random = std::make_shared<std::mt19937>(seed);
    auto past = std::make_shared<std::vector<double>>(model.size(), 0.0);
    return [=](int32_t, long) {
        std::normal_distribution<double> gauss(0.0, 1.0);
        double v = gauss(*random);
        std::vector<double> &h = *past;
        // The output is the noise minus model[1] times the last output, model[2] times the one
        // before, and so on, with h[0] the newest. This shapes white noise to the power spectrum 1
        // / |A|^2 and takes the leading model coefficient to be 1.
        for (size_t j = 1; j < model.size(); ++j) v -= model[j] * h[j - 1];
        for (size_t j = h.size() - 1; j > 0; --j) h[j] = h[j - 1];
        h[0] = v;
        return float(gain * v);
    };
}

// Standard deviation of a log-spectral difference over the bins: 0 when the two
// curves differ by a constant factor only.
double Spread(const std::vector<double> &logs) {
    double mean = 0.0, square = 0.0;
    // Removing the mean of the logarithms removes any constant factor, so callers compare shapes
    // and need not know the gain.
    for (double v : logs) mean += v;
    mean /= double(logs.size());
    for (double v : logs) square += (v - mean) * (v - mean);
    return std::sqrt(square / double(logs.size()));
}

const std::vector<double> kModels[] = {
    {1.0, -1.2, 0.8, -0.2, 0.1},   // low-pass with a resonance
    {1.0, 0.9, 0.6, 0.3, 0.1},     // high-pass
    {1.0, 0.0, 0.5, 0.0, 0.2},     // two bumps
};

TEST(EnvelopeAnalysis, RefittedModelFollowsTheSquareRootOfTheInverseSpectrum) {
    for (uint32_t code : {0x8080u, 0x1616u, 0x34440u}) {
        for (const std::vector<double> &model : kModels) {
            Encoder e(code);
            const int32_t L = e.L();
            const Signal ar = Autoregressive(model, 300.0f, 77);
            std::vector<float> block(static_cast<size_t>(2 * L)), predictor(21);
            std::vector<double> logs;
            for (int f = 0; f < 6; ++f) {
                e.Push(ar);
                // The signal reaches the previous block with the third push. Earlier frames would
                // be analysed partly on the zeros the buffer starts with.
                if (f < 2) continue;
                ApplyBlockWindow(e.Frame() - e.s->config.frameSampleCount, e.Frame(), block.data(), kFrameLong,
                                 &e.s->windows);
                AnalyseChannelPredictor(e.s->arena, block.data(), predictor.data(), e.s);
                const std::vector<double> b(predictor.begin(), predictor.begin() + e.s->config.lsfOrder + 1);
                for (int32_t i = 4; i < L - 4; ++i) {
                    const double w = kPi * (i + 0.5) / L;
                    // Half the model's log power stands for the square root of its response. For a
                    // perfect fit the difference is the same number at each bin, and Spread then
                    // returns 0.
                    logs.push_back(std::log(PowerResponse(b, w)) - 0.5 * std::log(PowerResponse(model, w)));
                }
            }
            // The model spans 1.8 to 3.5 nepers; what is left is the estimate's own noise.
            EXPECT_LT(Spread(logs), 0.12) << std::hex << code << std::dec << " model " << model[1];
        }
    }
}

TEST(EnvelopeAnalysis, EnvelopeIsWhatTheRecordGivesTheDecoder) {
    // The decoder's view: the same reconstruction from the record with its own memory.
    for (uint32_t code : {0x8080u, 0x2224u, 0x31616u, 0x34448u}) {
        Encoder e(code);
        const VariantConfig &c = e.s->config;
        const int32_t L = c.longBlockLength, p = c.lsfOrder;
        const float *codebook = e.s->lsfQuantiser->codebook;
        // A memory of the test's own, which starts at zero like a decoder's and is fed from the
        // records alone. Reading the encoder's memory instead would hide a difference between the
        // two sides.
        float memory[2][21] = {};
        std::vector<float> envelope(static_cast<size_t>(2 * L)), expected(static_cast<size_t>(L));
        const Signal ar = Autoregressive(kModels[0], 500.0f, 5);
        for (int f = 0; f < 5; ++f) {
            e.Push(ar);
            EstimateSpectralEnvelope(e.s->arena, e.Frame(), kFrameLong, kBlockLong, e.record.words + kRecordLsfRecords,
                                     envelope.data(), e.s);
            for (int32_t ch = 0; ch < c.channelCount; ++ch) {
                const int32_t *record = e.record.words + kRecordLsfRecords + kRecordLsfRecordWords * ch;
                // The first word of a channel's record selects the predictor set; sets are stored
                // 20 coefficients apart whatever the order is.
                const float *coefficients = e.s->lsfQuantiser->predictor + 20 * record[0];
                float normaliser[20], predicted[20], q[21];
                for (int32_t j = 0; j < p; ++j) {
                    // The first frame is reconstructed without prediction: normaliser 1 and
                    // predicted part 0. Later a coefficient of 0.6 adds 0.6 of the remembered
                    // value and gives a normaliser of 0.4.
                    normaliser[j] = f == 0 ? 1.0f : 1.0f - coefficients[j];
                    predicted[j] = f == 0 ? 0.0f : coefficients[j] * memory[ch][j];
                }
                // Also updates memory[ch], so it must run exactly once per frame and channel, in
                // frame order.
                ReconstructQuantisedLsf(codebook, &c, record, normaliser, predicted, memory[ch], q);
                EvaluateLsfEnvelope(q, expected.data(), e.s->frequencyCosineTable, p, L, e.s->wideKernels);
                for (int32_t i = 0; i < L; ++i)
                    ASSERT_EQ(envelope[size_t(ch * L + i)], expected[size_t(i)]) << "frame " << f << " channel " << ch;
                for (int32_t j = 0; j < p; ++j)
                    ASSERT_EQ(memory[ch][j], e.s->lsfPredictorMemory->channel[ch][j]) << "frame " << f;
            }
        }
    }
}

TEST(EnvelopeAnalysis, QuantisedEnvelopeFollowsATypicalSpectrum) {
    // A falling spectrum with one resonance, as most audio has; the quantised
    // curve keeps its shape within the codebooks' resolution.
    for (uint32_t code : {0x8080u, 0x1616u, 0x34440u}) {
        Encoder e(code);
        const int32_t L = e.L();
        const Signal ar = Autoregressive(kModels[0], 300.0f, 77);
        std::vector<float> envelope(static_cast<size_t>(2 * L));
        std::vector<double> logs;
        for (int f = 0; f < 8; ++f) {
            e.Push(ar);
            EstimateSpectralEnvelope(e.s->arena, e.Frame(), kFrameLong, kBlockLong, e.record.words + kRecordLsfRecords,
                                     envelope.data(), e.s);
            if (f < 3) continue;
            for (int32_t i = 4; i < L - 4; ++i)
                logs.push_back(std::log(envelope[size_t(i)]) -
                               0.5 * std::log(PowerResponse(kModels[0], kPi * (i + 0.5) / L)));
        }
        // Looser than the 0.12 allowed for the unquantised predictor, because the codebooks' error
        // is now part of the curve.
        EXPECT_LT(Spread(logs), 0.4) << std::hex << code;
    }
}

TEST(EnvelopeAnalysis, SilenceAndFullScaleGiveFiniteEnvelopes) {
    for (uint32_t code : {0x8080u, 0x2224u, 0x31616u}) {
        Encoder e(code);
        std::vector<float> envelope(static_cast<size_t>(e.K() * e.L()));
        std::mt19937 random(1);
        std::bernoulli_distribution coin(0.5);
        const Signal inputs[] = {
            Silence(),
            [](int32_t, long t) { return (t / 7) % 2 ? 32767.0f : -32768.0f; },
            [&](int32_t, long) { return coin(random) ? 32767.0f : -32768.0f; },
            [](int32_t, long) { return 32767.0f; },
        };
        // The inputs run through the same encoder one after another, so each begins with the
        // buffer and the predictor memory the previous one left behind. That covers the jumps from
        // silence to full scale as well.
        for (const Signal &input : inputs) {
            for (int f = 0; f < 4; ++f) {
                e.Push(input);
                // Asks for all three block kinds on the same input, whatever the decision would
                // have chosen. Each channel's envelope begins at c * L even when fewer than L
                // points are written.
                for (int32_t kind = 0; kind < 3; ++kind) {
                    EstimateSpectralEnvelope(e.s->arena, e.Frame(), kFrameLong, kind,
                                             e.record.words + kRecordLsfRecords, envelope.data(), e.s);
                    const int32_t points = kind == 0 ? e.L() : (kind == 1 ? e.s->config.mediumBlockLength
                                                                          : e.s->config.shortBlockLength);
                    for (int32_t c = 0; c < e.K(); ++c)
                        for (int32_t i = 0; i < points; ++i) {
                            const float v = envelope[size_t(c * e.L() + i)];
                            ASSERT_TRUE(std::isfinite(v) && v > 0.0f) << std::hex << code << std::dec << " kind "
                                                                      << kind << " bin " << i;
                        }
                }
            }
        }
    }
}

TEST(EnvelopeAnalysis, ShortAndMediumFramesWriteOnlyTheirPoints) {
    Encoder e(0x31616);
    const int32_t L = e.L();
    for (int f = 0; f < 3; ++f) e.Push(Tone(500.0, 16000.0, 3000.0f));
    for (int32_t kind = 1; kind <= 3; ++kind) {
        // An envelope is positive, so -1 marks the points that were not written. Kind 3 is no
        // block size and has to leave the whole array at -1.
        std::vector<float> envelope(static_cast<size_t>(2 * L), -1.0f);
        EstimateSpectralEnvelope(e.s->arena, e.Frame(), 2, kind, e.record.words + kRecordLsfRecords,
                                 envelope.data(), e.s);
        const int32_t points = kind == 1 ? e.s->config.mediumBlockLength : (kind == 2 ? e.s->config.shortBlockLength : 0);
        for (int32_t c = 0; c < 2; ++c)
            for (int32_t i = 0; i < L; ++i) {
                const float v = envelope[size_t(c * L + i)];
                if (i < points) {
                    EXPECT_GT(v, 0.0f);
                } else {
                    ASSERT_EQ(v, -1.0f) << "kind " << kind << " bin " << i;
                }
            }
    }
}

// --- Band limit and sparsification ----------------------------------------------

TEST(EncoderBandLimit, CodedBandAndSparseModeShapeTheSpectrum) {
    struct Case {
        uint32_t code;
        int32_t blockKind, sparse;
    };
    for (const Case &k : {Case{0x18060, 0, 0}, Case{0x38060, 1, 1}, Case{0x38060, 2, 1}, Case{0x14432, 0, 1},
                          Case{0x14432, 1, 0}}) {
        Encoder e(k.code);
        const VariantConfig &c = e.s->config;
        const int32_t L = c.longBlockLength;
        const int32_t a = k.blockKind == 0 ? L : (k.blockKind == 1 ? c.mediumBlockLength : c.shortBlockLength);
        const int32_t coded = k.blockKind == 0 ? c.longCodedLength
                              : (k.blockKind == 1 ? c.mediumCodedLength : c.shortCodedLength);
        std::vector<float> spectrum(static_cast<size_t>(2 * L)), envelope(static_cast<size_t>(2 * L), 3.0f);
        std::mt19937 random(k.code);
        std::uniform_real_distribution<float> value(-100.0f, 100.0f);
        for (float &v : spectrum) v = value(random);
        // Gives coefficient 1 of each block a magnitude that selection by size would drop, so its
        // survival below shows that it is kept by rule.
        for (int32_t j = 0; j < c.channelCount * L / a; ++j) spectrum[size_t(j * a + 1)] = 0.001f;  // the smallest
        const std::vector<float> original = spectrum;
        LimitBandAndSparsify(e.s->arena, spectrum.data(), envelope.data(), 0, k.sparse, k.blockKind, e.s);
        // Sparse mode thins long and medium blocks; short blocks keep all their coded coefficients
        // even when it is on.
        const bool thinned = k.sparse == 1 && k.blockKind != 2;
        // Truncated, not rounded, and counted per block. The exact match below means that
        // coefficient 1 takes one of these places and does not come on top of them.
        const int32_t keep = int32_t(coded * kSparseRetention);
        for (int32_t ch = 0; ch < c.channelCount; ++ch)
            for (int32_t j = 0; j < L / a; ++j) {
                const int32_t base = ch * L + j * a;
                int32_t nonZero = 0;
                for (int32_t i = 0; i < a; ++i) {
                    const float v = spectrum[size_t(base + i)];
                    if (i >= coded) {
                        EXPECT_EQ(v, 0.0f);
                        // Above the coded band the spectrum is cleared and the envelope is set to
                        // this large constant, while inside the band the envelope stays as it was.
                        EXPECT_EQ(envelope[size_t(base + i)], 100000.0f);
                    } else {
                        EXPECT_EQ(envelope[size_t(base + i)], 3.0f);
                        if (!thinned) {
                            EXPECT_EQ(v, original[size_t(base + i)]);
                        }
                        nonZero += v != 0.0f;
                    }
                }
                if (thinned) {
                    EXPECT_EQ(nonZero, keep) << std::hex << k.code;
                    EXPECT_EQ(spectrum[size_t(base + 1)], 0.001f) << "coefficient 1 always stays";
                }
            }
    }
    Encoder e(0x8080);
    std::vector<float> spectrum(512, 1.0f), envelope(512, 1.0f);
    // Block kind 3 is outside the three sizes, so even with sparse mode on nothing may change.
    LimitBandAndSparsify(e.s->arena, spectrum.data(), envelope.data(), 0, 1, 3, e.s);
    for (float v : spectrum) EXPECT_EQ(v, 1.0f);
}

// --- Resources ------------------------------------------------------------------

TEST(EncoderResources, AnalysisStagesNeitherAllocateNorOutgrowTheArena) {
    int count = 0;
    const VariantLookup *rows = VariantCodeTable(&count);
    for (int v = 0; v < count; ++v) {
        Encoder e(rows[v].variantCode);
        SCOPED_TRACE(testing::Message() << std::hex << rows[v].variantCode);
        ScratchArena *arena = e.s->arena;
        // The arena's level between frames. Each stage has to give back what it took, or the level
        // would creep up frame by frame until the arena ran out.
        uint8_t *const resting = arena->top;
        std::mt19937 random(v);
        std::normal_distribution<float> gauss(0.0f, 3000.0f);
        // The spacing is not a multiple of the block length, so each click falls 77 samples
        // further into its block and meets the detector in a different position.
        const long clickEvery = 5 * e.L() + 77;
        const Signal signal = [&](int32_t, long t) { return t % clickEvery < 3 ? 30000.0f : gauss(random); };
        float *spectrum = e.s->workArea + kWorkSpectrum, *envelope = e.s->workArea + kWorkEnvelope;
        // Read after the encoder is open, so the allocations of the setup do not count and any
        // increase comes from the frames.
        const long allocations = ReadHeapCounters().allocations;
        for (int f = 0; f < 24; ++f) {
            e.Push(signal);
            int32_t flags[2];
            // The order follows the data: the decision gives the frame type and the flags, the
            // transform turns the type into a block kind, and the envelope and the band limit both
            // need that kind.
            DecideFrameType(arena, e.Frame(), &e.record, flags, e.s);
            int32_t kind = 0;
            TransformFrame(arena, e.Frame(), e.record.words[kRecordFrameType], &kind, spectrum, e.s);
            EstimateSpectralEnvelope(arena, e.Frame(), e.record.words[kRecordFrameType], kind,
                                     e.record.words + kRecordLsfRecords, envelope, e.s);
            LimitBandAndSparsify(arena, spectrum, envelope, flags[0], flags[1], kind, e.s);
            ASSERT_EQ(arena->top, resting) << "frame " << f;
        }
        EXPECT_EQ(ReadHeapCounters().allocations, allocations);
        // The high-water mark keeps the deepest use ever reached, so one check after the loop
        // covers all the frames before it.
        EXPECT_LE(ScratchHighWaterBytes(arena), 92000u);
    }
}

TEST(EncoderResources, WholeFramePipelineStaysWithinItsArenaWithoutAllocating) {
    int count = 0;
    const VariantLookup *rows = VariantCodeTable(&count);
    for (int v = 0; v < count; ++v) {
        Encoder e(rows[v].variantCode);
        SCOPED_TRACE(testing::Message() << std::hex << rows[v].variantCode);
        std::mt19937 random(v);
        std::normal_distribution<float> gauss(0.0f, 3000.0f);
        const Signal signal = [&](int32_t, long t) { return t % 3001 < 3 ? 30000.0f : gauss(random); };
        uint8_t *const resting = e.s->arena->top;
        const long allocations = ReadHeapCounters().allocations;
        for (int f = 0; f < 12; ++f) {
            e.Push(signal);
            FrameRecord record{};
            // Runs all the stages of a frame in one call and has to meet the same conditions as
            // the analysis alone: arena back at its resting level, no allocation, and the same
            // limit on its deepest use.
            EncodeFramePipeline(e.s->arena, e.Frame(), &record, e.s);
            ASSERT_EQ(e.s->arena->top, resting) << "frame " << f;
        }
        EXPECT_EQ(ReadHeapCounters().allocations, allocations);
        EXPECT_LE(ScratchHighWaterBytes(e.s->arena), 92000u);
    }
}

}  // namespace
