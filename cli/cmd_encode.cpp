// qar encode IN OUT: any audio file libsndfile reads -> qar file.
#include <cmath>
#include <string>

#include "audio_file.h"
#include "codec_session.h"
#include "commands.h"
#include "container.h"
#include "errors.h"
#include "interrupt.h"
#include "output_file.h"
#include "pipeline.h"
#include "progress.h"
#include "report.h"
#include "variant_select.h"
#include "qar/qar.h"

namespace qarcli {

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
    },
    "Without --variant the variant is chosen from the input: mono for mono input, stereo\n"
    "otherwise; the sampling rate nearest the input's; and the highest bit rate offered\n"
    "there, or with --bitrate the nearest bit rate (any sampling rate). 'qar list' shows\n"
    "the variants; -v names the one chosen.\n"
    "\nThe tuned profile (the default) chooses the frame's indices for the best sound; the\n"
    "reference profile is the reference encoder. Every qar decoder reads both.\n"
    "\nExit status: 0 success, 1 usage error, 2 input or output problem, 3 codec failure.\n",
};

namespace {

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

int RunEncode(const ParsedArgs& args)
{
    const std::string& inPath = args.positionals()[0];
    const std::string& outPath = args.positionals()[1];
    const bool force = args.flag("force");
    SetSessionEncoderProfile(ChooseEncoderProfile(args.value("profile"), args.flag("best")));
    std::optional<double> kbps = args.number("bitrate", 1.0, 1000.0);
    std::optional<std::string> variantText = args.value("variant");
    const Variant* chosen = variantText ? &ParseVariantArgument(*variantText) : nullptr;

    AudioReader reader(inPath);
    const AudioFormat& in = reader.format();
    RefuseExisting(outPath, force);
    if (!chosen) chosen = &ChooseVariant(in.sampleRate, in.channels, kbps);
    const Variant& v = *chosen;
    RequireConsistent(v);
    if (variantText && kbps && std::fabs(*kbps - v.kbpsPerChannel()) > 0.5) {
        Warn("--bitrate " + Fixed(*kbps, 1) + " ignored: variant " + v.label() + " codes " +
             Fixed(v.kbpsPerChannel(), 1) + " kbit/s per channel");
    }
    const bool verbose = args.verbose();
    Note(verbose, inPath + ": " + in.description + ", " + std::to_string(in.sampleRate) + " Hz, " +
                      std::to_string(in.channels) + " channel(s)" +
                      (in.frames >= 0 ? ", " + FormatDuration(double(in.frames) / in.sampleRate) : std::string()));
    Note(verbose, std::string(variantText ? "variant " : "chose variant ") + v.label() + ": " +
                      std::to_string(v.sampleRate) + " Hz " + (v.channels == 2 ? "stereo" : "mono") + ", " +
                      Fixed(v.bitRate / 1000.0, 1) + " kbit/s, catalogue entry " + std::to_string(v.index));

    OutputFile output(outPath, force);
    ContainerWriter writer(output.tempPath(), outPath, HeaderForVariant(v));
    uint64_t blocks = 0;
    EncodePipeline pipeline(in.sampleRate, in.channels, v, [&](const uint8_t* block) {
        writer.writeFrame(block);
        ++blocks;
    });
    Progress progress("encoding", in.frames > 0 ? double(in.frames) / in.sampleRate : 0.0);
    constexpr size_t kChunkFrames = 8192;  // a fraction of a second: small enough for a lively progress line
    std::vector<float> chunk;
    uint64_t framesRead = 0;
    while (size_t got = reader.read(chunk, kChunkFrames)) {
        ThrowIfInterrupted();
        pipeline.push(chunk.data(), got);
        framesRead += got;
        progress.update(double(framesRead) / in.sampleRate);
    }
    pipeline.finish();
    writer.finish(pipeline.codedSamples());
    progress.finish();
    output.commit();
    Note(verbose, "wrote " + outPath + ": " + std::to_string(blocks) + " frames of " + std::to_string(v.blockAlign()) +
                      " bytes, " + std::to_string(pipeline.codedSamples()) + " samples per channel");
    return kExitOk;
}

}  // namespace qarcli
