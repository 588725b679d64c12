// Damaged files are decoded as far as they go, with a warning, as players do; --strict
// refuses them. The tests cut real encodings and check what survives, sample for sample.
#include <gtest/gtest.h>

#include <sndfile.h>

#include <functional>

#include "catalogue.h"
#include "cli_test_support.h"
#include "container.h"

using namespace qarclitest;

namespace {

constexpr unsigned kRate = 44100;
constexpr size_t kFrames = 3 * kRate;

// in.wav and its encoding in.qar (default variant), with its decoding intact.wav.
struct Encoded {
    ScratchDir dir;
    qarcli::ContainerHeader header;
    size_t dataOffset = 0;
    Audio intact;

    Encoded()
    {
        WriteWav(dir.path("in.wav"), MakeNotes(kRate, 2, kFrames, 11));
        RunResult e = RunQar({"encode", dir.path("in.wav"), dir.path("in.qar")});
        if (e.exitCode != 0) throw std::runtime_error(e.err);
        RunResult d = RunQar({"decode", dir.path("in.qar"), dir.path("intact.wav")});
        if (d.exitCode != 0) throw std::runtime_error(d.err);
        intact = ReadAudio(dir.path("intact.wav"));
        qarcli::ContainerReader reader(dir.path("in.qar"));
        header = reader.header();
        dataOffset = size_t(reader.fileSize() - reader.completeFrames() * header.blockAlign);
    }
    size_t frames() const { return qarcli::FramesForSamples(header.sampleCount, header.codecDelay, header.samplesPerFrame); }
};

struct CutCase {
    const char* name;
    // Frames left whole, given the frames the file has.
    std::function<size_t(size_t)> keep;
    // The data chunk's size afterwards: as written (a cut file), the bytes left (a file whose
    // count lies) or the size of a streamed file (which states no length).
    enum DataSize { kAsWritten, kBytesLeft, kStreamed } dataSize;
    const char* warning;
    bool keepsLength;  // cut files keep their length (concealed); a lying count does not
};

const CutCase kCutCases[] = {
    {"CutByOneFrame", [](size_t n) { return n - 2; }, CutCase::kAsWritten, "truncated: the data chunk holds", true},
    {"CutInHalf", [](size_t n) { return n / 2; }, CutCase::kAsWritten, "truncated: the data chunk holds", true},
    {"CountOverstatesTheData", [](size_t n) { return n / 2; }, CutCase::kBytesLeft, "corrupt: the data chunk holds", false},
    {"StreamedSizeEndsEarly", [](size_t n) { return n / 2; }, CutCase::kStreamed, "truncated: the data chunk holds", false},
};

void PrintTo(const CutCase& c, std::ostream* os) { *os << c.name; }

class CliDamagedQar : public ::testing::TestWithParam<CutCase> {};

TEST_P(CliDamagedQar, DecodesEveryCompleteFrameWarnsAndStrictRefuses)
{
    SKIP_UNLESS_CODEC_WORKS();
    const CutCase& c = GetParam();
    Encoded e;
    const size_t keep = c.keep(e.frames());
    std::string bytes = ReadBytes(e.dir.path("in.qar"));
    // 13 bytes into the next frame: a cut inside a frame, not between two.
    bytes.resize(e.dataOffset + keep * e.header.blockAlign + 13);
    if (c.dataSize != CutCase::kAsWritten) {
        const uint32_t size = c.dataSize == CutCase::kStreamed ? 0x7FFFF000u : uint32_t(bytes.size() - e.dataOffset);
        const size_t at = bytes.find("data") + 4;
        for (int i = 0; i < 4; ++i) bytes[at + i] = char(size >> (8 * i));
    }
    WriteBytes(e.dir.path("cut.qar"), bytes);

    RunResult r = RunQar({"decode", e.dir.path("cut.qar"), e.dir.path("cut.wav")});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.err.find("qar: warning: " + e.dir.path("cut.qar") + ": " + c.warning), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(std::to_string(keep) + " of the " + std::to_string(e.frames()) + " frames"), std::string::npos)
        << r.err;
    Audio cut = ReadAudio(e.dir.path("cut.wav"));
    const size_t untouched = keep * e.header.samplesPerFrame - e.header.codecDelay;
    if (c.keepsLength) {
        EXPECT_EQ(cut.frames(), e.intact.frames());
    } else {
        EXPECT_EQ(cut.frames(), untouched + e.header.samplesPerFrame);  // the partial frame, concealed
    }
    ASSERT_GE(cut.frames(), untouched);
    EXPECT_TRUE(std::equal(e.intact.samples.begin(), e.intact.samples.begin() + untouched * 2, cut.samples.begin()))
        << "the frames before the cut decode differently";

    RunResult info = RunQar({"info", e.dir.path("cut.qar")});
    EXPECT_EQ(info.exitCode, 0) << info.err;
    EXPECT_NE(info.out.find(std::string("warning:     ") + c.warning), std::string::npos) << info.out;

    RunResult strict = RunQar({"decode", e.dir.path("cut.qar"), e.dir.path("strict.wav"), "--strict"});
    EXPECT_EQ(strict.exitCode, 2) << strict.err;
    EXPECT_NE(strict.err.find("the data chunk holds"), std::string::npos) << strict.err;
}

