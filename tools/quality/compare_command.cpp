#include "compare_command.h"

#include <cmath>
#include <cstdio>
#include <exception>
#include <sstream>

#include "audio_file.h"

namespace qar::quality {
namespace {

std::string Number(double value, int decimals)
{
    if (!std::isfinite(value)) return "null";
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

std::string Cell(double value, int decimals, const char* unit)
{
    return std::isfinite(value) ? Number(value, decimals) + " " + unit : "n/a";
}

void PrintUsage(const std::string& program, std::ostream& stream)
{
    stream << "usage: " << program << " REF TEST [--json]\n"
           << "  Compares TEST (e.g. a decoded file) with REF: delay, SNR, segmental SNR,\n"
           << "  noise-to-mask ratio and the share of frames with audible noise.\n";
}

}  // namespace

std::string FormatJson(const QualityFigures& figures)
{
    std::ostringstream json;
    json << "{\"delay\":" << figures.delay << ",\"snr_db\":" << Number(figures.snrDb, 3)
         << ",\"segmental_snr_db\":" << Number(figures.segmentalSnrDb, 3) << ",\"nmr_db\":" << Number(figures.nmrDb, 3)
         << ",\"audible_frames_percent\":" << Number(figures.audibleFramesPercent, 2)
         << ",\"frames\":" << figures.frames << "}";
    return json.str();
}

std::string FormatTable(const QualityFigures& figures, int sampleRate)
{
    std::ostringstream table;
    const double delayMs = sampleRate > 0 ? 1000.0 * static_cast<double>(figures.delay) / sampleRate : NAN;
    table << "delay            " << figures.delay << " samples (" << Number(delayMs, 2) << " ms)\n"
          << "SNR              " << Cell(figures.snrDb, 2, "dB") << "\n"
          << "segmental SNR    " << Cell(figures.segmentalSnrDb, 2, "dB") << "\n"
          << "NMR              " << Cell(figures.nmrDb, 2, "dB") << "\n"
          << "audible frames   " << Cell(figures.audibleFramesPercent, 1, "%") << " of " << figures.frames << "\n";
    return table.str();
}

int RunCompare(const std::string& program, const std::vector<std::string>& args, std::ostream& out,
               std::ostream& err)
{
    bool json = false;
    std::vector<std::string> paths;
    for (const std::string& arg : args) {
        if (arg == "--json") {
            json = true;
        } else if (arg == "-h" || arg == "--help") {
            PrintUsage(program, out);
            return kCompareOk;
        } else if (arg.size() > 1 && arg[0] == '-') {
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
    AudioSignal reference, test;
    try {
        reference = ReadAudioFile(paths[0]);
        test = ReadAudioFile(paths[1]);
    } catch (const AudioFileError& e) {
        err << program << ": " << e.what() << "\n";
        return kCompareIoError;
    }
    QualityFigures figures;
    try {
        figures = MeasureQuality(reference, test);
    } catch (const std::exception& e) {
        err << program << ": " << e.what() << "\n";
        return kCompareIoError;
    }
    out << (json ? FormatJson(figures) + "\n" : FormatTable(figures, reference.sampleRate));
    return kCompareOk;
}

}  // namespace qar::quality
