/*
 * Holds a moving stretch of a source in memory: restart rewinds and skips, fill appends blocks at
 * the back, and drop releases frames at the front.
 */
#include "frame_window.h"

#include <algorithm>

namespace qar::quality {
namespace {

constexpr size_t kReadFrames = 8192;

}  // namespace

void FrameWindow::restart(size_t skip)
{
    source_.rewind();
    samples_.clear();
    begin_ = 0;
    ended_ = false;
    scratch_.resize(kReadFrames * channels_);
    while (skip > 0) {
        const size_t got = source_.read(scratch_.data(), std::min(skip, kReadFrames));
        if (got == 0) {
            ended_ = true;
            break;
        }
        skip -= got;
    }
}

void FrameWindow::fill(size_t upTo)
{
    // Whole blocks are read, so the window can end up to 8191 frames past `upTo`.
    while (!ended_ && end() < upTo) {
        scratch_.resize(kReadFrames * channels_);
        const size_t got = source_.read(scratch_.data(), kReadFrames);
        if (got == 0) {
            ended_ = true;
            break;
        }
        samples_.insert(samples_.end(), scratch_.begin(), scratch_.begin() + got * channels_);
    }
}

void FrameWindow::drop(size_t frame)
{
    if (frame <= begin_) return;
    // Frames not yet read cannot be dropped: on a window [0, 100), drop(150) empties it and leaves
    // begin_ at 100.
    const size_t count = std::min(frame, end()) - begin_;
    samples_.erase(samples_.begin(), samples_.begin() + count * channels_);
    begin_ += count;
}

}  // namespace qar::quality
