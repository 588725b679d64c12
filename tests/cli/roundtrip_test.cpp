// Encode then decode through the built tool: exact length, alignment, measured quality, loss.
#include <cstdlib>
#include <gtest/gtest.h>

#include <sndfile.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>

#include "cli_test_support.h"
#include "quality.h"

using namespace qarclitest;

namespace {

// Drives the built tool through encoding, inspection, decoding and the demo, and judges it by exit
// codes, messages and the files it writes. A typical test writes a generated signal to a scratch
// directory, encodes it, decodes the result and compares that with the signal still in memory.
// Lengths must match exactly, while quality only has to exceed a lower bound. Each test first
// skips itself if the codec does not work, which has to happen before EncodedFixture is built
// because its constructor already encodes. Exit codes are asserted before an output is read, so a
// failed run is reported with the tool's own message.
enum class Signal { kTone, kNotes };

struct RoundTripCase {
    const char* name;
    unsigned rate, channels;
    size_t frames;  // deliberately not whole codec frames
    unsigned codedChannels;  // the variant's: a stereo input is mixed down for a mono variant
    Signal signal;
    const char* variant;       // nullptr: let the tool choose
    const char* expectedCode;  // the VariantCode `qar info` must report
    unsigned codecRate;        // the variant's sampling rate
    unsigned samplesPerFrame;
    double minSegmentalSnrDb;  // modest: the codebooks are still being tuned
};

// The rows name variants by four-character code, by number and by index, or leave the choice to
// the tool. As an example of the uneven lengths, 57331 frames are 27 codec frames of 2048 with
// 2035 samples over, so padding that leaked into the output would change the length.
const RoundTripCase kCases[] = {
    {"Mono44kToneAuto", 44100, 1, 57331, 1, Signal::kTone, nullptr, "14448", 44100, 2048, 1.0},
    {"Stereo44kNotesAuto", 44100, 2, 90001, 2, Signal::kNotes, nullptr, "34448", 44100, 2048, 0.0},
    {"Stereo48kNotesResampled", 48000, 2, 48007, 2, Signal::kNotes, nullptr, "34448", 44100, 2048, 0.0},
    {"Mono8kToneByCode", 8000, 1, 24803, 1, Signal::kTone, "QARz", "8080", 8000, 512, 1.0},
    {"Stereo22kNotesByVariantCode", 22050, 2, 33333, 2, Signal::kNotes, "32224", "32224", 22050, 1024, 0.0},
    {"Mono16kNotesByIndex", 16000, 1, 20000, 1, Signal::kNotes, "2", "1616", 16000, 1024, 0.0},
    {"StereoNotesIntoMonoVariant", 44100, 2, 44444, 1, Signal::kNotes, "QARv", "14432", 44100, 2048, 0.0},
    {"Stereo8kToneLowestRate", 8000, 2, 16001, 2, Signal::kTone, "JQ04", "38060", 8000, 512, 1.0},
};

// The mean of the channels, as the tool mixes a stereo input for a mono variant.
Audio MixToMono(const Audio& a)
{
    // The sum is an int, so two full-scale samples cannot overflow it, and the mean fits 16 bits
    // again. lround takes halves away from zero: 3 and 4 give 4, -3 and -4 give -4.
    Audio mono{a.rate, 1, std::vector<int16_t>(a.frames())};
    for (size_t i = 0; i < a.frames(); ++i) {
        int sum = 0;
        for (unsigned c = 0; c < a.channels; ++c) sum += a.samples[i * a.channels + c];
        mono.samples[i] = int16_t(std::lround(double(sum) / a.channels));
    }
    return mono;
}

// GoogleTest finds this by argument type and prints the case's name in failures instead of the
// bytes of the struct.
void PrintTo(const RoundTripCase& c, std::ostream* os) { *os << c.name; }

class CliRoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

TEST_P(CliRoundTrip, KeepsLengthAlignmentAndQuality)
{
    SKIP_UNLESS_CODEC_WORKS();
    const RoundTripCase& c = GetParam();
    ScratchDir dir;
    Audio input = c.signal == Signal::kTone ? MakeTone(c.rate, c.channels, c.frames, 440.0)
                                             : MakeNotes(c.rate, c.channels, c.frames, 1234);
    WriteWav(dir.path("in.wav"), input);

    std::vector<std::string> encode = {"encode", dir.path("in.wav"), dir.path("x.qar")};
    if (c.variant) encode.insert(encode.end(), {"--variant", c.variant});
    RunResult r = RunQar(encode);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "") << "quiet on success";

