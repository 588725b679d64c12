// Helpers of the tool's end-to-end tests: scratch folders, running the program, test signals.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qarclitest {

// A fresh folder under the system's temporary directory, removed with its contents afterwards.
class ScratchDir {
public:
    ScratchDir();
    ~ScratchDir();
    std::string path(const std::string& name) const { return dir_ + "/" + name; }
    // Names of the files in the folder, sorted.
    std::vector<std::string> files() const;

private:
    std::string dir_;
};

struct RunResult {
    int exitCode;
    std::string out;
    std::string err;
};

// Runs the built qar with these arguments, stdin empty, capturing both output streams.
RunResult RunQar(const std::vector<std::string>& args);

// Runs qar with stdin and stdout on pipes: `input` is fed to it, out holds what it wrote.
RunResult RunQarPiped(const std::vector<std::string>& args, const std::string& input);

// A qar process left running, its output streams discarded; stdin empty, or the given
// descriptor (which the caller still owns and should close).
struct RunningQar {
    int pid = -1;
};
RunningQar StartQar(const std::vector<std::string>& args, int stdinFd = -1);
// Waits for it to end; the exit status, or 128 + the signal that ended it.
int WaitQar(RunningQar& process, long* maxRssKb = nullptr);

// Runs qar with its stderr on a pseudo-terminal of `columns` columns (stdin empty, stdout
// captured); err holds everything the terminal was sent.
RunResult RunQarOnTerminal(const std::vector<std::string>& args, unsigned columns);

struct Audio {
    unsigned rate = 0;
    unsigned channels = 0;
    std::vector<int16_t> samples;  // interleaved
    size_t frames() const { return channels ? samples.size() / channels : 0; }
};

Audio MakeTone(unsigned rate, unsigned channels, size_t frames, double hz);
// Plucked notes of random pitch at irregular onsets: its cross-correlation has one clear peak.
Audio MakeNotes(unsigned rate, unsigned channels, size_t frames, uint32_t seed);

void WriteAudio(const std::string& path, const Audio& a, int sndfileFormat);
void WriteWav(const std::string& path, const Audio& a);
Audio ReadAudio(const std::string& path);

std::string ReadBytes(const std::string& path);
void WriteBytes(const std::string& path, const std::string& bytes);

// The lag (decoded minus reference, in samples) at which channel 0 of the two signals correlates
// best, searched over [-maxLag, maxLag] on a window of the signals.
long BestLag(const Audio& reference, const Audio& decoded, long maxLag);

// False while the library cannot open an encoder and a decoder for this catalogue entry yet.
bool CodecCanOpen(unsigned entry);

// Tests that need working coding skip, with a note, while the library opens no codec at all
// (it is built in stages); once the default variant opens, every variant must.
#define SKIP_UNLESS_CODEC_WORKS()                                                            \
    do {                                                                                     \
        if (!::qarclitest::CodecCanOpen(14)) GTEST_SKIP() << "the library opens no codec yet"; \
    } while (0)

}  // namespace qarclitest
