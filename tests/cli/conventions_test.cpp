// The conventions of audio tools: '-' for pipes both ways, the standard down-mix of
// surround input, output rates a format can hold, warnings on confusing names, a progress
// line that fits the terminal, and info that says each figure once.
#include <gtest/gtest.h>

#include <sndfile.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>

#include "catalogue.h"
#include "cli_test_support.h"
#include "container.h"

using namespace qarclitest;

namespace {

uint32_t Get32(const std::string& b, size_t at)
{
    return uint32_t(uint8_t(b[at])) | uint32_t(uint8_t(b[at + 1])) << 8 | uint32_t(uint8_t(b[at + 2])) << 16 |
           uint32_t(uint8_t(b[at + 3])) << 24;
}

std::string After(const std::string& bytes, const char* tag) { return bytes.substr(bytes.find(tag) + 8); }

TEST(CliPipes, EncodeReadsAndWritesPipesAndDecodeTakesTheStream)
{
    SKIP_UNLESS_CODEC_WORKS();
    ScratchDir dir;
    const Audio input = MakeNotes(44100, 2, 2 * 44100 + 123, 8);
    WriteWav(dir.path("in.wav"), input);
    WriteAudio(dir.path("in.flac"), input, SF_FORMAT_FLAC | SF_FORMAT_PCM_16);
    ASSERT_EQ(RunQar({"encode", dir.path("in.wav"), dir.path("file.qar")}).exitCode, 0);
    const std::string fileBytes = ReadBytes(dir.path("file.qar"));

    for (const char* name : {"in.wav", "in.flac"}) {
        SCOPED_TRACE(name);
        RunResult r = RunQarPiped({"encode", "-", "-"}, ReadBytes(dir.path(name)));
        ASSERT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(r.err, "") << "no progress line or note when writing to a pipe";
        // Streamed sizes, as sox writes them, and the same frames as the file.
        EXPECT_EQ(r.out.substr(0, 4), "RIFF");
        EXPECT_EQ(Get32(r.out, r.out.find("data") + 4), 0x7FFFF000u);
        EXPECT_EQ(Get32(r.out, r.out.find("fact") + 8), 0xFFFFFFFFu);
        EXPECT_EQ(After(r.out, "data"), After(fileBytes, "data").substr(0, After(r.out, "data").size()));
        WriteBytes(dir.path("piped.qar"), r.out);
    }

    // The streamed file decodes from a file and from a pipe; it holds no length, so the
    // decoding runs to its last frame: the input, then less than a frame of padding.
    ASSERT_EQ(RunQar({"decode", dir.path("piped.qar"), dir.path("piped.wav")}).exitCode, 0);
    ASSERT_EQ(RunQar({"decode", dir.path("file.qar"), dir.path("file.wav")}).exitCode, 0);
    const Audio fromFile = ReadAudio(dir.path("file.wav")), fromStream = ReadAudio(dir.path("piped.wav"));
    ASSERT_EQ(fromFile.frames(), input.frames());
    ASSERT_GE(fromStream.frames(), input.frames());
    EXPECT_LT(fromStream.frames(), input.frames() + 2048);
    EXPECT_TRUE(std::equal(fromFile.samples.begin(), fromFile.samples.end(), fromStream.samples.begin()));

    RunResult d = RunQarPiped({"decode", "-", "-"}, ReadBytes(dir.path("file.qar")));
    ASSERT_EQ(d.exitCode, 0) << d.err;
    EXPECT_EQ(d.out.substr(0, 4), "RIFF");
    EXPECT_EQ(Get32(d.out, d.out.find("data") + 4), 0x7FFFF000u);
    const std::string pcm = After(ReadBytes(dir.path("file.wav")), "data");
    EXPECT_EQ(After(d.out, "data"), pcm);

    // A WAV stream with the streamed sizes (decode's own output to a pipe) encodes without a
    // warning about its length, to the same frames; a qar stream is not taken for audio.
    RunResult reencoded = RunQarPiped({"encode", "-", "-"}, d.out);
    ASSERT_EQ(reencoded.exitCode, 0) << reencoded.err;
    EXPECT_EQ(reencoded.err, "");
    RunResult qarIn = RunQarPiped({"encode", "-", dir.path("never.qar")}, fileBytes);
    EXPECT_EQ(qarIn.exitCode, 2);
    EXPECT_EQ(qarIn.err, "qar: standard input: is already a qar stream (decode it with 'qar decode')\n");

    // Standard output redirected to a file is a file: the headers get the real sizes.
    RunResult wavToFile = RunQar({"decode", dir.path("file.qar"), "-"});
    ASSERT_EQ(wavToFile.exitCode, 0) << wavToFile.err;
    EXPECT_EQ(Get32(wavToFile.out, wavToFile.out.find("data") + 4), pcm.size());
    RunResult qarToFile = RunQar({"encode", dir.path("in.wav"), "-"});
    ASSERT_EQ(qarToFile.exitCode, 0) << qarToFile.err;
    EXPECT_EQ(qarToFile.out, fileBytes);
}

size_t TemporarySize(const ScratchDir& dir)
{
    for (const std::string& f : dir.files()) {
        if (f.find(".tmp-") != std::string::npos) return ReadBytes(dir.path(f)).size();
    }
    return 0;
}

TEST(CliPipes, AWavStreamIsCodedAsItArrives)
{
    SKIP_UNLESS_CODEC_WORKS();
    ScratchDir dir;
    // What a capture program writes to a pipe: a header with the streamed sizes, then samples.
    const Audio audio = MakeNotes(44100, 2, 4 * 44100, 12);
    std::string header = "RIFF";
    auto put = [&header](uint32_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) header += char((v >> (8 * i)) & 0xFF);
    };
    put(0x7FFFF000u + 36, 4);
    header += "WAVEfmt ";
    put(16, 4), put(1, 2), put(2, 2), put(44100, 4), put(44100 * 4, 4), put(4, 2), put(16, 2);
    header += "data";
    put(0x7FFFF000u, 4);
    const char* pcm = reinterpret_cast<const char*>(audio.samples.data());
    const size_t firstPart = 3 * 44100 * 4;

    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);  // the child must not hold the writing end open
    RunningQar qar = StartQar({"encode", "-", dir.path("live.qar")}, ends[0]);
    close(ends[0]);
    ASSERT_EQ(write(ends[1], header.data(), header.size()), ssize_t(header.size()));
    ASSERT_EQ(write(ends[1], pcm, firstPart), ssize_t(firstPart));
    // With the pipe still open, the coded frames of those three seconds reach the output.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (TemporarySize(dir) < 20000 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_GE(TemporarySize(dir), 20000u) << "nothing was coded before the input ended";
    const size_t rest = audio.samples.size() * 2 - firstPart;
    ASSERT_EQ(write(ends[1], pcm + firstPart, rest), ssize_t(rest));
    close(ends[1]);
    ASSERT_EQ(WaitQar(qar), 0);
    qarcli::ContainerReader reader(dir.path("live.qar"));
    EXPECT_EQ(reader.sampleCount(), audio.frames());
}

