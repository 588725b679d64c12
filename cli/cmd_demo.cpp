// qar demo: code a synthesised test piece with one or every variant and report its quality.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "audio_file.h"
#include "catalogue.h"
#include "commands.h"
#include "demo_signal.h"
#include "errors.h"
#include "output_file.h"
#include "pcm.h"
#include "pipeline.h"
#include "progress.h"
#include "quality.h"
#include "report.h"
#include "table.h"

namespace qarcli {

const CommandSpec kDemoSpec = {
    "demo",
    "code a synthesised test piece and report the quality",
    "[OUTDIR] [--all] [--force]",
    "Synthesise an 8-second test piece (pad, bass, melody, drums and a singing voice),\n"
    "encode and decode it, write the input and the decoded audio as WAV files into\n"
    "OUTDIR (default ./qar-demo) and print the bit rate and quality of each variant.",
    {"OUTDIR"},
    0,
    {
        {"all", 'a', "", "every catalogue variant, not only entry 14 (44.1 kHz stereo, 48 kbit/s per channel)"},
        {"force", 'f', "", "overwrite files of the demo's names that another program wrote"},
    },
    "Quality is measured against the input as the encoder saw it (converted to the\n"
    "variant's rate and channels), aligned by the codec delay: SNR over the whole piece\n"
    "and segmental SNR over 20 ms segments clamped to [-10, 35] dB, silent segments\n"
    "skipped.\n"
    "NMR is the mean noise-to-mask ratio of a small auditory model and 'audible' the\n"
    "share of frames whose noise exceeds the mask in some band; docs/quality-measure.md\n"
    "describes the measures.\n"
    "\nRunning the demo again replaces its earlier files in OUTDIR.\n",
};

namespace {

// 44.1 kHz stereo at 48 kbit/s per channel: the variant that shows the codec at its best.
constexpr unsigned kDefaultDemoEntry = 14;
// Only the presence of this file counts; its text is for people and is not read back here.
constexpr const char* kDemoMarker = ".qar-demo";

// Printed under the table, so the figures read without the help text.
constexpr const char* kDemoLegend =
    "\nSNR, segSNR: waveform error against the input as the encoder saw it, in dB; higher is\n"
    "  better (segSNR: mean over 20 ms segments).\n"
    "NMR: mean noise-to-mask ratio of an auditory model, in dB; lower is better, below 0 dB\n"
    "  the noise is mostly masked.\n"
    "audible: share of frames whose noise exceeds the mask in some band; lower is better.\n"
    "The measures: docs/quality-measure.md. Against other codecs: docs/quality.md.\n";

// The samples are interleaved, at the variant's own rate and channel count.
struct DemoResult {
    QualityFigures quality;
    std::vector<int16_t> decoded;
};

// Encodes the whole piece before decoding any of it, keeping the coded blocks in memory.
// secondsDone is the progress of earlier variants on entry and is moved on by one piece length
// once decoding has finished.
DemoResult CodeDemo(const std::vector<float>& piece, const Variant& v, Progress& progress, double& secondsDone)
{
    std::vector<int16_t> reference;
    std::vector<std::vector<uint8_t>> blocks;
    // The first callback collects coded blocks of blockAlign() bytes. The second collects the
    // input after conversion to the variant's rate and channels, so the quality figures leave out
    // the effect of that conversion.
    EncodePipeline encoder(
        kDemoSampleRate, kDemoChannels, v,
        [&blocks, &v](const uint8_t* b) { blocks.emplace_back(b, b + v.blockAlign()); },
        [&reference, &v](const int16_t* pcm, size_t frames) { reference.insert(reference.end(), pcm, pcm + frames * v.channels); });
    const size_t total = piece.size() / kDemoChannels;
    constexpr size_t kChunk = 4096;
    for (size_t at = 0; at < total; at += kChunk) {
        // The last chunk may be shorter than the others.
        size_t n = std::min(kChunk, total - at);
        encoder.push(piece.data() + at * kDemoChannels, n);
        // Encoding counts for half of the piece's progress and decoding for the other half: with 4
        // of 8 seconds encoded the bar has moved by 2.
        progress.update(secondsDone + double(at + n) / kDemoSampleRate * 0.5);
    }
    encoder.finish();

    DemoResult result;
    // The coded length is asked for after encoder.finish(), when the input is complete. Passing
    // the variant's own rate as output rate leaves the result comparable with the reference sample
    // by sample.
    DecodePipeline decoder(v, v.codecDelay(), encoder.codedSamples(), v.sampleRate,
                           [&result, &v](const int16_t* pcm, size_t frames) {
                               result.decoded.insert(result.decoded.end(), pcm, pcm + frames * v.channels);
                           });
    for (size_t i = 0; i < blocks.size(); ++i) {
        decoder.push(blocks[i].data());
        progress.update(secondsDone + double(total) / kDemoSampleRate * (0.5 + 0.5 * (i + 1) / blocks.size()));
    }
    decoder.finish();
    secondsDone += double(total) / kDemoSampleRate;
    // MeasureQuality gets a single length for both signals, so a shorter decoded signal would be
    // read past its end. Unequal sizes therefore stop here.
    if (result.decoded.size() != reference.size()) {
        throw CodecError("decoded " + std::to_string(result.decoded.size() / v.channels) + " samples instead of " +
                         std::to_string(reference.size() / v.channels));
    }
    result.quality = MeasureQuality(reference.data(), result.decoded.data(), reference.size() / v.channels,
                                    v.channels, v.sampleRate);
    return result;
}

// The catalogue index keeps names apart even if other parts were equal. The same function serves
// the overwrite check, the writing and the table, so the file that is checked is the file that is
// written.
std::string DecodedName(const Variant& v)
{
    return "decoded-" + std::to_string(v.index) + "-" + v.fourCcText + "-" + VariantCodeText(v.variantCode) + ".wav";
}

// An exception from WriteWav16 skips the commit, so a partly written file is not put in place
// under the final name.
void WriteWavSafely(const std::string& path, const std::vector<int16_t>& pcm, unsigned rate, unsigned channels)
{
    OutputFile output(path, true);  // existing files were refused up front unless --force
    WriteWav16(output.tempPath(), pcm, rate, channels);
    output.commit();
}

std::string Db(double value) { return value >= 200.0 ? "inf" : Fixed(value, 1); }  // 200 dB: identical signals

}  // namespace

// Settles the folder and every file name before the synthesis starts, then codes the variants one
// by one and prints the table at the end.
int RunDemo(const ParsedArgs& args)
{
    const std::string dir = args.positionals().empty() ? "qar-demo" : args.positionals()[0];
    const bool force = args.flag("force");
    std::vector<const Variant*> variants;
    if (args.flag("all")) {
        // The pointers refer to elements of the shared catalogue, not copies, and stay usable as
        // long as that vector is unchanged.
        for (const Variant& v : Catalogue()) variants.push_back(&v);
    } else {
        variants.push_back(&Catalogue()[kDefaultDemoEntry]);
    }

    // An existing folder is normal on a rerun. EEXIST is also reported when the name belongs to a
    // plain file, hence the stat that follows. Only the last path component is created; a missing
    // parent is an error.
    if (::mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST) throw FileError(dir, std::string("cannot create: ") + std::strerror(errno));
    struct stat st;
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) throw FileError(dir, "is not a directory");
    // A folder the demo has written before is its own: reruns replace their earlier results,
    // while files of the same names that the demo did not write stay protected.
    const std::string marker = dir + "/" + kDemoMarker;
    // Has to be evaluated before the marker is written below, otherwise it would be true on a
    // first run as well and foreign files would lose their protection.
    const bool replace = force || ::access(marker.c_str(), F_OK) == 0;
    const std::string inputPath = dir + "/input.wav";
    RefuseExisting(inputPath, replace);
    // All names are checked before anything is written, so a clash on the last variant does not
    // leave half a set behind.
    for (const Variant* v : variants) RefuseExisting(dir + "/" + DecodedName(*v), replace);
    // Failing to write the marker does not stop the demo. If none existed before, the next run
    // simply treats these files as foreign and needs --force.
    if (std::FILE* f = std::fopen(marker.c_str(), "w")) {
        std::fputs("Written by 'qar demo'; its files here are replaced when it runs again.\n", f);
        std::fclose(f);
    }

