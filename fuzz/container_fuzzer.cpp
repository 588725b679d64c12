// The command-line tool's qar-file reader on arbitrary files, followed by what
// `qar decode` does with a file it accepts: read every frame and decode it,
// concealing an incomplete last frame.
//
// Rules: the reader either accepts the file or throws the tool's own error
// (nothing else escapes); an accepted file's header matches its variant, its
// frames can all be read without error, and decoding them gives exactly the
// header's sample count of PCM inside [-32767, 32767].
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const int fd = InputFile();
    FUZZ_CHECK(ftruncate(fd, 0) == 0, "ftruncate");
    FUZZ_CHECK(pwrite(fd, data, size, 0) == static_cast<ssize_t>(size), "pwrite");
    const std::string path = "/proc/self/fd/" + std::to_string(fd);

    try {
        qarcli::ContainerReader reader(path);
        const qarcli::ContainerHeader &h = reader.header();
        const qarcli::Variant &v = reader.variant();
        FUZZ_CHECK(h.channels == v.channels && h.sampleRate == v.sampleRate && h.bitsPerFrame == v.bitsPerFrame &&
                       h.samplesPerFrame == v.samplesPerFrame && h.blockAlign == v.blockAlign(),
                   "accepted header disagrees with variant %s", v.label().c_str());
        FUZZ_CHECK(h.codecDelay <= 16u * h.samplesPerFrame, "accepted codec delay %u", h.codecDelay);
        const uint64_t frames = reader.frameCount();
        FUZZ_CHECK(frames == qarcli::FramesForSamples(h.sampleCount, h.codecDelay, h.samplesPerFrame), "frame count");
        FUZZ_CHECK(frames * h.blockAlign <= reader.fileSize() + h.blockAlign, "%llu frames of %u bytes in a %llu-byte file",
                   static_cast<unsigned long long>(frames), h.blockAlign,
                   static_cast<unsigned long long>(reader.fileSize()));

        uint64_t emitted = 0;
        qarcli::StreamDecoder decoder(v, h.codecDelay, h.sampleCount, [&](const int16_t *pcm, size_t count) {
            CheckPcmInRange(pcm, count * v.channels, "decoded PCM");
            emitted += count;
        });
        std::vector<uint8_t> block(h.blockAlign);
        for (uint64_t f = 0; f < frames; ++f) {
            const bool complete = reader.readFrame(block.data());
            FUZZ_CHECK(complete || (f + 1 == frames && reader.lastFrameTruncated()),
                       "frame %llu of %llu is incomplete", static_cast<unsigned long long>(f),
                       static_cast<unsigned long long>(frames));
            decoder.push(complete ? block.data() : nullptr);
        }
        FUZZ_CHECK(emitted == h.sampleCount, "decoded %llu samples, the header says %u",
                   static_cast<unsigned long long>(emitted), h.sampleCount);
        bool pastEnd = false;
        try {
            reader.readFrame(block.data());
        } catch (const qarcli::CliError &) {
            pastEnd = true;
        }
        FUZZ_CHECK(pastEnd, "reading past the last frame succeeded");
    } catch (const qarcli::CliError &error) {
        FUZZ_CHECK(error.status() == qarcli::kExitInputOutput, "status %d: %s", error.status(), error.what());
    }
    return 0;
}
