// The tuned encoder's weights from the masking model: where they move the
// coding noise on signals whose spectrum the reference weights serve poorly,
// and the masking model's own answers.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "codec_harness.h"
#include "encoder/coefficient_weights.h"
#include "encoder/masking_model.h"
#include "encoder/processor_check.h"
#include "encoder/stereo_error.h"
#include "qar/qar.h"
#if defined(QAR_TESTS_HAVE_QUALITY)
#include "coded_nmr.h"
#endif

namespace {

#if defined(QAR_TESTS_HAVE_QUALITY)
constexpr double kPi = 3.14159265358979323846;

// A voiced sound with a spectral valley: harmonics of a drifting 150 Hz
// fundamental, full level from 200 to 800 Hz, 22 dB lower from 800 to 3200 Hz
// and 30 dB lower above.
std::vector<float> ValleyVoice(double amplitude, int samples, double rate) {
    std::vector<float> s(samples, 0.0f);
    double phase = 0.0;
    std::vector<double> harmonicPhase(64, 0.0);
    for (int i = 0; i < samples; ++i) {
        const double t = i / rate;
        const double f0 = 150.0 * (1.0 + 0.03 * std::sin(2 * kPi * 0.7 * t));
        phase += f0 / rate;
        double v = 0.0;
        for (int h = 1; h < 64; ++h) {
            const double f = h * f0;
            if (f >= 0.45 * rate) break;
            const double gainDb = f < 200.0 ? -10.0 : f < 800.0 ? 0.0 : f < 3200.0 ? -22.0 : -30.0;
            v += std::pow(10.0, gainDb / 20.0) * std::sin(2 * kPi * h * phase + 0.37 * h * h);
        }
        s[i] = static_cast<float>(amplitude * v);
    }
    return s;
}

using harness::CodedNmr;
using harness::Nmr;

// On a voice with a spectral valley the tuned weights lower the noise-to-mask
// ratio, mono and stereo, on both arithmetic paths; with the right channel
// 9 dB below the left, the quiet channel gets no more noise than before. (At
// 64 kbit/s stereo the tuned search's shorter A lists, taken there for speed,
// leave 0.06-0.08 dB of the gain.)
TEST(TunedWeights, ValleyVoiceHasLessAudibleNoise) {
    struct Case {
        int entry;
        double gainDb;  // at least this much lower
    } cases[] = {
        // At 16 kHz mono the tuned encoder also takes medium blocks for part of
        // this voice (tests/tuned_medium_blocks_test.cpp), whose coarser
        // frequency grid the measure counts: 0.09-0.13 dB lower than the
        // reference, 0.25 with long blocks alone.
        {2, 0.05}, {4, 0.4}, {10, 0.2}, {12, 0.04}};
    for (int path : {0, 1}) {
        OverrideIntegerPath(path);
        for (const Case &c : cases) {
            const harness::EntryInfo info = harness::DescribeEntry(c.entry);
            const int samples = info.frameLength * 20;
            const std::vector<float> voice = ValleyVoice(2500.0, samples, info.sampleRate);
            std::vector<float> quiet = voice;
            for (float &v : quiet) v *= 0.355f;
            const std::vector<int16_t> pcm = info.channels == 1 ? harness::ToPcm(voice) : harness::ToPcm(voice, &quiet);
            const Nmr reference = CodedNmr(c.entry, pcm, QAR_PROFILE_REFERENCE);
            const Nmr tuned = CodedNmr(c.entry, pcm, QAR_PROFILE_TUNED);
            EXPECT_LT(tuned.mean, reference.mean - c.gainDb) << "entry " << c.entry << " path " << path;
            if (info.channels == 2) {
                EXPECT_LT(tuned.right, reference.right + 0.1) << "entry " << c.entry;
            }
        }
    }
    OverrideIntegerPath(-1);
}

// At 44.1 kHz mono 32 kbit/s music-like frames (no pauses) take half the
// reference part's steepening: the weights follow the envelope less, so on
// darkened noise (steady, its power falling 25 dB from the lowest band to the
// top) the precision moves from the loud low bands to the quiet top. The SNR
// of the lowest three of eight bands (100 Hz to 16 kHz, equal on a log scale)
// exceeds the top band's by 13.5 dB (14.3 with the full steepening), on both
// arithmetic paths.
TEST(TunedWeights, LowRateWideMonoMusicFollowsTheEnvelopeLess) {
    constexpr int kEntry = 4, kBands = 8;
    for (int path : {0, 1}) {
        OverrideIntegerPath(path);
        const harness::EntryInfo info = harness::DescribeEntry(kEntry);
        const int samples = info.frameLength * 60;
        const std::vector<int16_t> pcm = harness::ToPcm(harness::Noise(4000.0, samples, 41, 0.95));
        const std::vector<int16_t> out = harness::CodeSignal(kEntry, pcm, 3, {}, nullptr, QAR_PROFILE_TUNED);
        const std::vector<double> in = harness::Channel(pcm, 1, 0), y = harness::Channel(out, 1, 0);
        const int from = 8 * info.frameLength, count = samples - from - 4096;
        const int lag = harness::BestLag(in, y, 4096, from, count);
        std::vector<double> error(in.size(), 0.0);
        for (int i = from; i < from + count; ++i) error[i] = y[i + lag] - in[i];
        const std::vector<double> signalDb =
            harness::BandEnergiesDb(in, from, from + count, info.sampleRate, 16000.0, kBands, 2048);
        const std::vector<double> errorDb =
            harness::BandEnergiesDb(error, from, from + count, info.sampleRate, 16000.0, kBands, 2048);
        double low = 0.0;
        for (int b = 0; b < 3; ++b) low += (signalDb[b] - errorDb[b]) / 3.0;
        const double top = signalDb[kBands - 1] - errorDb[kBands - 1];
        EXPECT_LT(low - top, 13.9) << "path " << path;
        // The bits are moved, not lost: the low bands stay well coded.
        EXPECT_GT(low, 14.5) << "path " << path;
    }
    OverrideIntegerPath(-1);
}

// Speech over noise on the left; on the right a quiet chord with the left
// mixed in 10 dB down: mid and side then differ in spectrum from band to band,
// and both are held to the masks of left and right. Weighing the side closer
// to its amplitude against the mid's (the reference exponents flatten the
// ratio) lowers the noise-to-mask ratio well below the reference's at 44.1 kHz,
// on both arithmetic paths: 0.23-0.26 dB at 96 kbit/s, 0.48-0.55 at 80 and
// 1.68-1.75 at 64 (with the tuned search's lists there, whose shorter A lists
// cost this signal 0.2 dB at 96 kbit/s against the pruned lists of the
// reference's length); the quiet channel keeps clearly less noise than with
// the reference.
TEST(TunedWeights, PartlyPannedSideIsWeighedByItsAmplitude) {
    struct Case {
        int entry;
        double gainDb;  // mean NMR at least this much lower
    } cases[] = {{12, 1.6}, {13, 0.4}, {14, 0.2}};
    for (int path : {0, 1}) {
        OverrideIntegerPath(path);
        for (const Case &c : cases) {
            const harness::EntryInfo info = harness::DescribeEntry(c.entry);
            const int samples = info.frameLength * 24;
            std::vector<float> left = harness::SpeechLike(7000.0, samples, info.sampleRate, 3);
            std::vector<float> right = harness::Chord({196.0, 247.0, 294.0, 392.0}, 2500.0, samples, info.sampleRate);
            const std::vector<float> noise = harness::Noise(700.0, samples, 5, 0.0);
            for (int i = 0; i < samples; ++i) {
                left[i] += noise[i];
                right[i] += 0.3f * left[i];
            }
            const std::vector<int16_t> pcm = harness::ToPcm(left, &right);
            const Nmr reference = CodedNmr(c.entry, pcm, QAR_PROFILE_REFERENCE);
            const Nmr tuned = CodedNmr(c.entry, pcm, QAR_PROFILE_TUNED);
            EXPECT_LT(tuned.mean, reference.mean - c.gainDb) << "entry " << c.entry << " path " << path;
            EXPECT_LT(tuned.right, reference.right - 0.5) << "entry " << c.entry << " path " << path;
        }
    }
    OverrideIntegerPath(-1);
}

// Noise whose level steps by 20 dB every 1.5 kHz (400 tones at random
// frequencies from 100 Hz to 16 kHz, those in every second 1.5 kHz band 20 dB
// down): the envelope cannot follow the steps, so the band levels carry them.
std::vector<float> SteppedNoise(double amplitude, int samples, double rate, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> frequency(100.0, 16000.0), phase(0.0, 2 * kPi);
    constexpr int kTones = 400;
    std::vector<float> s(samples, 0.0f);
    const double each = amplitude * std::sqrt(2.0 / kTones);
    for (int t = 0; t < kTones; ++t) {
        const double f = frequency(rng), p = phase(rng);
        const double a = static_cast<int>(f / 1500.0) % 2 == 0 ? each : 0.1 * each;
        const double w = 2 * kPi * f / rate;
        for (int i = 0; i < samples; ++i) s[i] += static_cast<float>(a * std::sin(w * i + p));
    }
    return s;
}

// The tuned long-block weights in stereo at 44.1 kHz from 40 kbit/s a channel
// follow the band levels with 0.8 of the reference's exponent, so the quieter
// bands beside loud ones keep more of their weight. On noise whose level steps
// band by band the tuned encoder's noise-to-mask ratio then lies below the
// reference's by 0.53-0.55 dB at 80 kbit/s and 0.51-0.53 at 96, on both
// arithmetic paths (with the search lists of the variant's length, pruned,
// 0.71-0.72 and 0.52-0.59; with the full exponent 0.47-0.53 and 0.29-0.34).
TEST(TunedWeights, SteppedNoiseKeepsItsQuietBands) {
    struct Case {
        int entry;
        double gainDb;  // mean NMR at least this much lower than the reference's
    } cases[] = {{13, 0.45}, {14, 0.42}};
    for (int path : {0, 1}) {
        OverrideIntegerPath(path);
        for (const Case &c : cases) {
            const harness::EntryInfo info = harness::DescribeEntry(c.entry);
            const int samples = info.frameLength * 24;
            const std::vector<float> left = SteppedNoise(3000.0, samples, info.sampleRate, 21);
            std::vector<float> right = SteppedNoise(3000.0, samples, info.sampleRate, 22);
            for (int i = 0; i < samples; ++i) right[i] = 0.3f * right[i] + 0.7f * left[i];
            const std::vector<int16_t> pcm = harness::ToPcm(left, &right);
            const Nmr reference = CodedNmr(c.entry, pcm, QAR_PROFILE_REFERENCE);
            const Nmr tuned = CodedNmr(c.entry, pcm, QAR_PROFILE_TUNED);
            EXPECT_LT(tuned.mean, reference.mean - c.gainDb) << "entry " << c.entry << " path " << path;
        }
    }
    OverrideIntegerPath(-1);
}
#endif

// Mean power of one channel of a coded signal, past the first frames.
double ChannelPower(const std::vector<int16_t> &pcm, int channel, int from) {
    const std::vector<double> x = harness::Channel(pcm, 2, channel);
    double sum = 0.0;
    for (size_t i = from; i < x.size(); ++i) sum += x[i] * x[i];
    return sum / static_cast<double>(x.size() - from);
}

// A tone or a voice in one channel only, the other digital silence: mid and
// side then carry the same signal, and the quiet channel's output is what the
// joint coding leaks across. The tuned encoder is there to keep the loud
// channel's noise out of the quiet one, so it may leak no more than the
// reference encoder (1 dB of slack), in every stereo variant, with either
// channel silent, on both arithmetic paths.
TEST(TunedWeights, HardPannedSignalLeaksNoMoreThanTheReference) {
    struct Signal {
        const char *name;
        std::vector<float> (*make)(int samples, double rate);
    } signals[] = {
        {"tone", [](int n, double rate) { return harness::Tone(1000.0, 23000.0, n, rate); }},
        {"speech", [](int n, double rate) { return harness::SpeechLike(6000.0, n, rate, 11); }},
    };
    // Powers below one squared unit count as one: a leak that rounds to silence.
    constexpr double kFloor = 1.0;
    for (int path : {0, 1}) {
        OverrideIntegerPath(path);
        for (int entry : {8, 9, 10, 11, 12, 13, 14, 15}) {
            const harness::EntryInfo info = harness::DescribeEntry(entry);
            const int samples = info.frameLength * 16;
            for (const Signal &signal : signals) {
                const std::vector<float> loud = signal.make(samples, info.sampleRate);
                const std::vector<float> silent(samples, 0.0f);
                for (int quiet : {0, 1}) {
                    const std::vector<int16_t> pcm =
                        quiet == 1 ? harness::ToPcm(loud, &silent) : harness::ToPcm(silent, &loud);
                    const int from = 3 * info.frameLength;
                    const double reference = ChannelPower(harness::CodeSignal(entry, pcm, 3, {}, nullptr, QAR_PROFILE_REFERENCE),
                                                          quiet, from);
                    const double tuned =
                        ChannelPower(harness::CodeSignal(entry, pcm, 3, {}, nullptr, QAR_PROFILE_TUNED), quiet, from);
                    EXPECT_LE(10.0 * std::log10(tuned + kFloor), 10.0 * std::log10(reference + kFloor) + 1.0)
                        << signal.name << ", entry " << entry << ", channel " << quiet << " silent, path " << path;
                }
            }
        }
    }
    OverrideIntegerPath(-1);
}

// --- The masking model ---------------------------------------------------------

constexpr double kRate = 44100.0;
constexpr int kLong = 2048;

MaskingTables *Tables() {
    static MaskingTables *tables = [] {
        MaskingTables *t = new MaskingTables();
        BuildMaskingTables(t, kRate, kLong, 512, 256);
        return t;
    }();
    return tables;
}

int BinOf(double hertz, int length) { return static_cast<int>(hertz * 2.0 * length / kRate); }

std::vector<float> Allowed(const std::vector<float> &spectrum, float *entropy = nullptr) {
    std::vector<float> allowed(spectrum.size()), scratch(2 * spectrum.size());
    const float bits = ComputeAllowedNoise(&Tables()->kind[0], spectrum.data(), allowed.data(), scratch.data(), 0);
    if (entropy) *entropy = bits;
    return allowed;
}

// Every block length of every sampling rate gets bands that cover the block
// in order, none narrower than two coefficients.
TEST(MaskingModel, BandsCoverEveryBlock) {
    for (double rate : {8000.0, 11025.0, 16000.0, 22050.0, 44100.0}) {
        for (int length : {2048, 1024, 512, 256, 128, 64, 32}) {
            MaskingTables tables;
            BuildMaskingTables(&tables, rate, length, length, length);
            const MaskingBands &b = tables.kind[0];
            ASSERT_GT(b.bandCount, 0) << rate << " " << length;
            ASSERT_LE(b.bandCount, kMaskingMaxBands);
            EXPECT_EQ(b.bandEnd[b.bandCount - 1], length);
            for (int i = 0; i < b.bandCount; ++i)
                EXPECT_GE(b.bandEnd[i] - (i ? b.bandEnd[i - 1] : 0), 2) << rate << " " << length << " band " << i;
        }
    }
}

// Silence may carry noise up to the threshold in quiet, which is lowest
// around 3 to 4 kHz and far higher at the ends of the band.
TEST(MaskingModel, SilenceAllowsTheThresholdInQuiet) {
    float bits = -1.0f;
    const std::vector<float> allowed = Allowed(std::vector<float>(kLong, 0.0f), &bits);
    EXPECT_EQ(bits, 0.0f);
    const float at50 = allowed[BinOf(50, kLong)], at1k = allowed[BinOf(1000, kLong)];
    const float at3500 = allowed[BinOf(3500, kLong)], at15k = allowed[BinOf(15000, kLong)];
    EXPECT_LT(at3500, at1k);
    EXPECT_GT(at50, 100.0f * at1k);
    EXPECT_GT(at15k, 100.0f * at1k);
}

// A loud tone masks far upwards and little downwards.
TEST(MaskingModel, MaskingSpreadsUpwards) {
    std::vector<float> spectrum(kLong, 0.0f);
    const int tone = BinOf(1000, kLong);
    spectrum[tone] = 3e6f;
    spectrum[tone + 1] = -1.5e6f;
    const std::vector<float> allowed = Allowed(spectrum);
    const float below = allowed[BinOf(600, kLong)], above = allowed[BinOf(1600, kLong)];
    const float quiet = Allowed(std::vector<float>(kLong, 0.0f))[BinOf(1600, kLong)];
    EXPECT_GT(above, 10.0f * quiet);
    EXPECT_GT(above, 10.0f * below);
}

// Of two bands with the same energy over the same faint floor, the one that
// holds a tone allows less noise than the one that holds noise.
TEST(MaskingModel, ToneMasksLessThanNoise) {
    std::mt19937 rng(3);
    std::normal_distribution<float> gauss(0.0f, 1.0f);
    const MaskingBands &bands = Tables()->kind[0];
    int band = 0;
    while (bands.bandEnd[band] <= BinOf(2100, kLong)) ++band;
    const int first = bands.bandEnd[band - 1], last = bands.bandEnd[band];
    std::vector<float> noisy(kLong), tonal(kLong);
    for (int k = 0; k < kLong; ++k) noisy[k] = tonal[k] = 10.0f * gauss(rng);
    double energy = 0.0;
    for (int k = first; k < last; ++k) {
        noisy[k] = 1e5f * gauss(rng);
        energy += double(noisy[k]) * noisy[k];
    }
    const int centre = (first + last) / 2;
    tonal[centre] = static_cast<float>(std::sqrt(energy));
    EXPECT_LT(Allowed(tonal)[centre] * 30.0f, Allowed(noisy)[centre]);
}

// Louder needs more bits to stay below the mask.
TEST(MaskingModel, EntropyGrowsWithLevel) {
    std::mt19937 rng(5);
    std::normal_distribution<float> gauss(0.0f, 1.0f);
    std::vector<float> quiet(kLong), loud(kLong);
    for (int k = 0; k < kLong; ++k) {
        quiet[k] = 300.0f * gauss(rng) / (1.0f + k / 100.0f);
        loud[k] = 10.0f * quiet[k];
    }
    float quietBits = 0.0f, loudBits = 0.0f;
    Allowed(quiet, &quietBits);
    Allowed(loud, &loudBits);
    EXPECT_GT(quietBits, 0.0f);
    EXPECT_GT(loudBits, quietBits + 100.0f);
}

// The two-block form (stereo's left and right) gives each block bit for bit
// what it gets alone, for every block kind, the 128-bit and (where the
// processor has them) 256-bit logarithms, a tone beside noise and a silent
// block beside a loud one.
TEST(MaskingModel, PairGivesEachBlockItsOwnResult) {
    std::mt19937 rng(11);
    std::normal_distribution<float> gauss(0.0f, 1.0f);
    for (int kind = 0; kind < 3; ++kind) {
        const MaskingBands *bands = &Tables()->kind[kind];
        const int a = bands->blockLength;
        std::vector<float> noise(a), tone(a, 0.0f), silent(a, 0.0f);
        for (int k = 0; k < a; ++k) noise[k] = 2000.0f * gauss(rng) / (1.0f + k / 50.0f);
        tone[a / 7] = 30000.0f;
        tone[a / 7 + 1] = -12000.0f;
        for (int k = 0; k < a; ++k) tone[k] += 0.5f * gauss(rng);
        const std::vector<const std::vector<float> *> pairs[] = {{&noise, &tone}, {&silent, &noise}};
        std::vector<int> forms = {0};
        if (WideKernelsBuilt() && HasWideVectors()) forms.push_back(1);
        for (int wide : forms) {
            for (const auto &pair : pairs) {
                std::vector<float> allowed0(a), allowed1(a), alone0(a), alone1(a), scratch(2 * a);
                float bits[2] = {0.0f, 0.0f};
                ComputeAllowedNoisePair(bands, pair[0]->data(), pair[1]->data(), allowed0.data(), allowed1.data(),
                                        scratch.data(), bits, wide);
                const float bits0 = ComputeAllowedNoise(bands, pair[0]->data(), alone0.data(), scratch.data(), wide);
                const float bits1 = ComputeAllowedNoise(bands, pair[1]->data(), alone1.data(), scratch.data(), wide);
                EXPECT_EQ(bits[0], bits0) << "kind " << kind << ", wide " << wide;
                EXPECT_EQ(bits[1], bits1) << "kind " << kind << ", wide " << wide;
                EXPECT_EQ(allowed0, alone0) << "kind " << kind << ", wide " << wide;
                EXPECT_EQ(allowed1, alone1) << "kind " << kind << ", wide " << wide;
            }
        }
    }
}

// --- The periodic component's ratio of long-block weights ------------------------

// Measured in the flattened spectrum, where the periodic component lives: an
// exact reproduction leaves d_r / (d_r + u^2) of the weight when the limit lets
// the ratio act, a ratio above the limit is exactly 1, and the encoder's limit
// keeps every weight.
TEST(PeriodicRatio, ExactComponentAndLimit) {
    struct Case {
        float flattened, periodic, limit, expected;
    } cases[] = {
        {3.0f, 3.0f, 1.0f, 0.1f},     // exact: 1 / (1 + 9)
        {-3.0f, -3.0f, 1.0f, 0.1f},
        {3.0f, 2.0f, 0.5f, 0.2f},     // (1 + 1) / (1 + 9)
        {3.0f, 2.0f, 0.15f, 1.0f},    // above the limit: 1, not the limit
        {3.0f, 0.0f, 2.0f, 1.0f},     // no help: 1
        {0.0f, 0.0f, 2.0f, 1.0f},
        {3.0f, 3.0f, 0.0f, 1.0f},     // the encoder's limit
    };
    for (const Case &c : cases)
        EXPECT_FLOAT_EQ(PeriodicRatio(c.flattened, c.periodic, c.limit), c.expected)
            << c.flattened << " " << c.periodic << " " << c.limit;
}

// --- The stereo error in left and right ------------------------------------------

// After a subvector is coded, each partner not yet coded takes on its error
// (residual minus the group's scaled row) times the factor, weighted like its
// target; a partner coded before keeps its target, and a stale frame kind
// starts nothing.
TEST(StereoError, PartnersTakeOnTheErrorOnce) {
    constexpr int L = 4;
    StereoCross cross{};
    cross.blockKind = 0;
    for (int p = 0; p < 2 * L; ++p) cross.factor[p] = p < L ? -0.5f : 0.25f;
    ScratchArena *arena = nullptr;
    ASSERT_EQ(CreateScratchArena(&arena, 16384, nullptr), 0);
    EXPECT_EQ(BeginStereoCross(arena, &cross, 1, L), nullptr);
    StereoCrossSearch *search = BeginStereoCross(arena, &cross, 0, L);
    ASSERT_NE(search, nullptr);
    const float residual[2 * L] = {1.0f, 2.0f, 0.0f, 0.0f, 0.5f, 0.0f, 0.0f, 0.0f};
    const float squared[2 * L] = {1.0f, 1.0f, 1.0f, 1.0f, 2.0f, 3.0f, 1.0f, 1.0f};
    float target[2 * L] = {};
    const double correlation[2] = {2.0, 1.0}, energy[2] = {4.0, 1.0};  // scales 0.5 and 1
    // Subvector 1: mid 0 and side 4 (partners of each other), mid 1 (partner side 5).
    const int32_t first[3] = {0, 4, 1};
    const float chosen[3] = {1.0f, 0.5f, 2.0f};
    ShiftPartnerTargets(search, first, 3, chosen, residual, squared, correlation, energy, 2, target);
    EXPECT_FLOAT_EQ(target[4], 0.0f);  // coded with it: untouched
    EXPECT_FLOAT_EQ(target[0], 0.0f);
    EXPECT_FLOAT_EQ(target[5], -0.5f * (2.0f - 0.5f * 2.0f) * 3.0f);
    // Subvector 2: side 5, whose partner mid 1 is coded: nothing moves.
    const int32_t second[1] = {5};
    const float chosenSecond[1] = {1.0f};
    const float before[2 * L] = {target[0], target[1], target[2], target[3], target[4], target[5], target[6], target[7]};
    ShiftPartnerTargets(search, second, 1, chosenSecond, residual, squared, correlation, energy, 2, target);
    for (int p = 0; p < 2 * L; ++p) EXPECT_FLOAT_EQ(target[p], before[p]) << p;
    EndStereoCross(arena, search);
    ReleaseScratchArena(&arena);
}

}  // namespace
