// A qar file as a signal for the quality measure: decoded as it is read, as `qar decode`
// would write it (16-bit samples, scaled as libsndfile reads them).
#pragma once

#include <memory>
#include <string>

#include "signal_source.h"

namespace qarcli {

// Throws qar::quality::AudioFileError("PATH: problem") for a file the reader refuses.
std::unique_ptr<qar::quality::SignalSource> OpenQarSource(const std::string& path);

// A qar file decoded, any other file through libsndfile.
std::unique_ptr<qar::quality::SignalSource> OpenCompareSource(const std::string& path);

}  // namespace qarcli
