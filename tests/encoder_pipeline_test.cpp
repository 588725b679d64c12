// The encoder's frame pipeline on every catalogue entry and both arithmetic
// paths: fixed frame sizes across ring wraps, fields within their widths, no
// heap traffic per frame, bounded scratch, and the quality of the encoder's
// own reconstruction of the spectrum it coded.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "api/heap.h"
#include "api/pcm_conversion.h"
#include "api/scratch_arena.h"
#include "bitstream/frame_layout.h"
#include "codec_harness.h"
#include "decoder/decoder_state.h"
#include "dsp/dequantisers.h"
#include "dsp/vq_kernels.h"
#include "encoder/encoder_state.h"
#include "encoder/processor_check.h"
#include "tables/codec_constants.h"

namespace {

constexpr double kPi = 3.14159265358979323846;

// --- Signals ------------------------------------------------------------------

std::vector<float> PinkNoise(double amplitude, int samples, unsigned seed) {
    // Sum of octave-spaced one-pole low-passes of white noise: about -3 dB per octave.
    std::mt19937 rng(seed);
    std::normal_distribution<double> gauss(0.0, 1.0);
    // The seven filter memories start at zero and share one white sample per step, so the output
    // builds up from silence over its first samples.
    double state[7] = {0, 0, 0, 0, 0, 0, 0};
    std::vector<float> s(samples);
    for (int i = 0; i < samples; ++i) {
        const double w = gauss(rng);
        double sum = 0.0;
        for (int k = 0; k < 7; ++k) {
            // The pole moves towards 1 octave by octave: k = 0 gives a = 0.5, k = 6 gives a = 1 -
            // 1/128 = 0.9921875. The factor (1 - a) on the input keeps the gain at DC at 1 for
            // each stage.
            const double a = 1.0 - std::ldexp(1.0, -k - 1);
            state[k] = a * state[k] + (1.0 - a) * w;
            // k / 2 is an integer division, so the stage weights run 1, 1, 2, 2, 4, 4, 8.
            sum += state[k] * std::ldexp(1.0, k / 2);
        }
        s[i] = static_cast<float>(amplitude * sum);
    }
    return s;
}

// Writes a two-sample click, amplitude and then -0.6 of it, every 0.19 s, starting a third of an
// interval in. At 8000 Hz the clicks fall on samples 506, 2026, 3546 and so on. The rate must make
// the interval at least one sample, or the loop would not advance. A click on the last sample
// loses its second half.
std::vector<float> Clicks(double amplitude, int samples, double rate) {
    std::vector<float> s(samples, 0.0f);
    const int interval = static_cast<int>(0.19 * rate);
    for (int i = interval / 3; i < samples; i += interval) {
        s[i] = static_cast<float>(amplitude);
        if (i + 1 < samples) s[i + 1] = static_cast<float>(-0.6 * amplitude);
    }
    return s;
}

// Castanet-like: very short bright bursts (ringing at a few kHz) in quick pairs.
std::vector<float> Castanets(double amplitude, int samples, double rate, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<double> gauss(0.0, 1.0);
    std::vector<float> s(samples, 0.0f);
    // Pairs of hits repeat every 0.3 s, the second hit 45 ms after the first. A hit is cut after
    // 12 ms, so the two do not overlap.
    const int interval = static_cast<int>(0.3 * rate);
    for (int start = interval / 4; start < samples; start += interval) {
        for (int hit = 0; hit < 2; ++hit) {
            const int at = start + hit * static_cast<int>(0.045 * rate);
            // Tied to the sampling rate, the ringing stays below half of it on every entry: 1840
            // Hz at 8000 Hz, 10143 Hz at 44100 Hz.
            const double ring = 0.23 * rate;
            for (int i = at; i < samples && i < at + static_cast<int>(0.012 * rate); ++i) {
                const double t = (i - at) / rate;
                // With a decay constant of 1.5 ms the burst has fallen to exp(-8), about 0.0003,
                // when the 12 ms end, so cutting it there leaves no audible step.
                s[i] += static_cast<float>(amplitude * std::exp(-t / 0.0015) *
                                           (std::sin(2 * kPi * ring * t) + 0.3 * gauss(rng)));
            }
        }
    }
    return s;
}

std::vector<float> Square(double frequency, int samples, double rate) {
    std::vector<float> s(samples);
    // The fraction of the current period picks the half. Sample 0 is already at full scale, which
    // the initial-silence test depends on.
    for (int i = 0; i < samples; ++i) s[i] = std::fmod(i * frequency / rate, 1.0) < 0.5 ? 32767.0f : -32767.0f;
    return s;
}

// make is a plain function pointer, so the lambdas of the table must capture nothing. It receives
// the samples of one channel, and channel is 0 for left and 1 for right. Makers that ignore the
// channel give a stereo entry two identical channels.
struct SignalKind {
    const char *name;
    std::vector<float> (*make)(int samples, double rate, int channel);
};

// Other code picks signals by position: MixedProgramme, the real-like list and the silence test,
// which takes index 9 for the square. Add new signals at the end, since an insertion would shift
// those choices without any error.
const SignalKind kSignals[] = {
    {"silence", [](int n, double, int) { return std::vector<float>(n, 0.0f); }},
    {"tone", [](int n, double rate, int ch) { return harness::Tone(ch ? 660.0 : 440.0, 9000.0, n, rate); }},
    {"chord",
     [](int n, double rate, int) { return harness::Chord({262.0, 330.0, 392.0, 523.0}, 16000.0, n, rate); }},
    {"white", [](int n, double, int ch) { return harness::Noise(4000.0, n, 3 + ch); }},
    {"pink", [](int n, double, int ch) { return PinkNoise(700.0, n, 11 + ch); }},
    {"clicks", [](int n, double rate, int) { return Clicks(20000.0, n, rate); }},
    {"castanets", [](int n, double rate, int ch) { return Castanets(14000.0, n, rate, 5 + ch); }},
    {"speech", [](int n, double rate, int ch) { return harness::SpeechLike(ch ? 3000.0 : 5000.0, n, rate, 7 + ch); }},
    {"bursts", [](int n, double rate, int ch) { return harness::Transients(12000.0, n, rate, 9 + ch); }},
    {"square", [](int n, double rate, int) { return Square(220.0, n, rate); }},
};

// --- An encoder whose frames are visible -----------------------------------------

struct Encoder {
    // The handle is owned and closed by the destructor, while state is a view into it that ends
    // with it. A copy of this struct would close the same handle again.
    CodecHandle *handle = nullptr;
    EncoderState *state = nullptr;