struct MixCase {
    const char* name;
    int channel;           // the one channel of the 5.1 input that carries the tone
    double leftGain, rightGain;  // expected output amplitude over the input's
};

// L = FL + 0.707 C + 0.707 SL, scaled by 1 / (1 + 0.707 + 0.707) = 0.414.
constexpr double kScale = 1.0 / (1.0 + 2 * 0.70710678);
const MixCase kMixCases[] = {
    {"FrontLeft", 0, kScale, 0.0},
    {"FrontRight", 1, 0.0, kScale},
    {"Centre", 2, 0.70710678 * kScale, 0.70710678 * kScale},
    {"LfeDropped", 3, 0.0, 0.0},
    {"RearLeft", 4, 0.70710678 * kScale, 0.0},
    {"RearRight", 5, 0.0, 0.70710678 * kScale},
};

double Rms(const Audio& a, unsigned channel, size_t from, size_t to)
{
    double sum = 0.0;
    for (size_t i = from; i < to; ++i) sum += double(a.samples[i * a.channels + channel]) * a.samples[i * a.channels + channel];
    return std::sqrt(sum / double(to - from));
}

class CliDownMix : public ::testing::TestWithParam<MixCase> {};

TEST_P(CliDownMix, FollowsTheStandardLevels)
{
    SKIP_UNLESS_CODEC_WORKS();
    const MixCase& c = GetParam();
    ScratchDir dir;
    const size_t frames = 44100;
    Audio tone = MakeTone(44100, 1, frames, 1000.0);
    Audio surround{44100, 6, std::vector<int16_t>(frames * 6, 0)};
    for (size_t i = 0; i < frames; ++i) surround.samples[i * 6 + c.channel] = tone.samples[i];
    WriteWav(dir.path("in.wav"), surround);
    RunResult e = RunQar({"encode", dir.path("in.wav"), dir.path("x.qar")});
    ASSERT_EQ(e.exitCode, 0) << e.err;
    EXPECT_NE(e.err.find("down-mixed 6 channels (FL FR FC LFE BL BR) to stereo: L = FL + 0.707 FC + 0.707 BL, "
                         "R = FR + 0.707 FC + 0.707 BR, LFE dropped, scaled by 0.414"),
              std::string::npos)
        << e.err;
    ASSERT_EQ(RunQar({"decode", dir.path("x.qar"), dir.path("x.wav")}).exitCode, 0);
    const Audio out = ReadAudio(dir.path("x.wav"));

    // The same tone made stereo by hand at the standard's levels and coded alike: the coding
    // changes both the same way, so the two decoded levels part only where the mix is wrong.
    const double gains[2] = {c.leftGain, c.rightGain};
    Audio stereo{44100, 2, std::vector<int16_t>(frames * 2, 0)};
    for (size_t i = 0; i < frames; ++i)
        for (unsigned ch = 0; ch < 2; ++ch)
            stereo.samples[i * 2 + ch] = int16_t(std::lround(tone.samples[i] * gains[ch]));
    WriteWav(dir.path("stereo.wav"), stereo);
    ASSERT_EQ(RunQar({"encode", dir.path("stereo.wav"), dir.path("s.qar")}).exitCode, 0);
    ASSERT_EQ(RunQar({"decode", dir.path("s.qar"), dir.path("s.wav")}).exitCode, 0);
    const Audio expected = ReadAudio(dir.path("s.wav"));

    const double input = Rms(tone, 0, frames / 4, frames * 3 / 4);
    for (unsigned ch = 0; ch < 2; ++ch) {
        const double measured = Rms(out, ch, frames / 4, frames * 3 / 4) / input;
        SCOPED_TRACE(ch == 0 ? "left" : "right");
        if (gains[ch] == 0.0) {
            EXPECT_LT(measured, 0.03);  // below -30 dB: what joint stereo coding leaks across
        } else {
            const double reference = Rms(expected, ch, frames / 4, frames * 3 / 4) / input;
            EXPECT_NEAR(20 * std::log10(measured), 20 * std::log10(reference), 0.1);
            EXPECT_NEAR(20 * std::log10(measured), 20 * std::log10(gains[ch]), 1.5) << "coding loss";
        }
    }
}

