// qar decode IN OUT: qar file -> 16-bit audio, optionally resampled, optionally with lost frames.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "audio_file.h"
#include "commands.h"
#include "container.h"
#include "errors.h"
#include "loss_model.h"
#include "output_file.h"
#include "pipeline.h"
#include "progress.h"
#include "report.h"

namespace qarcli {

// RunDecode looks its options up by the long names in this table, so renaming one means changing
// both places.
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
        {"strict", 0, "", "refuse a file with missing frames instead of concealing them"},
    },
    "The decoded audio has exactly the length of the encoder's input and is aligned with\n"
    "it sample for sample. A file whose last frame is cut short is decoded with that\n"
    "frame concealed and a warning.\n"
    "\nExit status: 0 success, 1 usage error (also an OUT that is IN), 2 input or output\n"
    "problem, 3 codec failure, 128 + the signal on hang-up, Ctrl-C or termination.\n"
    "'man qar' describes the tool in full.\n",
};

// Checks run from cheap to costly: arguments first, then the input and its variant, then the
// output name, so a refused command has not started an output. After that each frame goes from the
// reader through the optional loss to the pipeline, whose callback hands the samples to the
// writer.
int RunDecode(const ParsedArgs& args)
{
    const std::string& inPath = args.positionals()[0];
    const std::string& outPath = args.positionals()[1];
    const bool force = args.flag("force");
    const bool verbose = args.verbose();
    const bool toStdout = IsStdio(outPath);
    // An absent option stays distinct from a given 0, which still counts as --loss for the --seed
    // check and the final note.
    std::optional<double> lossPercent = args.number("loss", 0.0, 100.0);
    std::optional<uint64_t> seed = args.integer("seed", 0, 0xFFFFFFFFull);
    if (seed && !lossPercent) throw UsageError("--seed needs --loss");
    std::optional<uint64_t> rateOption = args.integer("rate", 1000, 384000);
    RefuseOutputIsInput(inPath, outPath);
    const int outFormat = OutputFormatForPath(outPath);
    if (toStdout && ::isatty(STDOUT_FILENO) == 1) {
        throw UsageError("standard output is a terminal: redirect it to a file or a pipe");
    }
    const std::vector<unsigned> allowedRates = AllowedRates(outFormat);
    // An empty list means the format takes any rate, so it must not be read as "nothing allowed".
    auto rateAllowed = [&](unsigned rate) {
        return allowedRates.empty() || std::find(allowedRates.begin(), allowedRates.end(), rate) != allowedRates.end();
    };
    auto rateList = [&]() {
        std::string list;
        for (unsigned r : allowedRates) list += (list.empty() ? "" : ", ") + std::to_string(r);
        return list;
    };
    // A rate the user asked for is refused when the format cannot hold it. The variant's own rate,
    // used without --rate, is replaced further down with a notice instead.
    if (rateOption && !rateAllowed(static_cast<unsigned>(*rateOption))) {
        throw UsageError(outPath + ": this format holds only " + rateList() + " Hz; choose one with --rate");
    }

    // Without this the command would sit waiting for keyboard input.
    if (IsStdio(inPath) && ::isatty(STDIN_FILENO) == 1) {
        throw UsageError("standard input is a terminal: pipe or redirect the input into it");
    }
    ContainerReader reader(inPath, args.flag("strict"));
    const std::string inName = IsStdio(inPath) ? std::string("standard input") : inPath;
    const std::string outName = toStdout ? std::string("standard output") : outPath;
    const ContainerHeader& h = reader.header();
    const Variant& v = reader.variant();
    RequireConsistent(v);
    if (!toStdout) RefuseExisting(outPath, force);
    unsigned outRate = rateOption ? static_cast<unsigned>(*rateOption) : v.sampleRate;
    if (!rateAllowed(outRate)) {
        // The choice goes upwards where it can: between neighbours 24000 and 48000, a 44100 Hz
        // variant is written at 48000 and keeps its bandwidth.
        outRate = NearestAllowedRate(outFormat, v.sampleRate);
        Notice(outName + ": this format holds only " + rateList() + " Hz; resampling " + std::to_string(v.sampleRate) +
               " Hz to " + std::to_string(outRate) + " Hz");
    }
    const bool lengthKnown = reader.sampleCount() != kUnknownSampleCount;
    Note(verbose, inName + ": variant " + v.label() + ", " +
                      (reader.frameCount() ? std::to_string(reader.frameCount()) + " frames, " +
                                                 FormatDuration(double(reader.sampleCount()) / v.sampleRate)
                                           : std::string("streamed, length unknown")));
    if (!reader.damage().empty()) Warn(inName + ": " + reader.damage());

    std::optional<OutputFile> output;
    // Stays empty for standard output, which has no temporary file to commit. Being declared
    // before the writer, it is destroyed after it, also when an exception ends the command.
    if (!toStdout) output.emplace(outPath, force);
    AudioWriter writer(toStdout ? outPath : output->tempPath(), outName, outFormat, outRate, v.channels);
    // With an unknown length the largest 64-bit value stands in as the sample limit. The callback
    // refers to the writer, which therefore has to be declared first.
    DecodePipeline pipeline(v, h.codecDelay, lengthKnown ? reader.sampleCount() : UINT64_MAX, outRate,
                            [&writer](const int16_t* pcm, size_t frames) { writer.write(pcm, frames); });
    LossModel loss(lossPercent.value_or(0.0), seed.value_or(1));
    Progress progress("decoding", lengthKnown ? double(reader.sampleCount()) / v.sampleRate : 0.0, !toStdout);
    std::vector<uint8_t> block(h.blockAlign);
    uint64_t lost = 0, frames = 0;
    // Remembers whether damage was already reported on opening, so that the check after the loop
    // warns only about damage found while reading.
    const bool damagedBefore = !reader.damage().empty();
    for (FrameRead got; (got = reader.readFrame(block.data())) != FrameRead::kEnd;) {
        // The draw happens for each frame read, incomplete ones included, so the loss pattern
        // depends on frame position and seed and not on the state of the file.
        bool dropped = lossPercent && loss.loseNext();
        bool usable = got == FrameRead::kComplete && !dropped;
        lost += usable ? 0 : 1;
        // A lost or incomplete frame is still pushed, as a null pointer, which asks for
        // concealment. Skipping the call would take a frame's worth of samples out of the timeline
        // and shift what follows.
        pipeline.push(usable ? block.data() : nullptr);
        ++frames;
        progress.update(double(frames) * v.samplesPerFrame / v.sampleRate);
    }
    // The order matters: finishing the pipeline can still deliver samples to the writer, closing
    // the writer completes the file, and only then may it be committed under its final name.
    pipeline.finish();
    writer.close();
    progress.finish();
    if (output) output->commit();
    if (reader.lastFrameTruncated()) {
        Warn(inName + ": the last frame is truncated (" + std::to_string(reader.lastFrameBytes()) + " of " +
             std::to_string(h.blockAlign) + " bytes); it is concealed");
    }
    if (!damagedBefore && !reader.damage().empty()) Warn(inName + ": " + reader.damage());
    Note(verbose, "wrote " + outName + ": " + std::to_string(outRate) + " Hz, " + std::to_string(v.channels) +
                      " channel(s)" + (lossPercent ? ", " + std::to_string(lost) + " frames lost" : std::string()));
    return kExitOk;
}

}  // namespace qarcli
