// The compare command shared by qar-compare and `qar compare`: REF TEST [--json] [--bands].
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "quality_measure.h"

namespace qar::quality {

enum CompareExit { kCompareOk = 0, kCompareUsage = 1, kCompareIoError = 2 };

// `program` names the command in the usage text (e.g. "qar compare"); `args` follow it.
// Figures go to `out`, usage and errors to `err`.
int RunCompare(const std::string& program, const std::vector<std::string>& args, std::ostream& out,
               std::ostream& err);

// One JSON object on one line; undefined figures are null. With `bands`, also the NMR of
// each channel and of each critical band.
std::string FormatJson(const QualityFigures& figures, bool bands = false);

// A short table for people; the delay is also given in milliseconds at `sampleRate`. With
// `bands`, followed by the NMR of each channel and a table of the critical bands.
std::string FormatTable(const QualityFigures& figures, int sampleRate, bool bands = false);

}  // namespace qar::quality
