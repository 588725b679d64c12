// The signal sources that read files (libsndfile) and convert rates (libsoxr).
#include "signal_source.h"

#include <sndfile.h>
#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

namespace qar::quality {
namespace {

// Lets unique_ptr close the handle, also when the SndfileSource constructor throws after a
// successful open.
struct SndfileCloser {
    void operator()(SNDFILE* file) const { sf_close(file); }
};

// libsndfile's messages carry prefixes ("System error : ") and a final full stop.
std::string Reason(const char* text)
{
    // For example, "System error : No such file or directory." becomes "No such file or
    // directory".
    std::string m = text ? text : "unknown error";
    for (const char* prefix : {"System error : ", "Error : "}) {
        if (m.rfind(prefix, 0) == 0) m = m.substr(std::strlen(prefix));
    }
    while (!m.empty() && (m.back() == '.' || m.back() == ' ')) m.pop_back();
    return m;
}

// Delivers a file as interleaved floats. at_ counts the frames handed out, padding included, and
// never exceeds frames(), which keeps the unsigned subtraction in read from wrapping.
class SndfileSource : public SignalSource {
public:
    explicit SndfileSource(const std::string& path) : path_(path)
    {
        // info_ is zeroed by its initialiser, as libsndfile expects before opening a file for
        // reading.
        file_.reset(sf_open(path.c_str(), SFM_READ, &info_));
        // Without a handle, sf_strerror(nullptr) reports why the last open failed.
        if (!file_) throw AudioFileError(path + ": " + Reason(sf_strerror(nullptr)));
        if (info_.channels <= 0 || info_.samplerate <= 0) throw AudioFileError(path + ": no audio channels");
        // Integer formats are read scaled to +-1 without clipping, floats as stored.
        sf_command(file_.get(), SFC_SET_NORM_FLOAT, nullptr, SF_TRUE);
    }
    int sampleRate() const override { return info_.samplerate; }
    int channels() const override { return info_.channels; }
    // A negative count would turn into a huge unsigned number, so it reads as empty.
    size_t frames() const override { return info_.frames > 0 ? static_cast<size_t>(info_.frames) : 0; }
    void rewind() override
    {
        // sf_seek returns the new position or -1, so input that cannot seek, such as a pipe, fails
        // here.
        if (sf_seek(file_.get(), 0, SEEK_SET) != 0) throw AudioFileError(path_ + ": cannot read it again from the start");
        at_ = 0;
    }
    size_t read(float* out, size_t count) override
    {
        // With 10000 frames and at_ at 8192, a request for 8192 shrinks to 1808; the next one
        // gives 0, which marks the end.
        count = std::min(count, frames() - at_);
        // Counts frames, not samples: `out` must hold count * channels floats.
        const sf_count_t got = sf_readf_float(file_.get(), out, static_cast<sf_count_t>(count));
        if (got < 0) throw AudioFileError(path_ + ": " + Reason(sf_strerror(file_.get())));
        // A file that holds less than its header says reads as silence to its stated length.
        std::fill(out + static_cast<size_t>(got) * channels(), out + count * channels(), 0.0f);
        at_ += count;
        return count;
    }

private:
    std::string path_;
    SF_INFO info_{};
    std::unique_ptr<SNDFILE, SndfileCloser> file_;
    size_t at_ = 0;
};

struct SoxrDeleter {
    void operator()(soxr_t s) const { soxr_delete(s); }
};

// Converts the rate while streaming: blocks pulled from the inner source wait in input_ until soxr
// has taken them. pending_ frames are left there, starting at pendingAt_.
class Resampled : public SignalSource {
public:
    // frames_ is computed from inner_, so inner_ must stay declared before it. 1000 frames from
    // 44100 to 48000 Hz make 1088.4, rounded to 1088.
    Resampled(std::unique_ptr<SignalSource> inner, int sampleRate)
        : inner_(std::move(inner)), rate_(sampleRate),
          frames_(static_cast<size_t>(std::llround(static_cast<double>(inner_->frames()) * sampleRate /
                                                   static_cast<double>(inner_->sampleRate()))))
    {
        start();
    }
    int sampleRate() const override { return rate_; }
    int channels() const override { return inner_->channels(); }
    size_t frames() const override { return frames_; }
    void rewind() override
    {
        inner_->rewind();
        // The old resampler still holds filter history from the previous pass, so a new one is
        // made.
        start();
    }
    size_t read(float* out, size_t count) override
    {
        count = std::min(count, frames_ - produced_);
        const size_t channels = static_cast<size_t>(inner_->channels());
        size_t done = 0;
        while (done < count) {
            // Refills only once the block is used up, since soxr may take fewer frames than it is
            // offered.
            if (pending_ == 0 && !flushed_) {
                input_.resize(kInputFrames * channels);
                pending_ = inner_->read(input_.data(), kInputFrames);
                pendingAt_ = 0;
                if (pending_ == 0) flushed_ = true;  // a null input flushes the filter's tail
            }
            size_t used = 0, made = 0;
            const float* in = pending_ ? input_.data() + pendingAt_ * channels : nullptr;
            soxr_error_t error = soxr_process(soxr_.get(), in, pending_, &used, out + done * channels, count - done, &made);
            if (error) throw std::runtime_error(std::string("resampling failed: ") + error);
            pendingAt_ += used;
            pending_ -= used;
            done += made;
            // Before the flush, no output just means that the filter wants more input; after it,
            // the filter is drained.
            if (flushed_ && made == 0) break;
        }
        // Past the end of what the filter gives, silence to the stated length.
        std::fill(out + done * channels, out + count * channels, 0.0f);
        produced_ += count;
        return count;
    }

private:
    static constexpr size_t kInputFrames = 8192;

    void start()
    {
        const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
        const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
        soxr_error_t error = nullptr;
        // reset also frees the resampler of an earlier pass.
        soxr_.reset(soxr_create(inner_->sampleRate(), rate_, static_cast<unsigned>(inner_->channels()), &error, &io,
                                &quality, nullptr));
        if (error || !soxr_) throw std::runtime_error(std::string("resampling failed: ") + (error ? error : "no memory"));
        produced_ = pending_ = pendingAt_ = 0;
        flushed_ = false;
    }

    std::unique_ptr<SignalSource> inner_;
    int rate_;
    size_t frames_;
    std::unique_ptr<soxr, SoxrDeleter> soxr_;
    std::vector<float> input_;
    size_t produced_ = 0, pending_ = 0, pendingAt_ = 0;
    bool flushed_ = false;
};

}  // namespace

std::unique_ptr<SignalSource> OpenAudioFileSource(const std::string& path)
{
    return std::make_unique<SndfileSource>(path);
}

std::unique_ptr<SignalSource> ResampledSource(std::unique_ptr<SignalSource> inner, int sampleRate)
{
    // Equal rates hand back the same source, so its samples pass through unfiltered.
    if (inner->sampleRate() == sampleRate) return inner;
    return std::make_unique<Resampled>(std::move(inner), sampleRate);
}

}  // namespace qar::quality