INSTANTIATE_TEST_SUITE_P(Cases, CliDamagedQar, ::testing::ValuesIn(kCutCases),
                         [](const ::testing::TestParamInfo<CutCase>& info) { return std::string(info.param.name); });

TEST(CliDamagedQar, AStreamCutShortIsConcealedToItsLength)
{
    SKIP_UNLESS_CODEC_WORKS();
    Encoded e;
    std::string bytes = ReadBytes(e.dir.path("in.qar"));
    const size_t keep = e.frames() / 3;
    bytes.resize(e.dataOffset + keep * e.header.blockAlign);
    RunResult r = RunQarPiped({"decode", "-", "-"}, bytes);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.err.find("standard input: truncated: the stream ends after " + std::to_string(keep) + " of the " +
                         std::to_string(e.frames()) + " frames"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.out.size(), 44 + e.intact.samples.size() * 2);
    RunResult strict = RunQarPiped({"decode", "-", "-", "--strict"}, bytes);
    EXPECT_EQ(strict.exitCode, 2) << strict.err;

    // A whole stream whose data size holds fewer frames than its count needs: decoded as far
    // as the frames go, as from a file.
    std::string lying = ReadBytes(e.dir.path("in.qar"));
    const uint32_t size = uint32_t(keep * e.header.blockAlign);
    for (int i = 0; i < 4; ++i) lying[lying.find("data") + 4 + i] = char(size >> (8 * i));
    RunResult corrupt = RunQarPiped({"decode", "-", "-"}, lying);
    ASSERT_EQ(corrupt.exitCode, 0) << corrupt.err;
    EXPECT_NE(corrupt.err.find("corrupt: the data chunk holds " + std::to_string(keep) + " of the"), std::string::npos)
        << corrupt.err;
    EXPECT_EQ(corrupt.out.size(), 44 + (keep * e.header.samplesPerFrame - e.header.codecDelay) * 4);
    EXPECT_EQ(RunQarPiped({"decode", "-", "-", "--strict"}, lying).exitCode, 2);
}

struct DamagedInputCase {
    const char* name;
    std::function<void(ScratchDir&)> make;  // writes in.*
    const char* input;
    const char* warning;
    std::function<std::string(uint64_t)> position;  // the text that places the stop, from the samples coded
};

void PrintTo(const DamagedInputCase& c, std::ostream* os) { *os << c.name; }

std::vector<DamagedInputCase> DamagedInputs()
{
    return {
        {"WavCutShort",
         [](ScratchDir& d) {
             WriteWav(d.path("in.wav"), MakeNotes(kRate, 2, kFrames, 4));
             std::string b = ReadBytes(d.path("in.wav"));
             WriteBytes(d.path("in.wav"), b.substr(0, 44 + 4 * kRate));  // one second of three
         },
         "in.wav", "truncated: the data chunk declares",
         [](uint64_t samples) { return "the file holds " + std::to_string(samples * 4); }},
        {"FlacLosesSync",
         [](ScratchDir& d) {
             WriteAudio(d.path("in.flac"), MakeNotes(kRate, 2, kFrames, 4), SF_FORMAT_FLAC | SF_FORMAT_PCM_16);
             std::string b = ReadBytes(d.path("in.flac"));
             for (size_t i = b.size() / 3; i < b.size() / 3 + 600; ++i) b[i] = char(0x55);
             WriteBytes(d.path("in.flac"), b);
         },
         "in.flac", "read error after",
         [](uint64_t samples) { return "after " + std::to_string(samples) + " frames"; }},
    };
}

class CliDamagedInput : public ::testing::TestWithParam<DamagedInputCase> {};

TEST_P(CliDamagedInput, EncodesWhatReadsAndSaysWhereItStopped)
{
    SKIP_UNLESS_CODEC_WORKS();
    const DamagedInputCase& c = GetParam();
    ScratchDir dir;
    c.make(dir);
    RunResult r = RunQar({"encode", dir.path(c.input), dir.path("out.qar")});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.err.find("qar: warning: " + dir.path(c.input) + ": " + c.warning), std::string::npos) << r.err;
    qarcli::ContainerReader reader(dir.path("out.qar"));
    EXPECT_GT(reader.header().sampleCount, kRate / 2);
    EXPECT_LT(reader.header().sampleCount, kFrames * 3 / 4);
    // The warning says where the input stopped: exactly where the coded audio ends.
    const std::string where = c.position(reader.header().sampleCount);
    EXPECT_NE(r.err.find(where), std::string::npos) << "no '" << where << "' in: " << r.err;

    RunResult strict = RunQar({"encode", dir.path(c.input), dir.path("strict.qar"), "--strict"});
    EXPECT_EQ(strict.exitCode, 2) << strict.err;
}

INSTANTIATE_TEST_SUITE_P(Cases, CliDamagedInput, ::testing::ValuesIn(DamagedInputs()),
                         [](const ::testing::TestParamInfo<DamagedInputCase>& info) { return std::string(info.param.name); });

}  // namespace