    r = RunQar({"info", dir.path("x.qar")});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // The parentheses make the match cover the whole code: 2224 alone would also be found inside
    // 32224.
    EXPECT_NE(r.out.find("(" + std::string(c.expectedCode) + ")"), std::string::npos) << r.out;

    // Asking for the input's rate undoes any resampling, so the 48000 Hz case coded at 44100 Hz
    // can still be compared sample for sample.
    r = RunQar({"decode", dir.path("x.qar"), dir.path("out.wav"), "--rate", std::to_string(c.rate)});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    Audio output = ReadAudio(dir.path("out.wav"));
    EXPECT_EQ(output.rate, c.rate);
    ASSERT_EQ(output.channels, c.codedChannels);
    // The reference becomes the same mix the tool coded; otherwise the lag and quality figures
    // would compare interleaved stereo with mono. The frame count is unchanged.
    if (c.codedChannels < c.channels) input = MixToMono(input);
    // Must stop the test on a mismatch: MeasureQuality below gets bare pointers and the input's
    // frame count, so a shorter output would be read past its end.
    ASSERT_EQ(output.frames(), input.frames()) << "decoded length differs from the input's";

    // Tones are left out because a periodic signal matches itself again after each period, about
    // 100 samples for 440 Hz at 44100 Hz, so the best lag would be ambiguous.
    if (c.signal == Signal::kNotes) {
        // Misalignment by the codec delay would be whole frames: search well beyond two of them.
        // The coded waveform's correlation peak may sit a sample off zero (phase of the
        // quantisation error on low notes); anything beyond two samples is a real offset.
        long maxLag = long(2.5 * c.samplesPerFrame * c.rate / c.codecRate);
        // The search range is in output samples, hence the rate ratio: the 48000 Hz case gives 2.5
        // * 2048 * 48000 / 44100, cut to 5572. The offset may have either sign.
        EXPECT_LE(std::labs(BestLag(input, output, maxLag)), 2);
    }
    qarcli::QualityFigures q =
        qarcli::MeasureQuality(input.samples.data(), output.samples.data(), input.frames(), c.codedChannels, c.rate);
    // The figures go to the XML report as properties and to the console below, so quality can be
    // followed even while the test passes.
    RecordProperty("snr_db", std::to_string(q.snrDb));
    RecordProperty("segmental_snr_db", std::to_string(q.segmentalSnrDb));
    std::printf("[ measured ] %s: SNR %.2f dB, segmental SNR %.2f dB\n", c.name, q.snrDb, q.segmentalSnrDb);
    // Silence would leave an error equal to the signal, which is 0 dB, so even a bound of 0.0
    // demands more than an empty output.
    EXPECT_GT(q.segmentalSnrDb, c.minSegmentalSnrDb);
}

INSTANTIATE_TEST_SUITE_P(Cases, CliRoundTrip, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<RoundTripCase>& info) { return std::string(info.param.name); });

// A stereo signal in in.wav and its encoding x.qar, kept with the samples for comparison. Its
// 100000 frames end partway through a codec frame.
struct EncodedFixture {
    ScratchDir dir;
    Audio input;
    EncodedFixture()
    {
        input = MakeNotes(44100, 2, 100000, 99);
        WriteWav(dir.path("in.wav"), input);
        RunResult r = RunQar({"encode", dir.path("in.wav"), dir.path("x.qar")});
        // The fatal assertions return from the function, which a constructor does not allow, so a
        // failed encode is recorded here and the test carries on.
        if (r.exitCode != 0) ADD_FAILURE() << r.err;
    }
};

TEST(CliLoss, LossyDecodeIsFullLengthAndRepeatable)
{
    SKIP_UNLESS_CODEC_WORKS();
    EncodedFixture f;
    struct Run {
        const char* output;
        const char* percent;
        const char* seed;
    };
    // The first two runs are identical, the third changes only the seed, and the last drops every
    // frame. Even then the output must have the input's full length.
    for (Run run : {Run{"a.wav", "20", "7"}, Run{"b.wav", "20", "7"}, Run{"c.wav", "20", "8"}, Run{"all.wav", "100", "1"}}) {
        RunResult r = RunQar({"decode", f.dir.path("x.qar"), f.dir.path(run.output), "--loss", run.percent, "--seed", run.seed});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(ReadAudio(f.dir.path(run.output)).frames(), f.input.frames()) << run.output;
    }
    // Compared inside EXPECT_TRUE so that a failure does not print two whole audio files.
    EXPECT_TRUE(ReadBytes(f.dir.path("a.wav")) == ReadBytes(f.dir.path("b.wav"))) << "same seed, same losses";
    EXPECT_TRUE(ReadBytes(f.dir.path("a.wav")) != ReadBytes(f.dir.path("c.wav"))) << "another seed, other losses";
}

