// qar compare as a user meets it: memory that does not grow with the files, a .qar file taken
// as it is, warnings where the figures mean little, and errors in the tool's style.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "cli_test_support.h"

using namespace qarclitest;

namespace {

// Peak resident memory of one `qar compare` run, in kB.
long CompareRss(const std::string& ref, const std::string& test)
{
    RunningQar qar = StartQar({"compare", ref, test});
    long rss = 0;
    EXPECT_EQ(WaitQar(qar, &rss), 0);
    return rss;
}

Audio Quieter(const Audio& a)
{
    Audio out = a;
    for (int16_t& s : out.samples) s = int16_t(s * 9 / 10);
    return out;
}

// Runs `work` in a child process. A child's peak memory includes that of its parent when it
// was started (Linux keeps the high-water mark across exec), so large test signals are made
// in a process of their own.
void InChildProcess(const std::function<void()>& work)
{
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        work();
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(CliCompare, MemoryDoesNotGrowWithTheFiles)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer keeps freed memory in quarantine (256 MB): peak memory says nothing there";
#endif
    ScratchDir dir;
    InChildProcess([&dir] {
        for (auto [name, seconds] : {std::pair{"short", 10}, std::pair{"long", 300}}) {
            const Audio ref = MakeNotes(16000, 2, size_t(seconds) * 16000, 21);
            WriteWav(dir.path(std::string(name) + ".wav"), ref);
            WriteWav(dir.path(std::string(name) + "-test.wav"), Quieter(ref));
        }
    });
    const long shortRss = CompareRss(dir.path("short.wav"), dir.path("short-test.wav"));
    const long longRss = CompareRss(dir.path("long.wav"), dir.path("long-test.wav"));
    std::printf("peak RSS of qar compare: %ld kB for 10 s, %ld kB for 300 s\n", shortRss, longRss);
    // Holding the files would take 4 bytes x 2 channels x 4.8 M frames = 38 MB for each copy of
    // each; the window and the correlation transform take a few MB whatever the length.
    EXPECT_LT(longRss, shortRss + 16 * 1024);
    EXPECT_LT(longRss, 80 * 1024);
}

TEST(CliCompare, TakesAQarFileAsTheDecodingItHolds)
{
    SKIP_UNLESS_CODEC_WORKS();
    ScratchDir dir;
    WriteWav(dir.path("ref.wav"), MakeNotes(44100, 2, 3 * 44100, 9));
    ASSERT_EQ(RunQar({"encode", dir.path("ref.wav"), dir.path("x.qar"), "-b", "24"}).exitCode, 0);
    ASSERT_EQ(RunQar({"decode", dir.path("x.qar"), dir.path("x.wav")}).exitCode, 0);
    for (const char* form : {"--json", "--bands"}) {
        RunResult direct = RunQar({"compare", dir.path("ref.wav"), dir.path("x.qar"), form});
        RunResult decoded = RunQar({"compare", dir.path("ref.wav"), dir.path("x.wav"), form});
        ASSERT_EQ(direct.exitCode, 0) << direct.err;
        EXPECT_EQ(direct.out, decoded.out);
        EXPECT_EQ(direct.err, "");
    }
}

struct WeakCase {
    const char* name;
    Audio test;
    const char* warning;  // empty: none
};

TEST(CliCompare, WarnsWhereTheFiguresMeanLittle)
{
    ScratchDir dir;
    const Audio ref = MakeNotes(22050, 1, 2 * 22050, 5);
    Audio silence = ref;
    std::fill(silence.samples.begin(), silence.samples.end(), int16_t(0));
    const WeakCase cases[] = {
        {"close copy", Quieter(ref), ""},
        {"unrelated", MakeNotes(22050, 1, 2 * 22050, 77), "weak match (correlation 0."},
        {"silent test", silence, "is silent: the delay and figures say nothing"},
    };
    WriteWav(dir.path("ref.wav"), ref);
    for (const WeakCase& c : cases) {
        SCOPED_TRACE(c.name);
        WriteWav(dir.path("test.wav"), c.test);
        RunResult r = RunQar({"compare", dir.path("ref.wav"), dir.path("test.wav")});
        EXPECT_EQ(r.exitCode, 0) << r.err;
        if (*c.warning) {
            EXPECT_NE(r.err.find("qar: warning: "), std::string::npos) << r.err;
            EXPECT_NE(r.err.find(c.warning), std::string::npos) << r.err;
        } else {
            EXPECT_EQ(r.err, "");
        }
    }

    // Against a silent reference nothing is measured: every figure is n/a.
    WriteWav(dir.path("silent.wav"), silence);
    RunResult r = RunQar({"compare", dir.path("silent.wav"), dir.path("ref.wav")});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.err, "qar: warning: " + dir.path("silent.wav") + " is silent: there is nothing to measure against\n");
    EXPECT_EQ(r.out,
              "delay            n/a\nSNR              n/a\nsegmental SNR    n/a\nNMR              n/a\n"
              "audible frames   n/a of 0\n");
}

TEST(CliCompare, ErrorsNameTheFileAsTheOtherCommandsDo)
{
    ScratchDir dir;
    WriteWav(dir.path("ref.wav"), MakeTone(8000, 1, 8000, 440.0));
    WriteBytes(dir.path("text.wav"), "not audio\n");
    RunResult missing = RunQar({"compare", dir.path("ref.wav"), dir.path("nosuch.wav")});
    EXPECT_EQ(missing.exitCode, 2);
    EXPECT_EQ(missing.err, "qar: " + dir.path("nosuch.wav") + ": No such file or directory\n");
    RunResult text = RunQar({"compare", dir.path("text.wav"), dir.path("ref.wav")});
    EXPECT_EQ(text.exitCode, 2);
    EXPECT_EQ(text.err.rfind("qar: " + dir.path("text.wav") + ": ", 0), 0u) << text.err;
    EXPECT_EQ(std::count(text.err.begin(), text.err.end(), '\n'), 1) << text.err;
}

}  // namespace