void PrintTo(const MixCase& c, std::ostream* os) { *os << c.name; }

INSTANTIATE_TEST_SUITE_P(Channels, CliDownMix, ::testing::ValuesIn(kMixCases),
                         [](const ::testing::TestParamInfo<MixCase>& info) { return std::string(info.param.name); });

TEST(CliDownMix, UsesTheFilesChannelMap)
{
    SKIP_UNLESS_CODEC_WORKS();
    ScratchDir dir;
    // WAVE_FORMAT_EXTENSIBLE with the channel mask FL | FR | LFE: 2.1, not the 3.0 that three
    // channels are taken to be without a map. libsndfile writes no mask for three channels.
    std::string b = "RIFF____WAVEfmt ";
    auto put = [&b](uint32_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) b += char((v >> (8 * i)) & 0xFF);
    };
    put(40, 4);
    put(0xFFFE, 2), put(3, 2), put(44100, 4), put(44100 * 6, 4), put(6, 2), put(16, 2);
    put(22, 2), put(16, 2), put(0x1 | 0x2 | 0x8, 4);
    b += std::string("\x01\x00\x00\x00\x00\x00\x10\x00\x80\x00\x00\xaa\x00\x38\x9b\x71", 16);
    const uint32_t dataBytes = 4410 * 6;
    b += "data";
    put(dataBytes, 4);
    b += std::string(dataBytes, '\0');
    for (int i = 0; i < 4; ++i) b[4 + i] = char(((b.size() - 8) >> (8 * i)) & 0xFF);
    WriteBytes(dir.path("in.wav"), b);
    RunResult e = RunQar({"encode", dir.path("in.wav"), dir.path("x.qar")});
    ASSERT_EQ(e.exitCode, 0) << e.err;
    EXPECT_NE(e.err.find("down-mixed 3 channels (FL FR LFE) to stereo: L = FL, R = FR, LFE dropped, scaled by 1.000"),
              std::string::npos)
        << e.err;
}