    bool Open(int entry, int path) {
        // The override is process-wide and takes effect while an encoder opens, so it is set just
        // before and put back to -1 straight after, on failure too. The instance keeps its path
        // afterwards. The API takes twice the entry number as its code.
        OverrideIntegerPath(path);
        const bool ok = CodecOpenEncoder(static_cast<uint16_t>(2 * entry), &handle) == QAR_OK;
        OverrideIntegerPath(-1);
        if (ok) state = static_cast<EncoderState *>(handle->state);
        return ok;
    }
    ~Encoder() {
        if (handle) CodecCloseEncoder(&handle);
    }

    // The steps of the encode entry point, with the frame's record kept.
    void Encode(const int16_t *pcm, FrameRecord *record, StreamBuffer *stream) {
        const VariantConfig &c = state->config;
        // The input buffer spans three blocks of this size: the pipeline is handed the address one
        // block in, and the upper two blocks move down after the frame.
        const int32_t blockFloats = c.channelCount * c.longBlockLength;
        ConvertPcmToFloat(pcm, state->inputBuffer, c.channelCount, c.longBlockLength);
        // Cleared first, so that a word the current frame kind leaves unwritten reads 0 instead of
        // the previous frame's value.
        std::memset(record, 0, sizeof *record);
        EncodeFramePipeline(state->arena, state->inputBuffer + blockFloats, record, state);
        // This must follow the pipeline, which still reads the old layout. Blocks 1 and 2 move to
        // 0 and 1; source and destination share a block, hence memmove.
        std::memmove(state->inputBuffer, state->inputBuffer + blockFloats, sizeof(float) * 2 * blockFloats);
        if (stream)
            PackFrame(state->arena, record, stream->packed, &stream->writeCursor.byteIndex,
                      &stream->writeCursor.bitOffset, stream->packedSize, state->frameLayout, &c);
    }
};

std::vector<int16_t> MakePcm(const SignalKind &kind, int frames, const harness::EntryInfo &info) {
    const int samples = frames * info.frameLength;
    const std::vector<float> left = kind.make(samples, info.sampleRate, 0);
    const std::vector<float> right = kind.make(samples, info.sampleRate, 1);
    return harness::ToPcm(left, info.channels == 2 ? &right : nullptr);
}

// Every value of the record that the packer writes must fit its field.
bool FieldsFit(const EncoderState *state, const FrameRecord &record, std::string *problem) {
    // The list of packed fields depends on the block kind, so the kind is taken from the frame
    // type that the record itself carries.
    const int32_t kind = BlockKindOfFrameType(record.words[kRecordFrameType]);
    int16_t words[kMaxFrameFields];
    uint8_t widths[kMaxFrameFields];
    const int32_t count = ListFrameFields(&state->config, kind, words, widths);
    for (int32_t k = 0; k < count && k < kMaxFrameFields; ++k) {
        const int32_t value = record.words[words[k]];
        // A width of 6 bits admits 0 to 63, so 64 is reported, and so is any negative value. The
        // first misfit ends the check.
        if (value < 0 || value >= (1 << widths[k])) {
            *problem = "field " + std::to_string(k) + " (word " + std::to_string(words[k]) + ") holds " +
                       std::to_string(value) + " in " + std::to_string(widths[k]) + " bits";
            return false;
        }
    }
    return true;
}

// The encoder's own reconstruction of the coded spectrum from its record, its
// levels and its periodic component: X' = (W1 + W0 R g) / ENV over the coded
// bins, 0 above them. Adds the energies of the spectrum and of the error.
void ReconstructSpectrum(const EncoderState *state, const FrameRecord &record, float *rebuilt, double *signal,
                         double *noise) {
    // The work area must still be that of the frame which filled the record, so this runs after
    // its Encode and before the next one. The two energies are added to and not reset, which lets
    // RunSignal sum them over frames.
    const VariantConfig &c = state->config;
    const float *work = state->workArea;
    const float *spectrum = work + kWorkSpectrum, *envelope = work + kWorkEnvelope;
    const float *levels = work + kWorkLevels, *periodic = work + kWorkPeriodic;
    const int32_t kind = record.words[kRecordBlockKind];
    const WorkingCodebooks &b = state->codebooks;
    const float *A = kind == 0 ? b.longCodebookA : kind == 1 ? b.mediumCodebookA : b.shortCodebookA;
    const float *B = kind == 0 ? b.longCodebookB : kind == 1 ? b.mediumCodebookB : b.shortCodebookB;
    const int32_t stride = kind == 0 ? c.longRowStride : kind == 1 ? c.mediumRowStride : c.shortRowStride;
    const int32_t n = kind == 0 ? c.longSubvectorCount : kind == 1 ? c.mediumSubvectorCount : c.shortSubvectorCount;
    const int32_t *positions = kind == 0 ? state->interleave.longPositions
                               : kind == 1 ? state->interleave.mediumPositions
                                           : state->interleave.shortPositions;
    const SubvectorLayout &layout = state->subvectorLayout[kind == 0 ? 0 : kind == 1 ? 1 : 2];
    std::vector<float> residual(4096, 0.0f);
    int32_t cursor = 0;
    for (int32_t i = 0; i < n; ++i) {
        // Words 0 to n - 1 hold the rows of codebook A and n to 2n - 1 those of B. The low six
        // bits select the row and 64 is the sign bit: 73 is row 9 negated. ConjugateValue gets the
        // whole word for the sign.
        const int32_t a = record.words[i], bb = record.words[n + i];
        for (int32_t k = 0; k < layout.lengths[i]; ++k)
            residual[positions[cursor++]] = ConjugateValue(A + (a & 63) * stride, B + (bb & 63) * stride, a, bb, k);
    }
    const int32_t L = c.longBlockLength;
    const int32_t blocks = kind == 0 ? 1 : kind == 1 ? c.mediumBlocksPerChannel : c.shortBlocksPerChannel;
    const int32_t a = L / blocks;
    for (int32_t ch = 0; ch < c.channelCount; ++ch) {
        // Outside long frames a channel has blocks + 1 gain words, the frame gain and then one per
        // block. With 4 blocks, channel 1 starts at word 5 and its block 2 uses word 5 + 1 + 2 =
        // 8.
        const int32_t group = ch * (blocks + 1);
        for (int32_t j = 0; j < blocks; ++j) {
            double gain;
            if (kind == 0) {
                gain = DequantiseGainIndex(record.words[kRecordGainIndices + ch], c.globalGainStep, c.globalGainPeak,
                                           c.globalGainMu) / kResidualScale;
            } else {
                // Both dequantised gains carry the residual scale, so their product is divided by
                // its square, where the long branch divides once.
                gain = DequantiseGainIndex(record.words[kRecordGainIndices + group], c.globalGainStep,
                                           c.globalGainPeak, c.globalGainMu) *
                       DequantiseGainIndex(record.words[kRecordGainIndices + group + 1 + j], c.blockGainStep,
                                           c.blockGainPeak, c.globalGainMu) /
                       (kResidualScale * kResidualScale);
            }
            for (int32_t k = 0; k < a; ++k) {
                const int32_t v = ch * L + j * a + k;
                // Short and medium blocks share one block-length envelope per channel, so their
                // index leaves out j * a.
                const float env = envelope[ch * L + (kind == 0 ? j * a + k : k)];
                // Set before the test below, so that the bins skipped there read as 0; they count
                // in neither energy.
                rebuilt[v] = 0.0f;
                if (env >= 99999.0f) continue;  // above the coded band
                const double flat = (kind == 0 ? periodic[v] : 0.0) + levels[v] * residual[v] * gain;
                rebuilt[v] = static_cast<float>(flat / env);
                const double x = spectrum[v], e = x - flat / env;
                *signal += x * x;
                *noise += e * e;
            }
        }
    }
}

struct PathRun {
    double signal = 0.0, noise = 0.0;
    int frameTypes[9] = {0};
    std::string problem;
    uint32_t arenaHighWater = 0;
};

// Codes `frames` frames of a signal, checking fields and collecting quality.
PathRun RunSignal(int entry, int path, const SignalKind &kind, int frames, int exhaustive = 0) {
    PathRun run;
    Encoder encoder;
    if (!encoder.Open(entry, path)) {
        run.problem = "open failed";
        return run;
    }
    encoder.state->exhaustiveSearch = exhaustive;
    const harness::EntryInfo info = harness::DescribeEntry(entry);
    const std::vector<int16_t> pcm = MakePcm(kind, frames + 1, info);
    std::vector<float> rebuilt(4096);
    FrameRecord record;
    for (int f = 0; f < frames; ++f) {
        encoder.Encode(pcm.data() + static_cast<size_t>(f) * info.frameLength * info.channels, &record, nullptr);
        const int32_t type = record.words[kRecordFrameType];
        if (type >= 0 && type <= 8) ++run.frameTypes[type];
        // Once a problem is noted the check stops, so the message names the earliest bad frame.
        if (run.problem.empty() && !FieldsFit(encoder.state, record, &run.problem))
            run.problem = "frame " + std::to_string(f) + ": " + run.problem;
        // The first frame holds just the silence the encoder opens with. Leaving out two frames
        // keeps the start-up out of the sums, so a run of 16 frames measures 14.
        if (f >= 2) ReconstructSpectrum(encoder.state, record, rebuilt.data(), &run.signal, &run.noise);
    }
    run.arenaHighWater = ScratchHighWaterBytes(encoder.state->arena);
    return run;
}

// An error-free run is given 200 dB instead of a division by zero. For scale, 2 dB means the
// signal has 1.58 times the energy of the error, 20 dB 100 times.
double SnrDb(const PathRun &run) {
    return run.noise > 0.0 ? 10.0 * std::log10(run.signal / run.noise) : 200.0;
}

// One signal that drives every frame type: segments of every kind back to back,
// with the transient kinds between steady ones so the block length switches in
// both directions.
std::vector<int16_t> MixedProgramme(const harness::EntryInfo &info, int framesPerSegment) {
    // These are positions in kSignals, beginning with silence, tone, clicks and chord. The 15
    // segments at 5 frames make 75 frames, and each segment starts its signal again from sample 0.
    const int order[] = {0, 1, 5, 2, 6, 3, 8, 4, 7, 7, 9, 6, 5, 8, 6};
    std::vector<int16_t> pcm;
    for (int kind : order) {
        const std::vector<int16_t> part = MakePcm(kSignals[kind], framesPerSegment, info);
        pcm.insert(pcm.end(), part.begin(), part.end());
    }
    return pcm;
}

constexpr uint16_t kRingBytes = 1001;  // not a multiple of any frame: every frame lands at a new offset

// Distance from one cursor forward to another around the ring of 8008 bits. From byte 1000 bit 4
// to byte 2 bit 0 is 16 - 8004 = -7988, which wraps to 20. A whole turn would read as 0, so a
// frame must be shorter than the ring.
uint32_t BitsBetween(const BitCursor &from, const BitCursor &to) {
    const int64_t total = int64_t(kRingBytes) * 8;
    const int64_t a = int64_t(from.byteIndex) * 8 + from.bitOffset, b = int64_t(to.byteIndex) * 8 + to.bitOffset;
    return static_cast<uint32_t>(((b - a) % total + total) % total);
}

struct FrameTypeCoverage {
    int counts[9] = {0};
    uint32_t worstArena[9] = {0};
};

// Frames of the mixed programme: cursor advance, field widths, heap silence,
// scratch high water per frame type, and byte equality with the entry point.
void CheckFrames(int entry, int path, FrameTypeCoverage *coverage) {
    const harness::EntryInfo info = harness::DescribeEntry(entry);
    Encoder visible, plain;
    ASSERT_TRUE(visible.Open(entry, path));
    ASSERT_TRUE(plain.Open(entry, path));
    ASSERT_EQ(visible.state->integerPath, path);
    std::vector<uint8_t> ringA(kRingBytes, 0), ringB(kRingBytes, 0);
    StreamBuffer a{}, b{};
    a.packed = ringA.data();
    b.packed = ringB.data();
    a.packedSize = b.packedSize = kRingBytes;
    const std::vector<int16_t> pcm = MixedProgramme(info, 5);
    const int frameSamples = info.frameLength * info.channels;
    const int frames = static_cast<int>(pcm.size()) / frameSamples;
    FrameRecord record;
    ScratchArena *arena = visible.state->arena;
    // Both encoders are open and the signal is built by now, so a later rise of the counter
    // belongs to the frame loop.
    const long allocationsBefore = ReadHeapCounters().allocations;
    for (int f = 0; f < frames; ++f) {
        const int16_t *frame = pcm.data() + static_cast<size_t>(f) * frameSamples;
        const BitCursor startA = a.writeCursor, startB = b.writeCursor;
        // Pulling the mark down to the resting top measures this frame alone; otherwise a frame
        // would inherit the peak of an earlier one of another type.
        arena->highWater = arena->top;
        visible.Encode(frame, &record, &a);
        // The record lives outside the arena here, so its size and 8 more bytes are added to the
        // arena's peak before it is held against the limit.
        const uint32_t used = ScratchHighWaterBytes(arena) + static_cast<uint32_t>(sizeof(FrameRecord)) + 8;
        b.pcm = const_cast<int16_t *>(frame);
        ASSERT_EQ(CodecEncodeFrame(plain.handle, &b), QAR_OK);
        ASSERT_EQ(BitsBetween(startA, a.writeCursor), static_cast<uint32_t>(info.bitsPerFrame)) << "frame " << f;
        ASSERT_EQ(BitsBetween(startB, b.writeCursor), static_cast<uint32_t>(info.bitsPerFrame)) << "frame " << f;
        std::string problem;
        ASSERT_TRUE(FieldsFit(visible.state, record, &problem)) << "frame " << f << ": " << problem;
        const int32_t type = record.words[kRecordFrameType];
        ASSERT_GE(type, 0);
        ASSERT_LE(type, 8);
        ++coverage->counts[type];
        if (used > coverage->worstArena[type]) coverage->worstArena[type] = used;
    }
    EXPECT_EQ(ReadHeapCounters().allocations, allocationsBefore) << "the frames allocated";
    // The rings wrap many times, so this compares what the last frames left in them; the cursors
    // were checked frame by frame above.
    EXPECT_EQ(ringA, ringB) << "the visible steps pack other bytes than the entry point";
}

// --- Tests ----------------------------------------------------------------------

TEST(PipelineFrames, EveryFrameHasTheCataloguesSizeAndFitsItsFields) {
    std::printf("entry  path  frame types 0..8                 worst scratch bytes\n");
    int seen[9] = {0};
    for (int entry = 0; entry < int(QAR_CATALOGUE_SIZE); ++entry) {
        uint32_t worst = 0;
        for (int path = 0; path <= 1; ++path) {
            SCOPED_TRACE("entry " + std::to_string(entry) + " path " + std::to_string(path));
            FrameTypeCoverage coverage;
            // A fatal assertion inside CheckFrames returns from that function alone, so the table
            // below still prints what was counted up to there.
            CheckFrames(entry, path, &coverage);
            std::printf("%5d  %4d  ", entry, path);
            for (int t = 0; t < 9; ++t) std::printf("%3d", coverage.counts[t]);
            std::printf("     ");
            for (int t = 0; t < 9; ++t) {
                std::printf(" %5u", coverage.worstArena[t]);
                if (coverage.worstArena[t] > worst) worst = coverage.worstArena[t];
                EXPECT_LE(coverage.worstArena[t], kEncoderArenaBytes) << "frame type " << t;
            }
            std::printf("\n");
            // Long, short and medium frames all occur on every entry.
            EXPECT_GT(coverage.counts[0], 0);
            EXPECT_GT(coverage.counts[2], 0);
            EXPECT_GT(coverage.counts[4] + coverage.counts[7] + coverage.counts[8], 0);
            for (int t = 0; t < 9; ++t) seen[t] += coverage.counts[t];
        }
        std::printf("entry %d: worst scratch %u of %u bytes\n", entry, worst, kEncoderArenaBytes);
    }
    // Over the catalogue, every window shape with its transitions is exercised.
    for (int t = 0; t < 9; ++t) EXPECT_GT(seen[t], 0) << "frame type " << t;
}

TEST(PipelineQuality, IntegerSearchCodesAsWellAsTheFloatSearch) {
    // Real-like material; the synthetic square and single tone are left to the table below.
    const int realLike[] = {2, 4, 6, 7, 8};
    double totalDifference = 0.0;
    int cases = 0;
    for (int entry = 0; entry < int(QAR_CATALOGUE_SIZE); ++entry) {
        for (int kind : realLike) {
            const PathRun f = RunSignal(entry, 0, kSignals[kind], 16);
            const PathRun i = RunSignal(entry, 1, kSignals[kind], 16);
            // Positive when the 16-bit search is the worse one. A single case may lose up to 1.5
            // dB, while the mean over the cases, where gains offset losses, must stay under 0.25
            // dB.
            const double difference = SnrDb(f) - SnrDb(i);
            EXPECT_LT(difference, 1.5) << "entry " << entry << " " << kSignals[kind].name;
            totalDifference += difference;
            ++cases;
        }
    }
    EXPECT_LT(totalDifference / cases, 0.25);
}

TEST(PipelineQuality, OwnReconstructionOfEverySignal) {
    std::printf("entry  signal      float dB  16-bit dB  exhaustive dB\n");
    for (int entry = 0; entry < int(QAR_CATALOGUE_SIZE); ++entry) {
        for (const SignalKind &kind : kSignals) {
            if (std::string(kind.name) == "silence") continue;
            const PathRun f = RunSignal(entry, 0, kind, 12);
            const PathRun i = RunSignal(entry, 1, kind, 12);
            // The exhaustive float search is printed for comparison and has no limit of its own.
            const PathRun x = RunSignal(entry, 0, kind, 12, 1);
            std::printf("%5d  %-10s  %8.2f  %9.2f  %13.2f\n", entry, kind.name, SnrDb(f), SnrDb(i), SnrDb(x));
            // Every coded signal comes back recognisably, on either path.
            EXPECT_GT(SnrDb(f), 2.0) << entry << " " << kind.name;
            EXPECT_GT(SnrDb(i), 2.0) << entry << " " << kind.name;
        }
    }
}

// The square starts at full scale, yet the first frame must come out all zero: the pipeline codes
// samples from before the newest block, and at the start these are the zeros the encoder opened
// with.
TEST(PipelineSilence, FirstFrameCodesTheInitialSilence) {
    for (int entry = 0; entry < int(QAR_CATALOGUE_SIZE); ++entry) {
        for (int path = 0; path <= 1; ++path) {
            Encoder encoder;
            ASSERT_TRUE(encoder.Open(entry, path));
            const harness::EntryInfo info = harness::DescribeEntry(entry);
            const std::vector<int16_t> pcm = MakePcm(kSignals[9], 1, info);  // full scale
            FrameRecord record;
            encoder.Encode(pcm.data(), &record, nullptr);
            const VariantConfig &c = encoder.state->config;
            const int32_t kind = record.words[kRecordBlockKind];
            const int32_t gainWords = kind == 0 ? c.channelCount
                                      : kind == 1 ? c.channelCount * (c.mediumBlocksPerChannel + 1)
                                                  : c.channelCount * (c.shortBlocksPerChannel + 1);
            for (int32_t g = 0; g < gainWords; ++g)
                EXPECT_EQ(record.words[kRecordGainIndices + g], 0) << "entry " << entry << " gain " << g;
            if (kind == 0) {
                for (int32_t ch = 0; ch < c.channelCount; ++ch)
                    EXPECT_EQ(record.words[kRecordPeriodicGains + ch], 0) << "entry " << entry;
            }
            const float *spectrum = encoder.state->workArea + kWorkSpectrum;
            for (int32_t k = 0; k < c.frameSampleCount; ++k) ASSERT_EQ(spectrum[k], 0.0f) << "entry " << entry;
        }
    }
}

TEST(PipelineStereo, IdenticalChannelsCodeASilentSide) {
    // The catalogue's entries from 8 on have two channels, which the assertion below confirms.
    for (int entry = 8; entry < int(QAR_CATALOGUE_SIZE); ++entry) {
        const harness::EntryInfo info = harness::DescribeEntry(entry);
        ASSERT_EQ(info.channels, 2);
        for (int path = 0; path <= 1; ++path) {
            Encoder encoder;
            ASSERT_TRUE(encoder.Open(entry, path));
            const VariantConfig &c = encoder.state->config;
            // Both channels carry the same programme.
            std::vector<int16_t> mono = MixedProgramme(harness::DescribeEntry(0), 3);
            // The programme is made to entry 0's rate and frame length and then cut into this
            // entry's frames; the division drops an incomplete last one.
            const int frames = static_cast<int>(mono.size()) / info.frameLength;
            std::vector<int16_t> pcm(2 * mono.size());
            for (size_t i = 0; i < mono.size(); ++i) pcm[2 * i] = pcm[2 * i + 1] = mono[i];
            FrameRecord record;
            for (int f = 0; f < frames; ++f) {
                encoder.Encode(pcm.data() + static_cast<size_t>(f) * 2 * info.frameLength, &record, nullptr);
                const float *side = encoder.state->workArea + kWorkSpectrum + c.longBlockLength;
                for (int32_t k = 0; k < c.longBlockLength; ++k) ASSERT_EQ(side[k], 0.0f);
                const int32_t kind = record.words[kRecordBlockKind];
                const int32_t n = kind == 0 ? 0 : kind == 1 ? c.mediumBlocksPerChannel : c.shortBlocksPerChannel;
                // The side's gains follow the first channel's: word 1 in a long frame, otherwise
                // the n + 1 words from n + 1 on, so 5 to 9 for n = 4.
                const int32_t first = kind == 0 ? 1 : n + 1;
                const int32_t count = kind == 0 ? 1 : n + 1;
                for (int32_t g = first; g < first + count; ++g)
                    ASSERT_EQ(record.words[kRecordGainIndices + g], 0) << "entry " << entry << " frame " << f;
                if (kind == 0) {
                    ASSERT_EQ(record.words[kRecordPeriodicGains + 1], 0);
                }
            }
        }
    }
}

// The decoder rebuilds the spectrum the encoder believes it coded: the two sides
// apply the same reconstruction rules to the same indices.
TEST(PipelineAgreement, DecoderRebuildsTheEncodersOwnReconstruction) {
    for (int entry : {0, 3, 4, 7, 8, 12, 15}) {
        Encoder encoder;
        ASSERT_TRUE(encoder.Open(entry, 0));
        CodecHandle *decoder = nullptr;
        ASSERT_EQ(CodecOpenDecoder(static_cast<uint16_t>(2 * entry), &decoder), QAR_OK);
        const DecoderState *decoded = static_cast<const DecoderState *>(decoder->state);
        const harness::EntryInfo info = harness::DescribeEntry(entry);
        const std::vector<int16_t> pcm = MixedProgramme(info, 2);
        std::vector<uint8_t> ring(kRingBytes, 0);
        StreamBuffer in{}, out{};
        // Encoder and decoder share the ring but keep separate cursors, both starting at 0.
        // Decoding after each encoded frame keeps the reader right behind the writer.
        in.packed = out.packed = ring.data();
        in.packedSize = out.packedSize = kRingBytes;
        std::vector<int16_t> samples(static_cast<size_t>(info.frameLength) * info.channels);
        out.pcm = samples.data();
        std::vector<float> rebuilt(4096);
        const int bins = info.frameLength * info.channels;
        const int frames = static_cast<int>(pcm.size()) / bins;
        FrameRecord record;
        for (int f = 0; f < frames; ++f) {
            encoder.Encode(pcm.data() + static_cast<size_t>(f) * bins, &record, &in);
            // Decoded before the sparse test below, so that the decoder's cursor and memory stay
            // in step on frames that are not compared.
            ASSERT_EQ(CodecDecodeFrame(decoder, &out), QAR_OK);
            // Sparse frames are thinned once more by the decoder after the combination.
            if (record.words[kRecordSparseMode] != 0) continue;
            double s = 0.0, n = 0.0;
            ReconstructSpectrum(encoder.state, record, rebuilt.data(), &s, &n);
            double energy = 0.0, difference = 0.0;
            for (int k = 0; k < bins; ++k) {
                const double e = double(decoded->spectrum[k]) - rebuilt[k];
                difference += e * e;
                energy += double(rebuilt[k]) * rebuilt[k];
            }
            // Within 20 dB of the frame's own energy (the decoder's long-block
            // envelope interpolates the encoder's), and silent where it is silent.
            EXPECT_LE(difference, 0.01 * energy + bins) << "entry " << entry << " frame " << f;
        }
        CodecCloseDecoder(&decoder);
    }
}

}  // namespace