TEST(CliLoss, TruncatedLastFrameIsConcealedWithAWarning)
{
    SKIP_UNLESS_CODEC_WORKS();
    EncodedFixture f;
    std::string bytes = ReadBytes(f.dir.path("x.qar"));
    // Five bytes off the end cut into the last frame whether or not a pad byte follows it.
    WriteBytes(f.dir.path("cut.qar"), bytes.substr(0, bytes.size() - 5));
    RunResult r = RunQar({"decode", f.dir.path("cut.qar"), f.dir.path("out.wav")});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.err.find("warning"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("truncated"), std::string::npos) << r.err;
    // The length must follow the sample count stated in the file, not the bytes that remain.
    EXPECT_EQ(ReadAudio(f.dir.path("out.wav")).frames(), f.input.frames());
}

TEST(CliOutput, FormatFollowsExtensionAndRateOption)
{
    SKIP_UNLESS_CODEC_WORKS();
    EncodedFixture f;
    RunResult r = RunQar({"decode", f.dir.path("x.qar"), f.dir.path("out.flac"), "--rate", "16000"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // libsndfile expects a zeroed format field when opening a file for reading, and fills in the
    // rest.
    SF_INFO info{};
    SNDFILE* file = sf_open(f.dir.path("out.flac").c_str(), SFM_READ, &info);
    ASSERT_NE(file, nullptr);
    sf_close(file);
    // The mask drops the sample encoding and leaves the container type, which is what the
    // extension selects.
    EXPECT_EQ(info.format & SF_FORMAT_TYPEMASK, SF_FORMAT_FLAC);
    EXPECT_EQ(info.samplerate, 16000);
    // 100000 frames at 44100 Hz become 36281.2 at 16000 Hz, so 36281 are expected.
    EXPECT_EQ(info.frames, sf_count_t(std::llround(f.input.frames() * 16000.0 / 44100.0)));
}

TEST(CliOutput, ExistingOutputIsKeptWithoutForce)
{
    SKIP_UNLESS_CODEC_WORKS();
    EncodedFixture f;
    // Content that is no qar file, so any write to it by the refused run would show.
    WriteBytes(f.dir.path("taken.qar"), "keep me");
    RunResult r = RunQar({"encode", f.dir.path("in.wav"), f.dir.path("taken.qar")});
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_NE(r.err.find("already exists"), std::string::npos) << r.err;
    EXPECT_EQ(ReadBytes(f.dir.path("taken.qar")), "keep me");
    r = RunQar({"encode", f.dir.path("in.wav"), f.dir.path("taken.qar"), "--force"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // x.qar came from the same input with the same defaults, so the forced output must equal it
    // byte for byte, with nothing of the old content left.
    EXPECT_TRUE(ReadBytes(f.dir.path("taken.qar")) == ReadBytes(f.dir.path("x.qar"))) << "encoding is deterministic";
}

TEST(CliOutput, FailureMidStreamLeavesNoOutput)
{
    SKIP_UNLESS_CODEC_WORKS();
    ScratchDir dir;
    WriteAudio(dir.path("in.flac"), MakeNotes(44100, 2, 200000, 5), SF_FORMAT_FLAC | SF_FORMAT_PCM_16);
    std::string bytes = ReadBytes(dir.path("in.flac"));
    WriteBytes(dir.path("in.flac"), bytes.substr(0, bytes.size() / 2));  // the header still promises every sample
    RunResult r = RunQar({"encode", dir.path("in.flac"), dir.path("out.qar"), "--strict"});
    EXPECT_EQ(r.exitCode, 2) << r.err;
    // rfind with position 0 can match only at the start, so the message has to begin with the
    // program and the input's path.
    EXPECT_EQ(r.err.rfind("qar: " + dir.path("in.flac") + ": ", 0), 0u) << r.err;
    // Covers a temporary file as well as out.qar: the input must be the directory's only entry.
    EXPECT_EQ(dir.files(), std::vector<std::string>{"in.flac"}) << "partial output left behind";
}

TEST(CliOutput, VerboseNamesTheChosenVariant)
{
    SKIP_UNLESS_CODEC_WORKS();
    ScratchDir dir;
    WriteWav(dir.path("in.wav"), MakeTone(22050, 1, 5000, 300.0));
    RunResult r = RunQar({"encode", dir.path("in.wav"), dir.path("x.qar"), "-v", "--best"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // The choice is reported on standard error, which stays empty in a successful encode without
    // -v.
    EXPECT_NE(r.err.find("chose variant QARw (2224)"), std::string::npos) << r.err;
}

TEST(CliDemo, WritesInputAndDecodedFilesAndATable)
{
    SKIP_UNLESS_CODEC_WORKS();
    ScratchDir dir;
    RunResult r = RunQar({"demo", dir.path("demo")});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("JQ03 (34448)"), std::string::npos) << r.out;
    std::printf("%s", r.out.c_str());
    Audio in = ReadAudio(dir.path("demo/input.wav"));
    Audio out = ReadAudio(dir.path("demo/decoded-14-JQ03-34448.wav"));
    EXPECT_EQ(in.rate, 44100u);
    EXPECT_EQ(in.channels, 2u);
    // At least 7.5 seconds, or 330750 frames.
    EXPECT_GE(in.frames(), size_t(7.5 * 44100));
    EXPECT_EQ(out.frames(), in.frames());
    // No --force is given, unlike for encode, where an existing output without it is refused.
    r = RunQar({"demo", dir.path("demo")});
    EXPECT_EQ(r.exitCode, 0) << "a rerun replaces the demo's own files: " << r.err;
    // rmdir removes only an empty directory, so the files inside have to go first.
    for (const char* name : {"input.wav", "decoded-14-JQ03-34448.wav", ".qar-demo"}) {
        unlink(dir.path(std::string("demo/") + name).c_str());
    }
    rmdir(dir.path("demo").c_str());
}

}  // namespace

// --profile picks how the encoder chooses; both profiles decode to the signal, the
// default is the tuned one, and contradictory or unknown choices are usage errors.
TEST(CliProfile, ChoosesTheEncoderProfile)
{
    SKIP_UNLESS_CODEC_WORKS();
    ScratchDir dir;
    Audio input = MakeNotes(22050, 1, 60000, 7);
    WriteWav(dir.path("in.wav"), input);
    const std::vector<std::string> base = {"encode", dir.path("in.wav")};
    // One run of the encoder: output name, extra options and expected exit code, where 1 marks a
    // usage error.
    struct Case {
        const char* out;
        std::vector<std::string> options;
        int exitCode;
    } cases[] = {
        {"default.qar", {}, 0},
        {"tuned.qar", {"--profile", "tuned"}, 0},
        {"reference.qar", {"--profile", "reference"}, 0},
        {"best.qar", {"--best"}, 0},
        {"bad.qar", {"--profile", "fastest"}, 1},
        {"both.qar", {"--profile", "reference", "--best"}, 1},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = base;
        args.push_back(dir.path(c.out));
        // Fixing the variant leaves the profile options as the only difference between the runs.
        args.insert(args.end(), {"--variant", "QARw"});
        args.insert(args.end(), c.options.begin(), c.options.end());
        RunResult r = RunQar(args);
        EXPECT_EQ(r.exitCode, c.exitCode) << c.out << ": " << r.err;
        // A refused run has nothing to decode, so only its message is checked: it must mention the
        // profile, both for the unknown name and for --best combined with the reference profile.
        if (c.exitCode != 0) {
            EXPECT_NE(r.err.find("profile"), std::string::npos) << r.err;
            continue;
        }
        r = RunQar({"decode", dir.path(c.out), dir.path(std::string(c.out) + ".wav")});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        Audio output = ReadAudio(dir.path(std::string(c.out) + ".wav"));
        ASSERT_EQ(output.frames(), input.frames());
        qarcli::QualityFigures q =
            qarcli::MeasureQuality(input.samples.data(), output.samples.data(), input.frames(), 1, 22050);
        EXPECT_GT(q.segmentalSnrDb, 3.0) << c.out;
    }
    // Naming the tuned profile must change nothing. The outputs of the reference profile and
    // --best are held only to length and quality, not to these bytes.
    EXPECT_EQ(ReadBytes(dir.path("default.qar")), ReadBytes(dir.path("tuned.qar")));
}
