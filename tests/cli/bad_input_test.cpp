// Every kind of bad input gets a one-line message naming the file and the problem, the right
// exit status, and leaves no output behind. Also: `qar list` and `qar info` on handmade files.
#include <gtest/gtest.h>

#include <sndfile.h>

#include <algorithm>
#include <functional>

#include "catalogue.h"
#include "cli_test_support.h"
#include "commands.h"
#include "container.h"

using namespace qarclitest;

namespace {

// A qar file built by the tool's own writer: the header and frame count of a real encode,
// with frame contents that no decoder is needed to check.
void WriteHandmadeQar(const std::string& path, unsigned entry, uint32_t sampleCount)
{
    const qarcli::Variant& v = qarcli::Catalogue().at(entry);
    qarcli::ContainerWriter writer(path, path, qarcli::HeaderForVariant(v));
    // One zeroed buffer of exactly one frame's bytes is reused for each frame; only its first byte
    // changes.
    std::vector<uint8_t> block(v.blockAlign(), 0);
    // The count covers the codec delay as well as the signal: for entry 12, (30000 + 4096) / 2048
    // = 16.6, which becomes 17 frames.
    uint64_t frames = qarcli::FramesForSamples(sampleCount, v.codecDelay(), v.samplesPerFrame);
    for (uint64_t i = 0; i < frames; ++i) {
        // The low byte of the frame index makes neighbouring frames differ; it wraps after 256
        // frames.
        block[0] = uint8_t(i);
        writer.writeFrame(block.data());
    }
    writer.finish(sampleCount);
}

// Overwrites four bytes in place, lowest byte first as RIFF stores its numbers: 0x12224 becomes 24
// 22 01 00. The string never grows, so offset + 3 must lie inside it.
void Patch32(std::string& bytes, size_t offset, uint32_t value)
{
    for (int i = 0; i < 4; ++i) bytes[offset + i] = char((value >> (8 * i)) & 0xFF);
}

// Returns the offset of the first match, or npos if there is none. Callers add 8 to step over a
// chunk's tag and size: in "fmt " the body then has the channel count at 2, the extension size at
// 16 and the VariantCode at 18.
size_t Find(const std::string& bytes, const char* tag) { return bytes.find(tag); }

// One row of the table: how to set up the scratch folder, what to run there, and how it must fail.
struct BadInputCase {
    const char* name;
    std::function<void(ScratchDir&)> prepare;  // creates "in.*" files
    // A lone "@" becomes the scratch folder itself, which is how the demo case passes its target
    // directory.
    std::vector<std::string> args;             // "@" prefixes a path in the scratch folder
    // 2 when a file is at fault, 1 when the command line is.
    int exitCode;
    const char* message;   // part of the one-line error
    // When true, args[1] must be the input path, because the test builds the expected prefix from
    // it.
    bool namesInputFile;   // the message starts with the input's path
};

// Builds the table from a few shared preparations. Nothing touches the disk here; the files are
// written when a test calls prepare.
std::vector<BadInputCase> Cases()
{
    // Entry 12 is a stereo variant, so the case that patches the channel count to 1 really
    // contradicts its VariantCode.
    auto qar = [](ScratchDir& d) { WriteHandmadeQar(d.path("in.qar"), 12, 30000); };
    // Turns a change to the file's bytes into a full preparation: write a good file, read it back,
    // alter it, store it again. Both lambdas are captured by value because the result outlives
    // this call.
    auto edit = [qar](std::function<void(std::string&)> change) {
        return [qar, change](ScratchDir& d) {
            qar(d);
            std::string b = ReadBytes(d.path("in.qar"));
            change(b);
            WriteBytes(d.path("in.qar"), b);
        };
    };
    auto wav = [](ScratchDir& d) { WriteWav(d.path("in.wav"), MakeTone(8000, 1, 8000, 440.0)); };
    // Writes both names so that the same preparation serves the encode and the decode case.
    auto text = [](ScratchDir& d) { WriteBytes(d.path("in.wav"), "this is not audio\n"); WriteBytes(d.path("in.qar"), "neither is this\n"); };
    // Leaves the folder empty, for missing inputs and for usage errors that must be reported
    // before a file is opened.
    auto nothing = [](ScratchDir&) {};
    // Each damaged file breaks one thing. The fact case, for example, claims 3000000 samples,
    // which would need about 1465 frames more than the 17 stored.
    return {
        {"EncodeMissingInput", nothing, {"encode", "@in.wav", "@out.qar"}, 2, "No such file", true},
        {"EncodeNotAudio", text, {"encode", "@in.wav", "@out.qar"}, 2, "not an audio file", true},
        {"EncodeTruncatedWav", [wav](ScratchDir& d) { wav(d); WriteBytes(d.path("in.wav"), ReadBytes(d.path("in.wav")).substr(0, 5000)); },
         {"encode", "@in.wav", "@out.qar", "--strict"}, 2, "truncated", true},
        {"EncodeWavHeaderOnly", [wav](ScratchDir& d) { wav(d); WriteBytes(d.path("in.wav"), ReadBytes(d.path("in.wav")).substr(0, 30)); },
         {"encode", "@in.wav", "@out.qar"}, 2, "cannot read audio", true},
        {"DecodeMissingInput", nothing, {"decode", "@in.qar", "@out.wav"}, 2, "No such file", true},
        {"DecodeEmptyFile", [](ScratchDir& d) { WriteBytes(d.path("in.qar"), ""); }, {"decode", "@in.qar", "@out.wav"}, 2, "empty file", true},
        {"DecodeText", text, {"decode", "@in.qar", "@out.wav"}, 2, "not a qar file", true},
        {"DecodePcmWav", [wav](ScratchDir& d) { wav(d); rename(d.path("in.wav").c_str(), d.path("in.qar").c_str()); },
         {"decode", "@in.qar", "@out.wav"}, 2, "not a qar file (WAVE format tag 1, PCM; qar is 117)", true},
        {"DecodeCutInHeader", edit([](std::string& b) { b.resize(30); }), {"decode", "@in.qar", "@out.wav"}, 2, "truncated", true},
        {"DecodeCutBeforeData", edit([](std::string& b) { b.resize(Find(b, "data")); }), {"decode", "@in.qar", "@out.wav"}, 2,
         "truncated: the file ends before the data chunk", true},
        {"DecodeCutInData", edit([](std::string& b) { b.resize(b.size() / 2); }), {"decode", "@in.qar", "@out.wav", "--strict"}, 2,
         "truncated: the data chunk holds", true},
        {"DecodeUnknownVariantCode", edit([](std::string& b) { Patch32(b, Find(b, "fmt ") + 8 + 18, 0x12224); }),
         {"decode", "@in.qar", "@out.wav"}, 2, "unknown VariantCode 12224", true},
        {"DecodeChannelsDisagree", edit([](std::string& b) { b[Find(b, "fmt ") + 8 + 2] = 1; }),
         {"decode", "@in.qar", "@out.wav"}, 2, "corrupt header: channel count 1", true},
        {"DecodeFactClaimsTooMuch", edit([](std::string& b) { Patch32(b, Find(b, "fact") + 8, 3000000); }),
         {"decode", "@in.qar", "@out.wav", "--strict"}, 2, "corrupt: the data chunk holds", true},
        {"DecodeNoExtension", edit([](std::string& b) { b[Find(b, "fmt ") + 8 + 16] = 0; }),
         {"decode", "@in.qar", "@out.wav"}, 2, "qar extension is missing", true},
        {"InfoOnPcmWav", [wav](ScratchDir& d) { wav(d); rename(d.path("in.wav").c_str(), d.path("in.qar").c_str()); },
         {"info", "@in.qar"}, 2, "not a qar file", true},
        {"DemoKeepsForeignFiles", [](ScratchDir& d) { WriteBytes(d.path("input.wav"), "mine"); }, {"demo", "@"}, 2,
         "input.wav: already exists", false},
        {"UsageNoArguments", nothing, {"encode"}, 1, "missing IN", false},
        {"UsageUnknownOption", wav, {"encode", "@in.wav", "@out.qar", "--speed"}, 1, "unknown option --speed", false},
        {"UsageBadVariant", wav, {"encode", "@in.wav", "@out.qar", "--variant", "QARQ"}, 1, "unknown variant 'QARQ'", false},
        {"UsageBadBitRate", wav, {"encode", "@in.wav", "@out.qar", "--bitrate", "fast"}, 1, "not a number", false},
        {"UsageLossAbove100", qar, {"decode", "@in.qar", "@out.wav", "--loss", "150"}, 1, "--loss", false},
        {"UsageSeedWithoutLoss", qar, {"decode", "@in.qar", "@out.wav", "--seed", "3"}, 1, "--seed needs --loss", false},
        {"UsageUnknownOutputFormat", qar, {"decode", "@in.qar", "@out.xyz"}, 1, "output format", false},
        {"UsageUnknownCommand", nothing, {"transcode"}, 1, "unknown command 'transcode'", false},
        {"UsageExtraArgument", nothing, {"info", "a", "b"}, 1, "unexpected argument 'b'", false},
    };
}

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// BadInputCase; without it a failure would print the struct as raw bytes.
void PrintTo(const BadInputCase& c, std::ostream* os) { *os << c.name; }

class CliBadInput : public ::testing::TestWithParam<BadInputCase> {};

TEST_P(CliBadInput, FailsWithOneLineNamingTheProblem)
{
    const BadInputCase& c = GetParam();
    ScratchDir dir;
    c.prepare(dir);
    // Taken after prepare, so the inputs belong to the expected listing and the last check sees
    // both added and vanished files.
    std::vector<std::string> before = dir.files();
    std::vector<std::string> args;
    for (const std::string& a : c.args) args.push_back(a[0] == '@' ? dir.path(a.substr(1)) : a);
    RunResult r = RunQar(args);
    EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
    // Exactly one newline means the message is terminated and no usage text or second error
    // follows it.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    if (c.namesInputFile) {
        // rfind with position 0 can match only at the start, so this is a prefix test.
        EXPECT_EQ(r.err.rfind("qar: " + args[1] + ": ", 0), 0u) << r.err;
    }
    EXPECT_EQ(dir.files(), before) << "an output or temporary file was left behind";
}

