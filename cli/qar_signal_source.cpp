/*
 * Presents a coded file as a signal that is pulled on demand. read() feeds one frame at a time to
 * the decoder, whose callback queues 16-bit samples, and hands them out as floats until the queue
 * runs dry. Opening and restarting share one path, since the constructor calls rewind(). The
 * functions at the end choose between this source and libsndfile.
 */
#include "qar_signal_source.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "audio_file.h"
#include "container.h"
#include "errors.h"
#include "frame_stream.h"
#include "pcm.h"

namespace qarcli {
namespace {

class QarSource : public qar::quality::SignalSource {
public:
    explicit QarSource(const std::string& path) : path_(path) { rewind(); }
    int sampleRate() const override { return static_cast<int>(reader_->variant().sampleRate); }
    int channels() const override { return static_cast<int>(reader_->variant().channels); }
    size_t frames() const override { return static_cast<size_t>(reader_->sampleCount()); }
    // Builds a new reader and decoder rather than seeking, so no decoder state or queued sample
    // from the earlier pass leaks into the next.
    void rewind() override
    {
        reader_ = std::make_unique<ContainerReader>(path_);
        const Variant& v = reader_->variant();
        decoder_ = std::make_unique<StreamDecoder>(v, reader_->header().codecDelay, reader_->sampleCount(),
                                                   [this](const int16_t* pcm, size_t frames) {
                                                       pending_.insert(pending_.end(), pcm, pcm + frames * channels());
                                                   });
        block_.assign(reader_->header().blockAlign, 0);
        pending_.clear();
        pendingAt_ = 0;
    }
    size_t read(float* out, size_t count) override
    {
        const size_t channels = static_cast<size_t>(this->channels());
        size_t done = 0;
        while (done < count) {
            if (pendingAt_ == pending_.size()) {
                pending_.clear();
                pendingAt_ = 0;
                FrameRead got = reader_->readFrame(block_.data());
                if (got == FrameRead::kEnd) break;
                // A frame that is neither complete nor the end goes in as null, which the decoder
                // treats as lost. The loop then rechecks the queue, so a push that yields no
                // samples just leads to the next frame.
                decoder_->push(got == FrameRead::kComplete ? block_.data() : nullptr);
                continue;
            }
            // Counted in frames, while the queue is counted in samples: with 100 frames still
            // wanted and 400 stereo samples queued, this takes min(100, 200) = 100 frames and
            // advances pendingAt_ by 200.
            const size_t take = std::min(count - done, (pending_.size() - pendingAt_) / channels);
            for (size_t i = 0; i < take * channels; ++i) out[done * channels + i] = Pcm16ToFloat(pending_[pendingAt_ + i]);
            pendingAt_ += take * channels;
            done += take;
        }
        // Less than count only when the stream has ended.
        return done;
    }

private:
    std::string path_;
    std::unique_ptr<ContainerReader> reader_;
    std::unique_ptr<StreamDecoder> decoder_;
    std::vector<uint8_t> block_;
    std::vector<int16_t> pending_;
    size_t pendingAt_ = 0;
};

}  // namespace

std::unique_ptr<qar::quality::SignalSource> OpenQarSource(const std::string& path)
{
    try {
        return std::make_unique<QarSource>(path);
    } catch (const CliError& e) {
        // Callers of the quality code expect its own error type, so the tool's is translated here.
        throw qar::quality::AudioFileError(e.what());
    }
}

std::unique_ptr<qar::quality::SignalSource> OpenCompareSource(const std::string& path)
{
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) throw qar::quality::AudioFileError(path + ": " + std::strerror(errno));
    if (S_ISDIR(st.st_mode)) throw qar::quality::AudioFileError(path + ": is a directory");
    if (LooksLikeQarFile(path)) return OpenQarSource(path);
    return qar::quality::OpenAudioFileSource(path);
}

}  // namespace qarcli
