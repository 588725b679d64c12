// A stretch [begin, end) of a source's frames that slides forward: what the streaming passes
// of the measure hold in memory instead of the whole signal.
#pragma once

#include <cstddef>
#include <vector>

#include "signal_source.h"

namespace qar::quality {

class FrameWindow {
public:
    explicit FrameWindow(SignalSource& source) : source_(source), channels_(static_cast<size_t>(source.channels())) {}

    // From the source's start, skipping its first `skip` frames: frame 0 is then the skipped-to one.
    void restart(size_t skip);
    // Reads until the window reaches frame `upTo` or the source ends.
    void fill(size_t upTo);
    // Forgets the frames before `frame`.
    void drop(size_t frame);

    size_t begin() const { return begin_; }
    size_t end() const { return begin_ + samples_.size() / channels_; }
    // Sample of channel `c` at frame `f` (begin() <= f < end()).
    float at(size_t f, size_t c) const { return samples_[(f - begin_) * channels_ + c]; }

private:
    SignalSource& source_;
    size_t channels_;
    size_t begin_ = 0;
    bool ended_ = false;
    std::vector<float> samples_;
    std::vector<float> scratch_;
};

}  // namespace qar::quality