// The generator lambda uses the case name as the test name, so names must be unique and purely
// alphanumeric.
INSTANTIATE_TEST_SUITE_P(Cases, CliBadInput, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<BadInputCase>& info) { return std::string(info.param.name); });

TEST(CliList, PrintsOneRowPerCatalogueEntry)
{
    RunResult r = RunQar({"list"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    std::vector<std::string> lines;
    size_t start = 0;
    // Only text ended by a newline counts as a line, so an unterminated last row would be missing
    // from the count.
    for (size_t nl; (nl = r.out.find('\n', start)) != std::string::npos; start = nl + 1) lines.push_back(r.out.substr(start, nl - start));
    // An assertion rather than an expectation, since the loop below indexes lines by catalogue
    // entry.
    ASSERT_EQ(lines.size(), 17u) << r.out;  // heading and 16 variants
    for (const qarcli::Variant& v : qarcli::Catalogue()) {
        const std::string& row = lines[1 + v.index];
        SCOPED_TRACE(row);
        // stoi skips leading blanks and stops after the index, so the row must begin with that
        // number.
        EXPECT_EQ(std::stoi(row), int(v.index));
        // The blanks on both sides keep a value from matching inside a longer one, as 8080 would
        // in 38080.
        EXPECT_NE(row.find(" " + v.fourCcText + " "), std::string::npos);
        EXPECT_NE(row.find(" " + qarcli::VariantCodeText(v.variantCode) + " "), std::string::npos);
        EXPECT_NE(row.find(" " + std::to_string(v.sampleRate) + " "), std::string::npos);
    }
}

TEST(CliInfo, DescribesAHandmadeFile)
{
    ScratchDir dir;
    WriteHandmadeQar(dir.path("x.qar"), 12, 30000);  // QARi: 44.1 kHz stereo, 2048-sample frames
    RunResult r = RunQar({"info", dir.path("x.qar")});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("QARi (34432), catalogue entry 12"), std::string::npos) << r.out;
    // 30000 / 44100 = 0.680 s: the length is that of the signal, without the codec delay.
    EXPECT_NE(r.out.find("0:00.680 (30000 samples per channel)"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("frames:      17 of 2048 samples, 2976 bits in 372 bytes each"), std::string::npos) << r.out;
    // The rate follows from the whole frame: 2976 bits x 44100 / 2048 = 64083 bit/s, for both
    // channels together.
    EXPECT_NE(r.out.find("64.083 kbit/s"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("codec delay: 4096 samples"), std::string::npos) << r.out;
}

TEST(CliInfo, AcceptsChunksInAnyOrder)
{
    ScratchDir dir;
    WriteHandmadeQar(dir.path("x.qar"), 12, 30000);
    std::string b = ReadBytes(dir.path("x.qar"));
    // RIFF header, then a LIST chunk, the data chunk, fact and fmt last.
    size_t fmt = b.find("fmt "), fact = b.find("fact"), data = b.find("data");
    // The explicit length 8 keeps the embedded zeros: four bytes of size (3), three of content and
    // one pad byte that the size does not count.
    std::string list = std::string("LIST") + std::string("\x03\0\0\0abc\0", 8);  // odd size, padded
    // The slices rely on the writer's order fmt, fact, data, with data running to the end of the
    // file. The first 12 bytes are "RIFF", the size and the form type.
    std::string reordered = b.substr(0, 12) + list + b.substr(data) + b.substr(fact, data - fact) + b.substr(fmt, fact - fmt);
    // The RIFF size excludes its own tag and size field, hence the 8; the copied value would be 12
    // short after adding the LIST chunk.
    Patch32(reordered, 4, uint32_t(reordered.size() - 8));
    WriteBytes(dir.path("y.qar"), reordered);
    RunResult r = RunQar({"info", dir.path("y.qar")});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("30000 samples per channel"), std::string::npos) << r.out;
}

TEST(CliInfo, ReportsATruncatedLastFrame)
{
    ScratchDir dir;
    WriteHandmadeQar(dir.path("x.qar"), 0, 5000);
    std::string b = ReadBytes(dir.path("x.qar"));
    // The headers keep their old sizes, so only the data falls short: 64 - 10 leaves 54 bytes of
    // the last frame. Unlike a strict decode, info reports this and still exits with 0.
    WriteBytes(dir.path("x.qar"), b.substr(0, b.size() - 10));
    RunResult r = RunQar({"info", dir.path("x.qar")});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("the last frame is truncated (54 of 64 bytes)"), std::string::npos) << r.out;
}

// Help and version are requested output, so they must arrive on stdout with status 0.
TEST(CliHelp, EveryCommandHasHelpAndTheToolAVersion)
{
    for (const char* command : {"encode", "decode", "list", "info", "demo"}) {
        RunResult r = RunQar({command, "--help"});
        EXPECT_EQ(r.exitCode, 0) << command;
        EXPECT_EQ(r.out.rfind(std::string("Usage: qar ") + command, 0), 0u) << r.out;
    }
    RunResult r = RunQar({"--version"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out.rfind("qar ", 0), 0u) << r.out;
}

}  // namespace

namespace {

// Walks the tool's own command table, so adding a command or option without documenting it fails
// here.
TEST(CliManPage, DescribesEveryCommandAndOption)
{
    const std::string page = ReadBytes(QAR_MAN_PAGE);
    ASSERT_FALSE(page.empty()) << QAR_MAN_PAGE;
    for (const qarcli::Command& c : qarcli::Commands()) {
        // .SS opens a subsection in the man macros and .B sets bold text; each command needs both
        // its section and its synopsis line.
        EXPECT_NE(page.find(".SS \"qar " + c.syntax.name), std::string::npos) << "no section for " << c.syntax.name;
        EXPECT_NE(page.find(".B qar " + c.syntax.name), std::string::npos) << "no synopsis of " << c.syntax.name;
        for (const qarcli::OptionSpec& o : c.syntax.options) {
            // roff writes "--" as "\-\-".
            EXPECT_NE(page.find("\\-\\-" + o.longName), std::string::npos) << c.syntax.name << " --" << o.longName;
        }
    }
}

}  // namespace
