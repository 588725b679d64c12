// The error a file that cannot be read as audio gives (signal_source.h opens files).
#pragma once

#include <stdexcept>
#include <string>

namespace qar::quality {

// what() is one line naming the file and the reason.
class AudioFileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace qar::quality
