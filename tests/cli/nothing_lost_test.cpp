// What the tool must never lose: an input named as its own output, the scratch files of an
// interrupted run, and the descriptors of the files it refuses.
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "audio_file.h"
#include "cli_test_support.h"
#include "container.h"
#include "errors.h"

using namespace qarclitest;

namespace {

// Runs the built tool, and in one test its reader classes, against scratch directories, then
// compares what is left with what was there before. The tests on outputs that name the input
// record bytes and the file list, run the tool once and expect both unchanged. The signal test
// starts the encoder in the background, waits for its temporary file to appear, then kills it and
// reads its exit status. The descriptor test stays in this process, since a child's descriptors
// would close when it exits.
struct SameFileCase {
    const char* name;
    const char* command;  // encode or decode
    const char* input;
    const char* output;   // a name made to be the input: itself, a hard link or a symbolic link
    bool force;
};

const SameFileCase kSameFileCases[] = {
    {"EncodeSamePath", "encode", "in.wav", "in.wav", false},
    {"EncodeSamePathForced", "encode", "in.wav", "in.wav", true},
    {"EncodeHardLinkForced", "encode", "in.wav", "hard.wav", true},
    {"EncodeSymlinkForced", "encode", "in.wav", "soft.wav", true},
    {"EncodeOtherSpellingForced", "encode", "in.wav", "./in.wav", true},
    {"DecodeSamePathForced", "decode", "in.wav", "in.wav", true},
    {"DecodeHardLinkForced", "decode", "in.wav", "hard.wav", true},
    {"DecodeSymlinkForced", "decode", "in.wav", "soft.wav", true},
};

class CliOutputIsInput : public ::testing::TestWithParam<SameFileCase> {};

TEST_P(CliOutputIsInput, IsRefusedAndTheInputKeptByteForByte)
{
    const SameFileCase& c = GetParam();
    ScratchDir dir;
    // decode reads a qar file; it is named .wav so that the output name is a valid one.
    if (std::string(c.command) == "encode") {
        WriteWav(dir.path("in.wav"), MakeTone(8000, 1, 8000, 440.0));
    } else {
        // Twenty frames of constant filler suffice: the refusal is expected before the content
        // matters, so this test does not ask whether the codec works.
        qarcli::ContainerWriter writer(dir.path("in.wav"), "in.wav", qarcli::HeaderForVariant(qarcli::Catalogue().at(0)));
        std::vector<uint8_t> block(qarcli::Catalogue().at(0).blockAlign(), 0x5A);
        for (int i = 0; i < 20; ++i) writer.writeFrame(block.data());
        writer.finish(5000);
    }
    // A hard link has a path of its own but the same inode, so comparing path strings would not
    // find it. The symbolic link's target is relative and resolves from the scratch directory,
    // wherever the test runs.
    ASSERT_EQ(link(dir.path("in.wav").c_str(), dir.path("hard.wav").c_str()), 0);
    ASSERT_EQ(symlink("in.wav", dir.path("soft.wav").c_str()), 0);
    const std::string before = ReadBytes(dir.path("in.wav"));
    // Listed after both links exist, so a lost link would show as well as an added file.
    const std::vector<std::string> filesBefore = dir.files();

    // The name with the leading dot is appended as it stands, giving a path spelt differently from
    // the input's that reaches the same file.
    std::string output = c.output[0] == '.' ? dir.path("") + c.output : dir.path(c.output);
    std::vector<std::string> args = {c.command, dir.path(c.input), output};
    if (c.force) args.push_back("--force");
    RunResult r = RunQar(args);
    // EncodeSamePath has no --force, yet must end with 1 and this message, not with the 2 that an
    // ordinary existing output gives. The same-file check therefore has to win over the existence
    // check.
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_NE(r.err.find("is the input file"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("--force"), std::string::npos) << "the message invites the destructive fix: " << r.err;
    EXPECT_EQ(ReadBytes(dir.path("in.wav")), before);
    EXPECT_EQ(dir.files(), filesBefore);
}

INSTANTIATE_TEST_SUITE_P(Cases, CliOutputIsInput, ::testing::ValuesIn(kSameFileCases),
                         [](const ::testing::TestParamInfo<SameFileCase>& info) { return std::string(info.param.name); });

// True once a listed name contains ".tmp-", which the signal test takes as proof that encoding has
// begun writing.
bool HasTemporary(const ScratchDir& dir)
{
    for (const std::string& f : dir.files()) {
        if (f.find(".tmp-") != std::string::npos) return true;
    }
    return false;
}

class CliSignal : public ::testing::TestWithParam<int> {};

TEST_P(CliSignal, EndsWith128PlusTheSignalAndLeavesNoTemporaryFile)
{
    SKIP_UNLESS_CODEC_WORKS();
    const int signalNumber = GetParam();
    ScratchDir dir;
    // Three minutes of stereo with the exhaustive search: many seconds of work.
    WriteWav(dir.path("long.wav"), MakeNotes(44100, 2, 180 * 44100, 3));
    RunningQar qar = StartQar({"encode", dir.path("long.wav"), dir.path("out.qar"), "--best"});
    // The deadline turns an encoder that never starts into a failed assertion instead of an
    // endless wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!HasTemporary(dir) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(HasTemporary(dir)) << "the encoder never started writing";
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // well inside the coding loop
    kill(qar.pid, signalNumber);
    // Gives 129 for SIGHUP, 130 for SIGINT and 143 for SIGTERM.
    EXPECT_EQ(WaitQar(qar), 128 + signalNumber);
    EXPECT_EQ(dir.files(), std::vector<std::string>{"long.wav"}) << "output or temporary file left behind";
}

INSTANTIATE_TEST_SUITE_P(Signals, CliSignal, ::testing::Values(SIGHUP, SIGINT, SIGTERM),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return std::string(info.param == SIGHUP ? "Hangup" : info.param == SIGINT ? "Interrupt" : "Terminate");
                         });

// Counts directory entries, so "." and ".." and the descriptor opendir itself holds are included.
// That surplus is the same at each call, so only differences between two counts mean anything.
// Returns 0 if the directory cannot be opened.
int OpenDescriptors()
{
    int count = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (readdir(d)) ++count;
        closedir(d);
    }
    return count;
}

