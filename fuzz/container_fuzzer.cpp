// The command-line tool's qar-file reader on arbitrary files, followed by what
// `qar decode` does with a file it accepts: read every frame and decode it,
// concealing the frames a cut removed.
//
// Rules: the reader either accepts the file or throws the tool's own error
// (nothing else escapes) and leaves no descriptor open; an accepted file's
// header matches its variant, its frames can all be read without error (the
// missing ones concealed, with a warning), and decoding them gives exactly the
// sample count the reader announced, of PCM inside [-32767, 32767].
#include <dirent.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "container.h"
#include "errors.h"
#include "frame_stream.h"
#include "fuzz/fuzz_support.h"

namespace {

using namespace fuzz;

// The reader takes a path: the input lives in an anonymous in-memory file.
int InputFile() {
    static int fd = -1;
    if (fd < 0) fd = memfd_create("qar-container-fuzz", 0);
    FUZZ_CHECK(fd >= 0, "memfd_create failed");
    return fd;
}

// Entries of /proc/self/fd: the descriptors this process holds (and the one reading the list).
int OpenDescriptors() {
    int count = 0;
    if (DIR *d = opendir("/proc/self/fd")) {
        while (readdir(d)) ++count;
        closedir(d);
    }
    return count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const int fd = InputFile();
    FUZZ_CHECK(ftruncate(fd, 0) == 0, "ftruncate");
    FUZZ_CHECK(pwrite(fd, data, size, 0) == static_cast<ssize_t>(size), "pwrite");
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    const int descriptorsBefore = OpenDescriptors();

    try {
        qarcli::ContainerReader reader(path);
        const qarcli::ContainerHeader &h = reader.header();
        const qarcli::Variant &v = reader.variant();
        FUZZ_CHECK(h.channels == v.channels && h.sampleRate == v.sampleRate && h.bitsPerFrame == v.bitsPerFrame &&
                       h.samplesPerFrame == v.samplesPerFrame && h.blockAlign == v.blockAlign(),
                   "accepted header disagrees with variant %s", v.label().c_str());
        FUZZ_CHECK(h.codecDelay <= 16u * h.samplesPerFrame, "accepted codec delay %u", h.codecDelay);
        const uint64_t frames = reader.frameCount();
        const uint64_t samples = reader.sampleCount();
        FUZZ_CHECK(samples != qarcli::kUnknownSampleCount, "a regular file of unknown length");
        FUZZ_CHECK(samples <= h.sampleCount || h.sampleCount == qarcli::kUnknownSampleCount,
                   "decoding %llu samples, the header says %u", static_cast<unsigned long long>(samples), h.sampleCount);
        FUZZ_CHECK(frames <= qarcli::FramesForSamples(samples, h.codecDelay, h.samplesPerFrame) ||
                       h.sampleCount == qarcli::kUnknownSampleCount,
                   "frame count");
        FUZZ_CHECK(reader.completeFrames() * h.blockAlign <= reader.fileSize(), "%llu frames of %u bytes in a %llu-byte file",
                   static_cast<unsigned long long>(reader.completeFrames()), h.blockAlign,
                   static_cast<unsigned long long>(reader.fileSize()));

        uint64_t emitted = 0;
        qarcli::StreamDecoder decoder(v, h.codecDelay, samples, [&](const int16_t *pcm, size_t count) {
            CheckPcmInRange(pcm, count * v.channels, "decoded PCM");
            emitted += count;
        });
        std::vector<uint8_t> block(h.blockAlign);
        uint64_t decodedFrames = 0, complete = 0;
        // A small file may claim hours that are all to be concealed: decoding stops at a bound
        // (far past the frames such an input holds), and the exact counts are checked below it.
        constexpr uint64_t kDecodeAtMost = 20000;
        for (qarcli::FrameRead got; decodedFrames < kDecodeAtMost &&
                                    (got = reader.readFrame(block.data())) != qarcli::FrameRead::kEnd;) {
            complete += got == qarcli::FrameRead::kComplete ? 1 : 0;
            decoder.push(got == qarcli::FrameRead::kComplete ? block.data() : nullptr);
            ++decodedFrames;
            FUZZ_CHECK(decodedFrames <= frames, "more frames than the %llu announced", static_cast<unsigned long long>(frames));
        }
        if (frames <= kDecodeAtMost) {
            FUZZ_CHECK(decodedFrames == frames, "decoded %llu of %llu frames",
                       static_cast<unsigned long long>(decodedFrames), static_cast<unsigned long long>(frames));
            FUZZ_CHECK(complete + reader.missingFrames() + (reader.lastFrameTruncated() ? 1 : 0) == frames,
                       "frames complete %llu, missing %llu", static_cast<unsigned long long>(complete),
                       static_cast<unsigned long long>(reader.missingFrames()));
            FUZZ_CHECK(emitted == samples, "decoded %llu samples, the reader announced %llu",
                       static_cast<unsigned long long>(emitted), static_cast<unsigned long long>(samples));
            FUZZ_CHECK(reader.readFrame(block.data()) == qarcli::FrameRead::kEnd, "a frame after the end");
        }
        FUZZ_CHECK(reader.missingFrames() == 0 || !reader.damage().empty(), "frames concealed without a warning");
    } catch (const qarcli::CliError &error) {
        FUZZ_CHECK(error.status() == qarcli::kExitInputOutput, "status %d: %s", error.status(), error.what());
    }
    // Every refusal is a throw from the reader's constructor: nothing it opened may stay open.
    FUZZ_CHECK(OpenDescriptors() == descriptorsBefore, "%d descriptors open, %d before the input", OpenDescriptors(),
               descriptorsBefore);
    return 0;
}