    std::vector<float> piece = SynthesiseDemoPiece();
    // The 16-bit copy is for input.wav only; the encoder is fed the float samples.
    std::vector<int16_t> piecePcm;
    AppendPcm16(piece.data(), piece.size(), piecePcm);
    WriteWavSafely(inputPath, piecePcm, kDemoSampleRate, kDemoChannels);
    const double pieceSeconds = double(piece.size() / kDemoChannels) / kDemoSampleRate;
    Note(args.verbose(), "wrote " + inputPath + " (" + FormatDuration(pieceSeconds) + ", 44100 Hz stereo)");

    // Eleven columns: a row starts with six cells about the variant and gets five more from either
    // the results or the failure branch. A new column has to be added to the header, the alignment
    // string and both branches.
    TextTable table({"index", "variant", "ch", "rate/Hz", "kbit/s", "frame", "SNR/dB", "segSNR/dB", "NMR/dB",
                     "audible", "file"},
                    "rlrrrlrrrrl");
    Progress progress("coding", pieceSeconds * variants.size());
    double secondsDone = 0.0;
    int status = kExitOk;
    for (const Variant* v : variants) {
        std::vector<std::string> row = {std::to_string(v->index), v->label(), std::to_string(v->channels),
                                        std::to_string(v->sampleRate), Fixed(v->bitRate / 1000.0, 1),
                                        std::to_string(v->samplesPerFrame) + " smp / " + std::to_string(v->blockAlign()) + " B"};
        try {
            DemoResult r = CodeDemo(piece, *v, progress, secondsDone);
            WriteWavSafely(dir + "/" + DecodedName(*v), r.decoded, v->sampleRate, v->channels);
            row.insert(row.end(), {Db(r.quality.snrDb), Db(r.quality.segmentalSnrDb), Db(r.quality.nmrDb),
                                   Fixed(r.quality.audibleFramesPercent, 0) + " %", DecodedName(*v)});
        } catch (const CliError& e) {
            // With several variants a codec failure becomes a table row and the run goes on. Other
            // errors, such as an output that cannot be written, end the demo, as does a codec
            // failure when there is just one variant to show.
            if (e.status() != kExitCodec || variants.size() == 1) throw;
            row.insert(row.end(), {"-", "-", "-", "-", std::string("failed: ") + e.what()});
            // Later successes do not reset this, so one failed variant is enough to make the exit
            // status a codec failure.
            status = kExitCodec;
            secondsDone += pieceSeconds;
        }
        table.addRow(row);
    }
    progress.finish();
    std::printf("Demo piece: %s, 44100 Hz stereo, written to %s\n\n%s", FormatDuration(pieceSeconds).c_str(),
                inputPath.c_str(), table.render().c_str());
    std::fputs(kDemoLegend, stdout);
    return status;
}

}  // namespace qarcli
