// The compare command shared by qar-compare and `qar compare`: REF TEST [--json] [--bands].
#pragma once

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "quality_measure.h"
#include "signal_source.h"

namespace qar::quality {

enum CompareExit { kCompareOk = 0, kCompareUsage = 1, kCompareIoError = 2 };

// What a host program changes: how a path becomes a signal (throwing AudioFileError with a
// one-line "PATH: problem"), and the name that starts each error and warning line.
struct CompareHost {
    std::function<std::unique_ptr<SignalSource>(const std::string& path)> open = OpenAudioFileSource;
    std::string messagePrefix;  // empty: the program name
};

// `program` names the command in the usage text (e.g. "qar compare"); `args` follow it.
// Figures go to `out`, usage, errors and warnings to `err`. The files are streamed: memory
// does not grow with their length.
int RunCompare(const std::string& program, const std::vector<std::string>& args, std::ostream& out,
               std::ostream& err, const CompareHost& host = {});

// One JSON object on one line; undefined figures are null. With `bands`, also the NMR of
// each channel and of each critical band.
std::string FormatJson(const QualityFigures& figures, bool bands = false);

// A short table for people; the delay is also given in milliseconds at `sampleRate`. With
// `bands`, followed by the NMR of each channel and a table of the critical bands.
std::string FormatTable(const QualityFigures& figures, int sampleRate, bool bands = false);

}  // namespace qar::quality