TEST(CliRates, OpusOutputGetsARateItCanHold)
{
    SKIP_UNLESS_CODEC_WORKS();
    ScratchDir dir;
    WriteWav(dir.path("in.wav"), MakeNotes(44100, 2, 44100, 2));
    ASSERT_EQ(RunQar({"encode", dir.path("in.wav"), dir.path("x.qar")}).exitCode, 0);
    RunResult r = RunQar({"decode", dir.path("x.qar"), dir.path("x.opus")});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.err.find("resampling 44100 Hz to 48000 Hz"), std::string::npos) << r.err;
    SF_INFO info{};
    SNDFILE* f = sf_open(dir.path("x.opus").c_str(), SFM_READ, &info);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(info.samplerate, 48000);
    sf_close(f);
    RunResult asked = RunQar({"decode", dir.path("x.qar"), dir.path("y.opus"), "--rate", "44100"});
    EXPECT_EQ(asked.exitCode, 1);
    EXPECT_NE(asked.err.find("8000, 12000, 16000, 24000, 48000 Hz"), std::string::npos) << asked.err;
}

TEST(CliNames, WarnsOnConfusingNamesAndSaysWhatItChose)
{
    SKIP_UNLESS_CODEC_WORKS();
    ScratchDir dir;
    WriteWav(dir.path("in.wav"), MakeTone(44100, 2, 4410, 440.0));
    RunResult wav = RunQar({"encode", dir.path("in.wav"), dir.path("out.wav")});
    EXPECT_EQ(wav.exitCode, 0);
    EXPECT_NE(wav.err.find("warning: " + dir.path("out.wav") + ": the output is a qar stream"), std::string::npos) << wav.err;

    RunResult again = RunQar({"encode", dir.path("out.wav"), dir.path("again.qar")});
    EXPECT_EQ(again.exitCode, 2);
    EXPECT_EQ(again.err, "qar: " + dir.path("out.wav") + ": is already a qar file (decode it with 'qar decode')\n");

    RunResult high = RunQar({"encode", dir.path("in.wav"), dir.path("high.qar"), "-b", "1000"});
    EXPECT_EQ(high.exitCode, 0);
    EXPECT_NE(high.err.find("no variant codes 1000.0 kbit/s per channel; took the nearest, JQ03 (34448) at 48.0"),
              std::string::npos)
        << high.err;
    RunResult exact = RunQar({"encode", dir.path("in.wav"), dir.path("exact.qar"), "-b", "32"});
    EXPECT_EQ(exact.err, "") << "an offered bit rate needs no warning";
}

TEST(CliInfo, ShowsThePaddedBitRateOnlyWhenItDiffers)
{
    ScratchDir dir;
    for (unsigned entry : {3u, 12u}) {
        const qarcli::Variant& v = qarcli::Catalogue().at(entry);
        const std::string path = dir.path(v.fourCcText + ".qar");
        qarcli::ContainerWriter writer(path, path, qarcli::HeaderForVariant(v));
        std::vector<uint8_t> block(v.blockAlign(), 0);
        for (uint64_t i = 0; i < qarcli::FramesForSamples(4000, v.codecDelay(), v.samplesPerFrame); ++i) writer.writeFrame(block.data());
        writer.finish(4000);
        RunResult r = RunQar({"info", path});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        SCOPED_TRACE(r.out);
        if (entry == 3) {  // 1116 bits in 140 bytes
            EXPECT_NE(r.out.find("bit rate:    24.031 kbit/s (24.117 kbit/s with frame padding)\n"), std::string::npos);
        } else {  // 2976 bits in 372 bytes
            EXPECT_NE(r.out.find("bit rate:    64.083 kbit/s\n"), std::string::npos);
        }
    }
}

TEST(CliProgress, FitsANarrowTerminalAndStaysOffWhenWritingToStdout)
{
    SKIP_UNLESS_CODEC_WORKS();
    ScratchDir dir;
    WriteWav(dir.path("long.wav"), MakeNotes(44100, 2, 30 * 44100, 6));  // seconds of exhaustive search
    RunResult r = RunQarOnTerminal({"encode", dir.path("long.wav"), dir.path("x.qar"), "--best"}, 30);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    ASSERT_NE(r.err.find("encoding"), std::string::npos) << "no progress line on a terminal: " << r.err;
    // Each redraw: "\r", erase to the end of the line, then the text, which must fit in 29 columns.
    std::string text = r.err;
    for (size_t at; (at = text.find("\033[K")) != std::string::npos;) text.erase(at, 3);
    size_t start = 0;
    for (size_t cr; start < text.size(); start = cr + 1) {
        cr = text.find_first_of("\r\n", start);
        if (cr == std::string::npos) cr = text.size();
        EXPECT_LE(cr - start, 29u) << "'" << text.substr(start, cr - start) << "'";
    }
    RunResult piped = RunQarOnTerminal({"encode", dir.path("long.wav"), "-", "--best"}, 80);
    ASSERT_EQ(piped.exitCode, 0) << piped.err;
    EXPECT_EQ(piped.err.find("encoding"), std::string::npos) << piped.err;
}

}  // namespace
