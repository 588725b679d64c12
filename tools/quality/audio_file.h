// Reading audio files of any format libsndfile knows into float samples.
#pragma once

#include <stdexcept>
#include <string>

#include "quality_measure.h"

namespace qar::quality {

// what() is one line naming the file and the reason.
class AudioFileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

AudioSignal ReadAudioFile(const std::string& path);

}  // namespace qar::quality
