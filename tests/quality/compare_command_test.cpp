// The compare command's contract: arguments, exit codes, error lines and both output forms,
// in-process and through the built qar-compare program.
#include "compare_command.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "test_signals.h"

namespace qar::quality::testing {
namespace {

namespace fs = std::filesystem;

// Gives each test a scratch directory of its own and runs the command in-process with its two
// output streams captured, so that tests can check exit code, output and error text separately.
class CompareCommand : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The process id and the test name together keep tests that run at the same time, in one
        // or several processes, out of each other's files.
        dir_ = fs::temp_directory_path() / ("qar-quality-test-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::string Path(const std::string& name) const { return (dir_ / name).string(); }

    // Empties both streams first, so after a call out_ and err_ hold the text of that call alone.
    // A test that needs an earlier result must copy it before the next Run.
    int Run(const std::vector<std::string>& args)
    {
        out_.str("");
        err_.str("");
        return RunCompare("qar-compare", args, out_, err_);
    }

    fs::path dir_;
    std::ostringstream out_, err_;
};

TEST_F(CompareCommand, WrongArgumentsAreAUsageError)
{
    // In order: no files, one file, three files, an unknown option after two valid names, and an
    // option without files. None of the named files exists, so the arguments have to be rejected
    // before a missing file is reported.
    const std::vector<std::vector<std::string>> cases = {{}, {"a.wav"}, {"a.wav", "b.wav", "c.wav"},
                                                         {"a.wav", "b.wav", "--frobnicate"}, {"--json"}};
    for (const auto& args : cases) {
        EXPECT_EQ(Run(args), kCompareUsage);
        EXPECT_NE(err_.str().find("usage: qar-compare REF TEST [--json] [--bands]"), std::string::npos);
        EXPECT_TRUE(out_.str().empty());
    }
    // Help that was asked for succeeds and goes to the output stream, whereas the usage text after
    // a mistake goes to the error stream.
    EXPECT_EQ(Run({"--help"}), kCompareOk);
    EXPECT_NE(out_.str().find("usage:"), std::string::npos);
}

TEST_F(CompareCommand, AnUnreadableFileIsAnIoErrorNamingIt)
{
    const std::string good = Path("good.wav"), missing = Path("missing.wav"), text = Path("notes.wav");
    WriteWav(good, SpeechLike(8000, 0.5));
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the command opens it.
    std::ofstream(text) << "not audio\n";
    // The bad file comes first as the reference and then as the test signal, so both positions
    // have to be checked and named in the message.
    for (const auto& [args, culprit] : {std::pair{std::vector<std::string>{missing, good}, missing},
                                        std::pair{std::vector<std::string>{good, text}, text}}) {
        EXPECT_EQ(Run(args), kCompareIoError);
        const std::string message = err_.str();
        EXPECT_NE(message.find(culprit), std::string::npos) << message;
        // The first newline must be the last character, which rules out a second line as well as a
        // missing line end.
        EXPECT_EQ(message.find('\n'), message.size() - 1) << "one line: " << message;
        EXPECT_TRUE(out_.str().empty());
    }
}

TEST_F(CompareCommand, JsonHoldsEveryFigureOnOneLine)
{
    const AudioSignal ref = MusicLike(22050, 2, 1.0);
    WriteWav(Path("ref.wav"), ref);
    WriteWav(Path("test.wav"), WithWhiteNoise(Delayed(ref, 250), 20.0), true);
    ASSERT_EQ(Run({Path("ref.wav"), Path("test.wav"), "--json"}), kCompareOk) << err_.str();
    // The match results point into this string, so it has to be a named copy that outlives them.
    const std::string json = out_.str();
    // The whole output must match, including the single line end. The number patterns do not
    // accept null, and the frame count must start with a nonzero digit, so an empty measurement
    // fails.
    const std::regex shape(
        R"(\{"delay":250,"snr_db":(-?[0-9.]+),"segmental_snr_db":-?[0-9.]+,"nmr_db":-?[0-9.]+,)"
        R"("audible_frames_percent":[0-9.]+,"frames":[1-9][0-9]*\}\n)");
    std::smatch match;
    ASSERT_TRUE(std::regex_match(json, match, shape)) << json;
    // The noise was added 20 dB below the delayed signal. A figure near 20 therefore also shows
    // that the 250 samples of delay were taken out before the comparison; a remaining shift would
    // count as error.
    EXPECT_NEAR(std::stod(match[1]), 20.0, 0.2);  // 16-bit rounding of the reference costs little
    EXPECT_TRUE(err_.str().empty());
}

TEST_F(CompareCommand, BandsAddChannelAndBandFiguresToBothForms)
{
    const AudioSignal ref = MusicLike(16000, 2, 1.0);
    WriteWav(Path("ref.wav"), ref);
    WriteWav(Path("test.wav"), WithBandNoise(ref, 2000.0, 3000.0, 20.0), true);
    ASSERT_EQ(Run({Path("ref.wav"), Path("test.wav"), "--json", "--bands"}), kCompareOk) << err_.str();
    const std::string json = out_.str();
    const std::string number = "-?[0-9.]+";
    const std::string band = R"(\{"low_hz":)" + number + R"(,"high_hz":)" + number + R"(,"nmr_db":)" + number +
                             R"(,"share_percent":)" + number + R"(\})";
    // The two numbers in channel_nmr_db stand for the two channels of the reference, and the
    // repeated group after the first band demands at least two bands. The figures before frames
    // are skipped by the wildcard.
    const std::regex shape(R"(\{"delay":0,.*"frames":[1-9][0-9]*,"channel_nmr_db":\[)" + number + "," + number +
                           R"(\],"bands":\[)" + band + "(," + band + R"()+\]\}\n)");
    EXPECT_TRUE(std::regex_match(json, shape)) << json;

    ASSERT_EQ(Run({Path("ref.wav"), Path("test.wav"), "--bands"}), kCompareOk) << err_.str();
    const std::string table = out_.str();
    EXPECT_NE(table.find("NMR per channel "), std::string::npos) << table;
    EXPECT_NE(table.find("band      from Hz     to Hz    NMR dB   share %"), std::string::npos) << table;
    EXPECT_NE(table.find("\n   1 "), std::string::npos) << table;

    // Without the option both forms stay as they were.
    ASSERT_EQ(Run({Path("ref.wav"), Path("test.wav"), "--json"}), kCompareOk);
    EXPECT_EQ(out_.str().find("bands"), std::string::npos);
}

TEST_F(CompareCommand, TheTableNamesEveryFigure)
{
    // Comparing a file with itself fixes two values in advance, a delay of 0 and 0.0 % audible
    // frames, so these labels can be checked together with their numbers.
    const AudioSignal ref = SpeechLike(16000, 1.0);
    WriteWav(Path("ref.wav"), ref);
    ASSERT_EQ(Run({Path("ref.wav"), Path("ref.wav")}), kCompareOk) << err_.str();
    const std::string table = out_.str();
    for (const char* label : {"delay            0 samples", "SNR ", "segmental SNR ", "NMR ", "audible frames   0.0 %"})
        EXPECT_NE(table.find(label), std::string::npos) << label << " in\n" << table;
}

TEST_F(CompareCommand, UndefinedFiguresAreNullInJsonAndNotAvailableInTheTable)
{
    // The formatters are called directly on hand-made figures. Fields not set here keep their
    // defaults, which appear as the zeros in the expected text.
    QualityFigures silent;
    silent.snrDb = kPerfectSnrDb;
    silent.segmentalSnrDb = NAN;
    silent.nmrDb = NAN;
    // JSON has no NaN, hence null. The expected text has no line end, although the command's
    // output does, so the newline is not part of what FormatJson returns.
    EXPECT_EQ(FormatJson(silent), R"({"delay":0,"snr_db":200.000,"segmental_snr_db":null,"nmr_db":null,)"
                                  R"("audible_frames_percent":0.00,"frames":0})");
    EXPECT_NE(FormatTable(silent, 8000).find("NMR              n/a"), std::string::npos);
}

TEST_F(CompareCommand, TheProgramKeepsTheSameContract)
{
    const AudioSignal ref = SpeechLike(16000, 0.5);
    WriteWav(Path("ref.wav"), ref);
    WriteWav(Path("test.wav"), Delayed(ref, -30));
    const std::string program = QAR_COMPARE_PATH;
    // std::system returns a wait status, not the exit code, so it must be unpacked. A program
    // ended by a signal gives -1, which matches none of the expected codes.
    auto exitCode = [](const std::string& command) {
        const int status = std::system((command + " >/dev/null 2>&1").c_str());
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    // The plain numbers 0, 1 and 2 pin what shell scripts see, so renumbering the constants would
    // fail here. The single quotes keep a path with spaces in one argument.
    EXPECT_EQ(exitCode(program + " '" + Path("ref.wav") + "' '" + Path("test.wav") + "' --json"), 0);
    EXPECT_EQ(exitCode(program), 1);
    EXPECT_EQ(exitCode(program + " '" + Path("ref.wav") + "' '" + Path("none.wav") + "'"), 2);

    const std::string output = Path("out.json");
    ASSERT_EQ(std::system((program + " '" + Path("ref.wav") + "' '" + Path("test.wav") + "' --json > '" + output + "'").c_str()), 0);
    std::ifstream in(output);
    std::string line;
    std::getline(in, line);
    // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
    // The test file was shifted by -30 samples, and the sign must survive.
    EXPECT_EQ(line.rfind("{\"delay\":-30,", 0), 0u) << line;
}

}  // namespace
}  // namespace qar::quality::testing
