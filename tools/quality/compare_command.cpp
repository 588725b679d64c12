/*
 * Parses the arguments of a comparison, has the host open both signals, measures them and prints
 * the figures as a table or as JSON. RunCompare drives it: flags and paths come first, then the
 * reference and the test are opened in that order, and the figures are adjusted for silent or
 * weakly matching input before a formatter sees them. The formatters only build strings, so
 * streams are written by RunCompare and its usage printer alone. An undefined figure travels as
 * NaN, which the number helpers turn into "null" or "n/a".
 */
#include "compare_command.h"

#include <cmath>
#include <cstdio>
#include <exception>
#include <limits>
#include <sstream>

#include "audio_file.h"

namespace qar::quality {
namespace {

std::string Number(double value, int decimals)
{
    // JSON has no literal for NaN or infinity, and printf would write "nan" or "inf", which
    // parsers reject.
    if (!std::isfinite(value)) return "null";
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

std::string Cell(double value, int decimals, const char* unit)
{
    // Tests the value itself, because Number would yield "null" followed by a unit.
    return std::isfinite(value) ? Number(value, decimals) + " " + unit : "n/a";
}

void PrintUsage(const std::string& program, std::ostream& stream)
{
    stream << "usage: " << program << " REF TEST [--json] [--bands]\n"
           << "  Compares TEST (e.g. a decoded file) with REF: delay, SNR, segmental SNR,\n"
           << "  noise-to-mask ratio and the share of frames with audible noise.\n"
           << "  --json   one JSON object on one line, for scripts\n"
           << "  --bands  also the noise-to-mask ratio of each channel and of each critical\n"
           << "           band, with the band's share of the figure: where the noise is\n";
}

}  // namespace

std::string FormatJson(const QualityFigures& figures, bool bands)
{
    std::ostringstream json;
    json << "{\"delay\":" << figures.delay << ",\"snr_db\":" << Number(figures.snrDb, 3)
         << ",\"segmental_snr_db\":" << Number(figures.segmentalSnrDb, 3) << ",\"nmr_db\":" << Number(figures.nmrDb, 3)
         << ",\"audible_frames_percent\":" << Number(figures.audibleFramesPercent, 2)
         << ",\"frames\":" << figures.frames;
    if (bands) {
        json << ",\"channel_nmr_db\":[";
        // The comma goes before each element but the first, so an empty list still gives a valid
        // "[]".
        for (size_t c = 0; c < figures.channelNmrDb.size(); ++c)
            json << (c ? "," : "") << Number(figures.channelNmrDb[c], 3);
        json << "],\"bands\":[";
        for (size_t b = 0; b < figures.bands.size(); ++b) {
            const BandNoise& band = figures.bands[b];
            json << (b ? "," : "") << "{\"low_hz\":" << Number(band.lowHz, 1) << ",\"high_hz\":" << Number(band.highHz, 1)
                 << ",\"nmr_db\":" << Number(band.nmrDb, 3) << ",\"share_percent\":" << Number(band.sharePercent, 2) << "}";
        }
        json << "]";
    }
    json << "}";
    return json.str();
}

std::string FormatTable(const QualityFigures& figures, int sampleRate, bool bands)
{
    std::ostringstream table;
    // The product is formed in double, so no integer division cuts it short: 441 samples at 44100
    // Hz give 10.00 ms.
    const double delayMs = sampleRate > 0 ? 1000.0 * static_cast<double>(figures.delay) / sampleRate : NAN;
    // A NaN strength means that no delay stands out, so the number in `delay` is not shown.
    // RunCompare also sets it for a silent reference.
    if (std::isnan(figures.alignmentStrength)) {
        table << "delay            n/a\n";
    } else {
        table << "delay            " << figures.delay << " samples (" << Number(delayMs, 2) << " ms)\n";
    }
    table
          << "SNR              " << Cell(figures.snrDb, 2, "dB") << "\n"
          << "segmental SNR    " << Cell(figures.segmentalSnrDb, 2, "dB") << "\n"
          << "NMR              " << Cell(figures.nmrDb, 2, "dB") << "\n"
          << "audible frames   " << Cell(figures.audibleFramesPercent, 1, "%") << " of " << figures.frames << "\n";
    if (!bands) return table.str();
    table << "NMR per channel ";
    for (double nmr : figures.channelNmrDb) table << " " << Cell(nmr, 2, "dB");
    if (figures.channelNmrDb.empty()) table << " n/a";
    table << "\n";
    if (figures.bands.empty()) return table.str();
    table << "\nband      from Hz     to Hz    NMR dB   share %\n";
    for (size_t b = 0; b < figures.bands.size(); ++b) {
        const BandNoise& band = figures.bands[b];
        // The field widths add up to 48 characters with the newline, and snprintf cuts off a
        // longer line instead of overrunning the buffer.
        char line[96];
        std::snprintf(line, sizeof line, "%4zu %12.0f %9.0f %9.2f %9.1f\n", b + 1, band.lowHz, band.highHz, band.nmrDb,
                      band.sharePercent);
        table << line;
    }
    return table.str();
}

int RunCompare(const std::string& program, const std::vector<std::string>& args, std::ostream& out,
               std::ostream& err, const CompareHost& host)
{
    // Error and warning lines after the parsing start with this prefix; usage text and option
    // errors name the program.
    const std::string& prefix = host.messagePrefix.empty() ? program : host.messagePrefix;
    bool json = false, bands = false;
    std::vector<std::string> paths;
    for (const std::string& arg : args) {
        if (arg == "--json") {
            json = true;
        } else if (arg == "--bands") {
            bands = true;
        } else if (arg == "-h" || arg == "--help") {
            // Help wins as soon as it is reached, whatever paths came before, but an unknown
            // option further left has already ended the run.
            PrintUsage(program, out);
            return kCompareOk;
        } else if (arg.size() > 1 && arg[0] == '-') {
            // A lone "-" is one character long and so counts as a path. A file whose name starts
            // with a dash has to be given as ./-name.
            err << program << ": unknown option " << arg << "\n";
            PrintUsage(program, err);
            return kCompareUsage;
        } else {
            paths.push_back(arg);
        }
    }
    if (paths.size() != 2) {
        PrintUsage(program, err);
        return kCompareUsage;
    }
    // Declared outside the try block because the table needs the reference's sample rate after the
    // measurement.
    std::unique_ptr<SignalSource> reference, test;
    QualityFigures figures;
    try {
        reference = host.open(paths[0]);
        test = host.open(paths[1]);
        figures = MeasureQuality(*reference, *test);
    } catch (const AudioFileError& e) {
        err << prefix << ": " << e.what() << "\n";
        return kCompareIoError;
    } catch (const std::exception& e) {
        // Other standard exceptions, such as running out of memory, end with the same exit code as
        // a file error.
        err << prefix << ": " << e.what() << "\n";
        return kCompareIoError;
    }
    if (figures.referenceSilent) {
        // Against silence every noise is infinitely loud and every delay as good as another.
        err << prefix << ": warning: " << paths[0] << " is silent: there is nothing to measure against\n";
        const double none = std::numeric_limits<double>::quiet_NaN();
        // The strength becomes NaN too, so that the table prints n/a for the delay.
        figures.alignmentStrength = figures.snrDb = figures.segmentalSnrDb = none;
        figures.nmrDb = figures.audibleFramesPercent = none;
        figures.frames = 0;
        figures.channelNmrDb.clear();
        figures.bands.clear();
    } else if (std::isnan(figures.alignmentStrength)) {
        // NaN compares false with everything, so the weak-match test below would let this case
        // through without a warning.
        err << prefix << ": warning: " << paths[1] << " is silent: the delay and figures say nothing\n";
    } else if (figures.alignmentStrength < kWeakAlignment) {
        // Only a warning: the figures are still printed and the exit code stays kCompareOk.
        err << prefix << ": warning: weak match (correlation " << Number(figures.alignmentStrength, 2)
            << " at the best delay): " << paths[1] << " may be silent or unrelated to " << paths[0]
            << ", and the delay found is arbitrary\n";
    }
    // FormatJson ends without a newline, while the table already closes its last line.
    out << (json ? FormatJson(figures, bands) + "\n" : FormatTable(figures, reference->sampleRate(), bands));
    return kCompareOk;
}

}  // namespace qar::quality
