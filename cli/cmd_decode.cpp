// qar decode IN OUT: qar file -> 16-bit audio, optionally resampled, optionally with lost frames.
#include <string>
#include <vector>

#include "audio_file.h"
#include "commands.h"
#include "container.h"
#include "errors.h"
#include "interrupt.h"
#include "loss_model.h"
#include "output_file.h"
#include "pipeline.h"
#include "progress.h"
#include "report.h"

namespace qarcli {

// The list order of the positionals is the order RunDecode indexes them in, and the minimum of 2
// is what lets it read both without checking.
const CommandSpec kDecodeSpec = {
    "decode",
    "decode a qar file into an audio file",
    "IN OUT [--rate HZ] [--loss PERCENT [--seed N]] [--force]",
    "Decode a qar file. The output format follows OUT's extension (.wav, .flac, .aiff,\n"
    ".au, .caf, .w64, .ogg, .opus, .raw); samples are 16-bit where the format has them.",
    {"IN", "OUT"},
    2,
    {
        {"rate", 'r', "HZ", "resample the output to this sampling rate"},
        {"loss", 0, "PERCENT", "lose this share of frames at random (the decoder conceals them)"},
        {"seed", 0, "N", "seed of the loss pattern (default 1); equal seeds lose equal frames"},
        {"force", 'f', "", "overwrite OUT if it exists"},
    },
    "The decoded audio has exactly the length of the encoder's input and is aligned with\n"
    "it sample for sample. A file whose last frame is cut short is decoded with that\n"
    "frame concealed and a warning.\n"
    "\nExit status: 0 success, 1 usage error, 2 input or output problem, 3 codec failure.\n",
};

// Settles options and output format before opening the input, so a mistyped command fails without
// touching a file. Then each frame goes through the pipeline into the writer, and the result takes
// its final name in the last step.
int RunDecode(const ParsedArgs& args)
{
    const std::string& inPath = args.positionals()[0];
    const std::string& outPath = args.positionals()[1];
    const bool force = args.flag("force");
    const bool verbose = args.verbose();
    std::optional<double> lossPercent = args.number("loss", 0.0, 100.0);
    std::optional<uint64_t> seed = args.integer("seed", 0, 0xFFFFFFFFull);
    if (seed && !lossPercent) throw UsageError("--seed needs --loss");
    // The upper bound of 384000 fits in an unsigned, so the cast to outRate below loses nothing.
    std::optional<uint64_t> rateOption = args.integer("rate", 1000, 384000);
    const int outFormat = OutputFormatForPath(outPath);

    ContainerReader reader(inPath);
    const ContainerHeader& h = reader.header();
    const Variant& v = reader.variant();
    RequireConsistent(v);
    RefuseExisting(outPath, force);
    const unsigned outRate = rateOption ? static_cast<unsigned>(*rateOption) : v.sampleRate;
    Note(verbose, inPath + ": variant " + v.label() + ", " + std::to_string(reader.frameCount()) + " frames, " +
                      FormatDuration(double(h.sampleCount) / v.sampleRate));
    if (reader.lastFrameTruncated()) {
        Warn(inPath + ": the last frame is truncated (" + std::to_string(reader.lastFrameBytes()) + " of " +
             std::to_string(h.blockAlign) + " bytes); it is concealed");
    }

    // Declaration order matters here: the pipeline's callback refers to writer, and writer uses
    // the temporary name from output. Destruction runs in reverse, so on an error the writer
    // closes its file before output is destroyed.
    OutputFile output(outPath, force);
    AudioWriter writer(output.tempPath(), outPath, outFormat, outRate, v.channels);
    DecodePipeline pipeline(v, h.codecDelay, h.sampleCount, outRate,
                            [&writer](const int16_t* pcm, size_t frames) { writer.write(pcm, frames); });
    LossModel loss(lossPercent.value_or(0.0), seed.value_or(1));
    Progress progress("decoding", double(h.sampleCount) / v.sampleRate);
    std::vector<uint8_t> block(h.blockAlign);
    uint64_t lost = 0;
    for (uint64_t frame = 0; frame < reader.frameCount(); ++frame) {
        ThrowIfInterrupted();
        bool complete = reader.readFrame(block.data());
        // With --loss given, the model is asked for every frame, even an incomplete one, so the
        // sequence of draws does not depend on the state of the file.
        bool dropped = lossPercent && loss.loseNext();
        bool usable = complete && !dropped;
        lost += usable ? 0 : 1;
        // An unusable frame is still pushed, as null, instead of being skipped; the pipeline sees
        // one call per frame and later audio keeps its place.
        pipeline.push(usable ? block.data() : nullptr);
        progress.update(double(frame + 1) * v.samplesPerFrame / v.sampleRate);
    }
    // The order is essential: finish can still hand samples to the writer, close writes the
    // buffered ones and reports late errors, and only then may commit publish the file. An
    // exception earlier leaves commit uncalled.
    pipeline.finish();
    writer.close();
    progress.finish();
    output.commit();
    Note(verbose, "wrote " + outPath + ": " + std::to_string(outRate) + " Hz, " + std::to_string(v.channels) +
                      " channel(s)" + (lossPercent ? ", " + std::to_string(lost) + " frames lost" : std::string()));
    return kExitOk;
}

}  // namespace qarcli