TEST(CliReaders, RefusedFilesLeaveNoDescriptorOpen)
{
    ScratchDir dir;
    // Each is refused after the file was opened: bad VariantCode, foreign WAVE, text.
    qarcli::ContainerWriter writer(dir.path("bad.qar"), "bad.qar", qarcli::HeaderForVariant(qarcli::Catalogue().at(3)));
    writer.finish(0);
    std::string bytes = ReadBytes(dir.path("bad.qar"));
    // Skips the chunk's four-byte id and four-byte size, then the 18 bytes of the basic format
    // structure. The exclusive or with a nonzero mask guarantees a changed byte.
    bytes[bytes.find("fmt ") + 8 + 18] ^= 0x7F;
    WriteBytes(dir.path("bad.qar"), bytes);
    WriteWav(dir.path("pcm.qar"), MakeTone(8000, 1, 800, 440.0));
    WriteBytes(dir.path("text.wav"), "not audio at all\n");
    // The writer is in scope at both counts, so anything it still holds cancels out.
    const int before = OpenDescriptors();
    // With 200 rounds, a leak of one descriptor per round would raise the count by 200; the exact
    // comparison also catches a single one.
    for (int i = 0; i < 200; ++i) {
        for (const char* name : {"bad.qar", "pcm.qar", "text.wav"}) {
            EXPECT_THROW(qarcli::ContainerReader reader(dir.path(name)), qarcli::CliError);
        }
        EXPECT_THROW(qarcli::AudioReader reader(dir.path("text.wav")), qarcli::CliError);
        EXPECT_THROW(qarcli::AudioReader reader(dir.path("bad.qar")), qarcli::CliError);
    }
    EXPECT_EQ(OpenDescriptors(), before);
}

}  // namespace
