#include "progress.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "interrupt.h"

namespace qarcli {
namespace {

// Short jobs finish before a progress line would help; redrawing faster than this flickers.
constexpr double kShowAfterSeconds = 0.5;
constexpr double kRedrawSeconds = 0.1;

std::string ClockText(double seconds)
{
    // A negative time left, when more audio is done than announced, shows as 0:00.
    if (seconds < 0) seconds = 0;
    long s = static_cast<long>(seconds + 0.5);
    char text[32];
    if (s >= 3600) {
        std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
    } else {
        std::snprintf(text, sizeof text, "%ld:%02ld", s / 60, s % 60);
    }
    return text;
}

}  // namespace

// Columns of the terminal on stderr; 80 when it does not say.
size_t TerminalWidth()
{
    struct winsize size;
    if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
    return 80;
}

Progress::Progress(std::string label, double totalSeconds, bool allowed)
    : label_(std::move(label)), total_(totalSeconds), enabled_(allowed && ::isatty(STDERR_FILENO) == 1),
      start_(Clock::now()), lastDraw_(start_)
{
}

Progress::~Progress()
{
    // An exception may unwind past us mid-line: leave the terminal on a fresh line.
    if (shown_) std::fputs("\r\033[K", stderr);
    SetProgressLineShown(false);
}

void Progress::update(double doneSeconds)
{
    if (!enabled_) return;
    Clock::time_point now = Clock::now();
    double elapsed = std::chrono::duration<double>(now - start_).count();
    if (elapsed < kShowAfterSeconds || std::chrono::duration<double>(now - lastDraw_).count() < kRedrawSeconds) return;
    lastDraw_ = now;
    double speed = doneSeconds / elapsed;
    char line[160];
    if (total_ > 0 && speed > 0) {
        double percent = 100.0 * doneSeconds / total_;
        std::snprintf(line, sizeof line, "%s %5.1f%%  %.1fx real time  %s left", label_.c_str(),
                      percent > 100 ? 100.0 : percent, speed, ClockText((total_ - doneSeconds) / speed).c_str());
    } else {
        std::snprintf(line, sizeof line, "%s %s of audio  %.1fx real time", label_.c_str(),
                      ClockText(doneSeconds).c_str(), speed);
    }
    // The last column stays free: writing into it wraps the cursor on many terminals.
    std::string text = line;
    const size_t width = TerminalWidth();
    text.resize(std::min(text.size(), width > 1 ? width - 1 : 0));
    std::fputs(("\r\033[K" + text).c_str(), stderr);
    std::fflush(stderr);
    shown_ = true;
    SetProgressLineShown(true);
}

void Progress::finish()
{
    if (shown_) std::fputs("\r\033[K", stderr);
    shown_ = false;
    SetProgressLineShown(false);
}

}  // namespace qarcli
