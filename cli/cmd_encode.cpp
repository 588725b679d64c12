// qar encode IN OUT: any audio file libsndfile reads -> qar file.
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <optional>
#include <string>

#include "audio_file.h"
#include "codec_session.h"
#include "commands.h"
#include "container.h"
#include "errors.h"
#include "output_file.h"
#include "pipeline.h"
#include "progress.h"
#include "report.h"
#include "variant_select.h"
#include "qar/qar.h"

namespace qarcli {

// The option names in this table are the strings RunEncode passes to args.value, args.number and
// args.flag, so a rename has to be made in both places.
const CommandSpec kEncodeSpec = {
    "encode",
    "encode an audio file into a qar file",
    "IN OUT [--variant V] [--bitrate KBPS] [--profile P] [--best] [--force]",
    "Encode an audio file (any format libsndfile reads) into a qar file. The input is\n"
    "converted to the variant's sampling rate and channel count first.",
    {"IN", "OUT"},
    2,
    {
        {"variant", 0, "V", "variant: four-character code (QARi), VariantCode (34432) or index (0..15)"},
        {"bitrate", 'b', "KBPS", "wanted bit rate per channel in kbit/s when no --variant is given"},
        {"force", 'f', "", "overwrite OUT if it exists"},
        {"profile", 0, "P", "encoder profile: tuned (default, best sound) or reference (the reference encoder)"},
        {"best", 0, "", "tuned profile with an exhaustive codebook search: slower, slightly better"},
        {"strict", 0, "", "refuse an input that holds less than its header says"},
    },
    "Without --variant the variant is chosen from the input: mono for mono input, stereo\n"
    "otherwise; the sampling rate nearest the input's; and the highest bit rate offered\n"
    "there, or with --bitrate the nearest bit rate (any sampling rate). 'qar list' shows\n"
    "the variants; -v names the one chosen.\n"
    "\nThe tuned profile (the default) chooses the frame's indices for the best sound; the\n"
    "reference profile is the reference encoder. Every qar decoder reads both.\n"
    "\nExit status: 0 success, 1 usage error (also an OUT that is IN), 2 input or output\n"
    "problem, 3 codec failure, 128 + the signal on hang-up, Ctrl-C or termination.\n"
    "'man qar' describes the tool in full.\n",
};

namespace {

// No name and "tuned" take the same branch, where --best only picks the slower search. Combining
// it with reference is refused, so the user never gets a profile other than the one the options
// suggest.
uint32_t ChooseEncoderProfile(const std::optional<std::string>& name, bool best)
{
    if (!name || *name == "tuned") return best ? QAR_PROFILE_BEST : QAR_PROFILE_TUNED;
    if (*name == "reference") {
        if (best) throw UsageError("--best refines the tuned profile; it cannot be combined with --profile reference");
        return QAR_PROFILE_REFERENCE;
    }
    throw UsageError("unknown profile '" + *name + "' (use tuned or reference)");
}

}  // namespace

// Works from cheap checks to costly work: arguments first, then the input, the variant, the output
// and last the coding loop. Usage errors therefore surface before an output is created. Failures
// leave by exception, so the only status returned here is kExitOk.
int RunEncode(const ParsedArgs& args)
{
    const std::string& inPath = args.positionals()[0];
    const std::string& outPath = args.positionals()[1];
    const bool force = args.flag("force");
    const bool toStdout = IsStdio(outPath);
    // An EncoderSession reads this setting once, while it is constructed, so the call has to come
    // before any encoder is opened.
    SetSessionEncoderProfile(ChooseEncoderProfile(args.value("profile"), args.flag("best")));
    std::optional<double> kbps = args.number("bitrate", 1.0, 1000.0);
    std::optional<std::string> variantText = args.value("variant");
    // A null pointer means "choose from the input", which has to wait until the reader knows the
    // sampling rate and channel count. A given variant is parsed now, before any file is opened.
    const Variant* chosen = variantText ? &ParseVariantArgument(*variantText) : nullptr;
    RefuseOutputIsInput(inPath, outPath);
    if (toStdout && ::isatty(STDOUT_FILENO) == 1) {
        throw UsageError("standard output is a terminal: redirect it to a file or a pipe");
    }

    // Without this check the command would sit waiting for audio typed at the keyboard.
    if (IsStdio(inPath) && ::isatty(STDIN_FILENO) == 1) {
        throw UsageError("standard input is a terminal: pipe or redirect the input into it");
    }
    AudioReader reader(inPath, args.flag("strict"));
    const AudioFormat& in = reader.format();
    // The conditional yields a temporary string in either case; binding it to a const reference
    // keeps it alive to the end of the function.
    const std::string& inName = IsStdio(inPath) ? std::string("standard input") : inPath;
    // Asked before the coding starts, so a long run does not end in a refusal.
    if (!toStdout) RefuseExisting(outPath, force);
    if (!chosen) chosen = &ChooseVariant(in.sampleRate, in.channels, kbps);
    const Variant& v = *chosen;
    // Opening the encoder repeats this check, but making it here stops a rejected entry before the
    // output is created.
    RequireConsistent(v);
    // Differences up to 0.5 kbit/s pass silently: a wish for 48 met by 47.6 says nothing, while 40
    // met by 48 warns. An explicit --variant wins over --bitrate, hence the two wordings.
    if (kbps && std::fabs(*kbps - v.kbpsPerChannel()) > 0.5) {
        if (variantText) {
            Warn("--bitrate " + Fixed(*kbps, 1) + " ignored: variant " + v.label() + " codes " +
                 Fixed(v.kbpsPerChannel(), 1) + " kbit/s per channel");
        } else {
            Warn("no variant codes " + Fixed(*kbps, 1) + " kbit/s per channel; took the nearest, " + v.label() +
                 " at " + Fixed(v.kbpsPerChannel(), 1) + " kbit/s per channel, " + std::to_string(v.sampleRate) +
                 " Hz (see 'qar list')");
        }
    }
    if (HasPcmExtension(outPath)) {
        Warn(outPath + ": the output is a qar stream, not PCM audio; players that expect ." +
             ExtensionOf(outPath) + " will not play it (name it .qar)");
    }
    const bool verbose = args.verbose();
    // A negative frame count means the input's length is unknown, so the duration is left out.
    Note(verbose, inName + ": " + in.description + ", " + std::to_string(in.sampleRate) + " Hz, " +
                      std::to_string(in.channels) + " channel(s)" +
                      (in.frames >= 0 ? ", " + FormatDuration(double(in.frames) / in.sampleRate) : std::string()));
    Note(verbose, std::string(variantText ? "variant " : "chose variant ") + v.label() + ": " +
                      std::to_string(v.sampleRate) + " Hz " + (v.channels == 2 ? "stereo" : "mono") + ", " +
                      Fixed(v.bitRate / 1000.0, 1) + " kbit/s, catalogue entry " + std::to_string(v.index));
    // Reports damage already known from opening the input; damage that shows up while reading is
    // reported after the loop.
    if (!reader.damage().empty()) Warn(inName + ": " + reader.damage());

    // Stays empty for standard output, which has no temporary file to create or commit.
    std::optional<OutputFile> output;
    if (!toStdout) output.emplace(outPath, force);
    const std::string outName = toStdout ? std::string("standard output") : outPath;
    ContainerWriter writer(toStdout ? outPath : output->tempPath(), outName, HeaderForVariant(v));
    uint64_t blocks = 0;
    // The callback receives one packed frame at a time and holds writer and blocks by reference,
    // so both must be declared before the pipeline and outlive it.
    EncodePipeline pipeline(
        in.sampleRate, in.channels, v,
        [&](const uint8_t* block) {
            writer.writeFrame(block);
            ++blocks;
        },
        nullptr, in.channelMap);
    if (!pipeline.channelMix().description.empty()) Notice(pipeline.channelMix().description);
    Progress progress("encoding", in.frames > 0 ? double(in.frames) / in.sampleRate : 0.0, !toStdout);
    // At 44100 Hz a chunk lasts about 186 ms.
    constexpr size_t kChunkFrames = 8192;  // a fraction of a second: small enough for a lively progress line
    std::vector<float> chunk;
    uint64_t framesRead = 0;
    const bool damagedBefore = !reader.damage().empty();
    // A count of 0 ends the loop. The count returned, not kChunkFrames, goes to push, since the
    // last chunk can be shorter.
    while (size_t got = reader.read(chunk, kChunkFrames)) {
        pipeline.push(chunk.data(), got);
        framesRead += got;
        progress.update(double(framesRead) / in.sampleRate);
    }
    // The order matters. Finishing the pipeline can still deliver frames to the writer and settles
    // codedSamples; the writer then fills in the header and closes the file; commit comes last, so
    // an exception in any earlier step skips it.
    pipeline.finish();
    writer.finish(pipeline.codedSamples());
    progress.finish();
    if (output) output->commit();
    // The flag taken before the loop keeps damage already reported at opening from being reported
    // twice.
    if (!damagedBefore && !reader.damage().empty()) Warn(inName + ": " + reader.damage());
    Note(verbose, "wrote " + outName + ": " + std::to_string(blocks) + " frames of " + std::to_string(v.blockAlign()) +
                      " bytes, " + std::to_string(pipeline.codedSamples()) + " samples per channel" +
                      (writer.streamed() ? " (streamed: the header gives no length)" : ""));
    return kExitOk;
}

}  // namespace qarcli
