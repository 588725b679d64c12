// A one-line progress report on stderr while a long file is coded: percent done, speed as a
// multiple of real time, time left. Only on a terminal, only once the work has run a while, cut
// to the terminal's width so it never wraps.
#pragma once

#include <chrono>
#include <string>

namespace qarcli {

class Progress {
public:
    // totalSeconds: duration of the audio to be coded; <= 0 when unknown (then no percent).
    // allowed: false keeps it silent (the output goes to standard output).
    Progress(std::string label, double totalSeconds, bool allowed = true);
    ~Progress();
    void update(double doneSeconds);
    void finish();

private:
    using Clock = std::chrono::steady_clock;
    std::string label_;
    double total_;
    bool enabled_;
    bool shown_ = false;
    Clock::time_point start_;
    Clock::time_point lastDraw_;
};

}  // namespace qarcli
