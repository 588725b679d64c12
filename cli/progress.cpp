/*
 * Draws a single status line on stderr and redraws it in place. The constructor starts the clock,
 * update() is called repeatedly with the seconds of audio done so far, and finish() erases the
 * line. The flag shown_ links them: update() sets it, and finish() and the destructor erase only
 * when it is set.
 */
#include "progress.h"

#include <unistd.h>

#include <cstdio>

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

Progress::Progress(std::string label, double totalSeconds)
    : label_(std::move(label)), total_(totalSeconds), enabled_(::isatty(STDERR_FILENO) == 1),
      start_(Clock::now()), lastDraw_(start_)
{
}

Progress::~Progress()
{
    // An exception may unwind past us mid-line: leave the terminal on a fresh line.
    if (shown_) std::fputs("\r\033[K", stderr);
}

void Progress::update(double doneSeconds)
{
    if (!enabled_) return;
    Clock::time_point now = Clock::now();
    double elapsed = std::chrono::duration<double>(now - start_).count();
    // Passing the first test also keeps elapsed well above zero for the division below.
    if (elapsed < kShowAfterSeconds || std::chrono::duration<double>(now - lastDraw_).count() < kRedrawSeconds) return;
    lastDraw_ = now;
    double speed = doneSeconds / elapsed;
    char line[160];
    // With 30 of 120 seconds done after 2 seconds, this gives 25.0%, 15.0x and 90 / 15 = 6 seconds
    // left.
    if (total_ > 0 && speed > 0) {
        double percent = 100.0 * doneSeconds / total_;
        std::snprintf(line, sizeof line, "\r\033[K%s %5.1f%%  %.1fx real time  %s left", label_.c_str(),
                      percent > 100 ? 100.0 : percent, speed, ClockText((total_ - doneSeconds) / speed).c_str());
    } else {
        std::snprintf(line, sizeof line, "\r\033[K%s %s of audio  %.1fx real time", label_.c_str(),
                      ClockText(doneSeconds).c_str(), speed);
    }
    std::fputs(line, stderr);
    std::fflush(stderr);
    shown_ = true;
}

void Progress::finish()
{
    if (shown_) std::fputs("\r\033[K", stderr);
    shown_ = false;
}

}  // namespace qarcli
