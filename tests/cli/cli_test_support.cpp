/*
 * Runs the qar program as a child process and makes, stores and compares the audio that end-to-end
 * tests feed to it. The Run functions wire the child's three standard streams with spawn file
 * actions, collect its output and reduce its wait status to one number. StartQar returns while the
 * child still runs, so each call needs a later WaitQar to reap it. Signals travel as interleaved
 * 16-bit samples, from the generators through sound files to the lag search. Setup failures, such
 * as a child that cannot be started, throw std::runtime_error, while the child's own failures come
 * back as its exit code.
 */
#include "cli_test_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sndfile.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <thread>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include "qar/qar.h"

extern char** environ;

namespace qarclitest {

ScratchDir::ScratchDir()
{
    // An unset and an empty TMPDIR both fall back to /tmp.
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/qar-cli-test-XXXXXX";
    // mkdtemp replaces the X's in place, so it needs a writable, null-terminated buffer.
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (!mkdtemp(name.data())) throw std::runtime_error("mkdtemp failed");
    dir_ = name.data();
}

ScratchDir::~ScratchDir()
{
    // The files have to go first, since rmdir removes only an empty folder.
    for (const std::string& f : files()) unlink(path(f).c_str());
    rmdir(dir_.c_str());
}

// readdir gives no fixed order, so the names are sorted to make results repeatable. A folder that
// cannot be opened gives an empty list.
std::vector<std::string> ScratchDir::files() const
{
    std::vector<std::string> names;
    if (DIR* d = opendir(dir_.c_str())) {
        while (dirent* e = readdir(d)) {
            std::string n = e->d_name;
            if (n != "." && n != "..") names.push_back(n);
        }
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Output goes to files in a scratch folder of its own, so a test's folder listing is not
// disturbed. Files also let the parent simply wait and read afterwards: a pipe nobody empties
// would block a child that writes a lot.
RunResult RunQar(const std::vector<std::string>& args)
{
    ScratchDir io;
    std::string outPath = io.path("stdout"), errPath = io.path("stderr");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<std::string> words = {QAR_CLI_PATH};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // argv holds pointers into the strings of words, which must stay alive and unchanged until
    // posix_spawn returns.
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    int spawnError = posix_spawn(&pid, QAR_CLI_PATH, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawnError != 0) throw std::runtime_error("cannot run " + std::string(QAR_CLI_PATH));
    int status = 0;
    waitpid(pid, &status, 0);
    RunResult r;
    r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.out = ReadBytes(outPath);
    r.err = ReadBytes(errPath);
    return r;
}

namespace {

std::vector<std::string> Words(const std::vector<std::string>& args)
{
    std::vector<std::string> words = {QAR_CLI_PATH};
    words.insert(words.end(), args.begin(), args.end());
    return words;
}

// The pointers refer to the caller's strings, hence the non-const reference: the caller keeps the
// vector alive and unmodified until the spawn is done.
std::vector<char*> Argv(std::vector<std::string>& words)
{
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    return argv;
}

// Maps a wait status to one number as shells do: exit(2) gives 2, while death by signal 11 gives
// 128 + 11 = 139.
int StatusOf(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

}  // namespace

// Input is written on a second thread while this one reads the output. Done in turn on one thread,
// both processes could block for good, each waiting for the other to empty a full pipe.
RunResult RunQarPiped(const std::vector<std::string>& args, const std::string& input)
{
    ScratchDir io;
    std::string errPath = io.path("stderr");
    int toChild[2], fromChild[2];
    if (pipe(toChild) != 0 || pipe(fromChild) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, toChild[0], 0);
    posix_spawn_file_actions_adddup2(&actions, fromChild[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Actions run in the order they were added, so the originals are closed only after their
    // copies sit on 0 and 1. A child that kept the writing end of its own input would never see
    // that input end.
    for (int fd : {toChild[0], toChild[1], fromChild[0], fromChild[1]}) posix_spawn_file_actions_addclose(&actions, fd);
    std::vector<std::string> words = Words(args);
    std::vector<char*> argv = Argv(words);
    pid_t pid = 0;
    int spawnError = posix_spawn(&pid, QAR_CLI_PATH, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(toChild[0]);
    // The parent's copy of the output pipe's writing end must go, or the read loop below would
    // never reach the end of the file.
    close(fromChild[1]);
    if (spawnError != 0) throw std::runtime_error("cannot run " + std::string(QAR_CLI_PATH));
    // The child may stop reading early (a refusal); its end of the pipe closing is no failure here.
    signal(SIGPIPE, SIG_IGN);
    // The lambda holds input by reference, which is valid because the thread is joined before the
    // function returns.
    std::thread feeder([fd = toChild[1], &input]() {
        size_t at = 0;
        while (at < input.size()) {
            // A write may take only part of the data: if 65536 of 100000 bytes go through, the
            // next round offers the remaining 34464.
            ssize_t n = write(fd, input.data() + at, input.size() - at);
            if (n <= 0) break;
            at += size_t(n);
        }
        // Closing the pipe is what tells the child that its input has ended.
        close(fd);
    });
    RunResult r;
    char buffer[65536];
    for (ssize_t n; (n = read(fromChild[0], buffer, sizeof buffer)) > 0;) r.out.append(buffer, size_t(n));
    close(fromChild[0]);
    feeder.join();
    int status = 0;
    waitpid(pid, &status, 0);
    r.exitCode = StatusOf(status);
    r.err = ReadBytes(errPath);
    return r;
}

RunningQar StartQar(const std::vector<std::string>& args, int stdinFd)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child inherits every descriptor not marked close-on-exec. A caller passing the reading
    // end of a pipe must therefore mark the writing end, or the child itself keeps its input from
    // ending.
    if (stdinFd >= 0) {
        posix_spawn_file_actions_adddup2(&actions, stdinFd, 0);
    } else {
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    }
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // A shell that starts the tests in the background has them ignore SIGINT (and nohup
    // SIGHUP), which the child would inherit and keep: it gets the default handling back.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t signals;
    sigemptyset(&signals);
    for (int s : {SIGHUP, SIGINT, SIGTERM}) sigaddset(&signals, s);
    posix_spawnattr_setsigdefault(&attributes, &signals);
    // Without this flag the set of signals stored above is ignored.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
    std::vector<std::string> words = Words(args);
    std::vector<char*> argv = Argv(words);
    pid_t pid = 0;
    int spawnError = posix_spawn(&pid, QAR_CLI_PATH, &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (spawnError != 0) throw std::runtime_error("cannot run " + std::string(QAR_CLI_PATH));
    return RunningQar{pid};
}

int WaitQar(RunningQar& process, long* maxRssKb)
{
    int status = 0;
    struct rusage usage {};
    // wait4 reports the usage of this one child, so the peak memory is not mixed with that of
    // children reaped earlier. On Linux ru_maxrss is in kB.
    wait4(process.pid, &status, 0, &usage);
    // Once reaped, the process number may be given to another process, so it is not kept. Call
    // this once for each StartQar.
    process.pid = -1;
    if (maxRssKb) *maxRssKb = usage.ru_maxrss;
    return StatusOf(status);
}

RunResult RunQarOnTerminal(const std::vector<std::string>& args, unsigned columns)
{
    ScratchDir io;
    std::string outPath = io.path("stdout");
    int controller = posix_openpt(O_RDWR | O_NOCTTY);
    if (controller < 0 || grantpt(controller) != 0 || unlockpt(controller) != 0) throw std::runtime_error("no pty");
    std::string terminalName = ptsname(controller);
    // O_NOCTTY keeps the pseudo-terminal from becoming the test process's controlling terminal.
    int terminal = open(terminalName.c_str(), O_RDWR | O_NOCTTY);
    if (terminal < 0) throw std::runtime_error("cannot open " + terminalName);
    struct winsize size {};
    size.ws_col = static_cast<unsigned short>(columns);
    size.ws_row = 24;
    // The size is set before the spawn, so the child finds the right width from its first query.
    ioctl(terminal, TIOCSWINSZ, &size);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, terminal, 2);
    posix_spawn_file_actions_addclose(&actions, controller);
    std::vector<std::string> words = Words(args);
    std::vector<char*> argv = Argv(words);
    pid_t pid = 0;
    int spawnError = posix_spawn(&pid, QAR_CLI_PATH, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // With the parent's copy closed, only the child's side holds the terminal open, which lets the
    // read loop below end.
    close(terminal);
    if (spawnError != 0) throw std::runtime_error("cannot run " + std::string(QAR_CLI_PATH));
    RunResult r;
    char buffer[4096];
    // Reading ends with EIO once the child, the last holder of the terminal, has gone.
    for (ssize_t n; (n = read(controller, buffer, sizeof buffer)) > 0;) r.err.append(buffer, size_t(n));
    close(controller);
    int status = 0;
    waitpid(pid, &status, 0);
    r.exitCode = StatusOf(status);
    r.out = ReadBytes(outPath);
    return r;
}

Audio MakeTone(unsigned rate, unsigned channels, size_t frames, double hz)
{
    Audio a{rate, channels, {}};
    a.samples.resize(frames * channels);
    for (size_t i = 0; i < frames; ++i) {
        double t = double(i) / rate;
        // The gain ramps over 10 ms at both ends: at 44100 Hz it is 0 at frame 0, about 0.5 at
        // frame 220 and 1 from frame 441.
        double fade = std::min(1.0, std::min(t, double(frames - i) / rate) / 0.01);  // no clicks at the ends
        for (unsigned c = 0; c < channels; ++c) {
            // Each further channel is 1% higher, so channels differ: for 440 Hz, channel 1 gets
            // 444.4 Hz. The 0.3 keeps peaks near 9830, well inside 16 bits.
            double v = 0.3 * fade * std::sin(2 * M_PI * hz * (1.0 + 0.01 * c) * t);
            a.samples[i * channels + c] = static_cast<int16_t>(std::lround(v * 32767));
        }
    }
    return a;
}

Audio MakeNotes(unsigned rate, unsigned channels, size_t frames, uint32_t seed)
{
    Audio a{rate, channels, {}};
    // Notes overlap, so they are summed as doubles and rounded to 16 bits only once, at the end.
    std::vector<double> mix(frames * channels, 0.0);
    // The standard fixes mt19937's output, and the remainders below avoid library distributions,
    // whose results may vary. A seed thus gives the same notes everywhere, as long as the order of
    // the draws is kept.
    std::mt19937 random(seed);
    double t0 = 0.02;
    while (t0 < double(frames) / rate) {
        // Pitches run from 48 to 77, where 69 is 440 Hz: about 131 Hz to 698 Hz.
        double midi = 48 + random() % 30, hz = 440.0 * std::pow(2.0, (midi - 69) / 12.0);
        double pan = (random() % 100) / 100.0;
        size_t start = size_t(t0 * rate), length = size_t(0.4 * rate);
        for (size_t i = start; i < std::min(frames, start + length); ++i) {
            double t = double(i - start) / rate;
            double v = std::exp(-t / 0.12) * std::min(1.0, t / 0.002) *
                       (std::sin(2 * M_PI * hz * t) + 0.5 * std::sin(4 * M_PI * hz * t) + 0.25 * std::sin(6 * M_PI * hz * t));
            // Pan moves the weight from channel 0 to the others: 0 gives gains of 1 and 0.5, 0.99
            // gives 0.505 and 0.995.
            for (unsigned c = 0; c < channels; ++c) mix[i * channels + c] += 0.2 * v * (c == 0 ? 1.0 - 0.5 * pan : 0.5 + 0.5 * pan);
        }
        // Onsets lie 70 to 249 ms apart. This irregular spacing keeps a shifted copy from lining
        // up with the signal at a second lag.
        t0 += 0.07 + (random() % 180) / 1000.0;
    }
    a.samples.resize(mix.size());
    for (size_t i = 0; i < mix.size(); ++i) {
        // Clamping precedes the conversion because overlapping notes can add up past full scale,
        // which would not fit int16_t.
        a.samples[i] = static_cast<int16_t>(std::lround(std::clamp(mix[i], -1.0, 1.0) * 32767));
    }
    return a;
}

void WriteAudio(const std::string& path, const Audio& a, int sndfileFormat)
{
    SF_INFO info{};
    info.samplerate = int(a.rate);
    info.channels = int(a.channels);
    info.format = sndfileFormat;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!f) throw std::runtime_error("cannot write " + path + ": " + sf_strerror(nullptr));
    // The count is in frames, not samples: 4410 stereo frames take 8820 values from the vector.
    sf_writef_short(f, a.samples.data(), sf_count_t(a.frames()));
    sf_close(f);
}

void WriteWav(const std::string& path, const Audio& a) { WriteAudio(path, a, SF_FORMAT_WAV | SF_FORMAT_PCM_16); }

Audio ReadAudio(const std::string& path)
{
    SF_INFO info{};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    if (!f) throw std::runtime_error("cannot read " + path + ": " + sf_strerror(nullptr));
    Audio a{unsigned(info.samplerate), unsigned(info.channels), {}};
    a.samples.resize(size_t(info.frames) * info.channels);
    sf_count_t got = sf_readf_short(f, a.samples.data(), info.frames);
    // Fewer frames may be decoded than the header announces, so the vector is cut to what was
    // read.
    a.samples.resize(size_t(got) * info.channels);
    sf_close(f);
    return a;
}

// A file that cannot be opened gives an empty string, just as an empty one does.
std::string ReadBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void WriteBytes(const std::string& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), std::streamsize(bytes.size()));
}

long BestLag(const Audio& reference, const Audio& decoded, long maxLag)
{
    // A window away from the ends keeps every lag's overlap complete.
    const long n = long(std::min(reference.frames(), decoded.frames()));
    // With 8000 frames at 8000 Hz and maxLag 1000, the window starts at 1000 and is min(6000,
    // 8000) = 6000 long, so i + lag stays within 0 to 7999.
    const long start = maxLag, length = std::min<long>(n - 2 * maxLag, long(reference.rate));
    if (length <= 0) throw std::runtime_error("signals too short for the lag search");
    double best = -1e300;
    long bestLag = 0;
    for (long lag = -maxLag; lag <= maxLag; ++lag) {
        double sum = 0.0;
        for (long i = start; i < start + length; ++i) {
            long j = i + lag;
            if (j < 0 || j >= n) continue;
            sum += double(reference.samples[size_t(i) * reference.channels]) * decoded.samples[size_t(j) * decoded.channels];
        }
        // The strict comparison keeps the lowest lag on a tie, so a silent signal, whose sums are
        // all 0, yields -maxLag.
        if (sum > best) {
            best = sum;
            bestLag = lag;
        }
    }
    return bestLag;
}

bool CodecCanOpen(unsigned entry)
{
    CodecHandle* encoder = nullptr;
    CodecHandle* decoder = nullptr;
    // The decoder is tried only if the encoder opened. Both handles start as null, so the cleanup
    // below closes just what was opened.
    bool ok = CodecOpenEncoder(uint16_t(2 * entry), &encoder) == QAR_OK &&
              CodecOpenDecoder(uint16_t(2 * entry), &decoder) == QAR_OK;
    if (encoder) CodecCloseEncoder(&encoder);
    if (decoder) CodecCloseDecoder(&decoder);
    return ok;
}

}  // namespace qarclitest
