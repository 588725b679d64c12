// qar info FILE: what a qar file holds.
#include <cstdio>

#include "catalogue.h"
#include "commands.h"
#include "container.h"
#include "errors.h"
#include "report.h"

namespace qarcli {

const CommandSpec kInfoSpec = {
    "info",
    "show what a qar file holds",
    "FILE",
    "Show a qar file's variant, duration, frames and bit rate ('-' reads standard input).",
    {"FILE"},
    1,
    {},
    "Exit status: 0 success, 1 usage error, 2 the file is unreadable, foreign, corrupt or\ntruncated.\n",
};

// Prints what the ContainerReader constructor worked out; no frame is read or decoded here, which
// is why a stream's length can remain unknown.
int RunInfo(const ParsedArgs& args)
{
    const std::string& path = args.positionals()[0];
    // The default, non-strict mode lets a file with missing frames through, so it can be described
    // below. Foreign or corrupt headers throw.
    ContainerReader reader(path);
    const ContainerHeader& h = reader.header();
    const Variant& v = reader.variant();
    const bool lengthKnown = reader.sampleCount() != kUnknownSampleCount;
    // Meaningless when the count is unknown, and printed only under lengthKnown.
    const double seconds = double(reader.sampleCount()) / h.sampleRate;
    // Bits per frame times frames per second, in double so the division keeps its fraction. For
    // example, 372 bits per 512 samples at 44100 Hz give 32.041 kbit/s; stored in 47 bytes, or 376
    // bits, they take 32.386.
    const double nominalBitRate = double(h.bitsPerFrame) * h.sampleRate / h.samplesPerFrame;
    const double storedBitRate = double(h.blockAlign) * 8.0 * h.sampleRate / h.samplesPerFrame;
    std::printf("file:        %s\n", path.c_str());
    std::printf("variant:     %s, catalogue entry %u%s%s\n", v.label().c_str(), v.index,
                v.mediumName.empty() ? "" : ", ", v.mediumName.c_str());
    std::printf("audio:       %u Hz, %s\n", h.sampleRate, h.channels == 2 ? "stereo" : "mono");
    if (lengthKnown) {
        std::printf("duration:    %s (%llu samples per channel)%s\n", FormatDuration(seconds).c_str(),
                    static_cast<unsigned long long>(reader.sampleCount()),
                    reader.streamed() ? ", streamed: the length is that of the frames" : "");
    } else {
        std::printf("duration:    unknown (streamed)\n");
    }
    // A count of 0 stands for "not known before the end".
    const std::string frames = reader.frameCount() ? std::to_string(reader.frameCount()) : std::string("unknown (streamed)");
    std::printf("frames:      %s of %u samples, %u bits in %u bytes each\n", frames.c_str(), h.samplesPerFrame,
                h.bitsPerFrame, h.blockAlign);
    const std::string nominal = Fixed(nominalBitRate / 1000.0, 3), stored = Fixed(storedBitRate / 1000.0, 3);
    // Compares the rounded texts, so two rates that would print alike are shown once.
    if (nominal == stored) {
        std::printf("bit rate:    %s kbit/s\n", nominal.c_str());
    } else {
        std::printf("bit rate:    %s kbit/s (%s kbit/s with frame padding)\n", nominal.c_str(), stored.c_str());
    }
    std::printf("codec delay: %u samples\n", h.codecDelay);
    // Damage only adds warning lines to the report; the exit status stays kExitOk.
    if (!reader.damage().empty()) std::printf("warning:     %s\n", reader.damage().c_str());
    if (reader.lastFrameTruncated()) {
        std::printf("warning:     the last frame is truncated (%u of %u bytes)\n", reader.lastFrameBytes(), h.blockAlign);
    }
    if (args.verbose()) std::printf("long name:   %s\n", v.longName.c_str());
    return kExitOk;
}

}  // namespace qarcli
