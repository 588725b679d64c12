// Error kinds of the command-line tool and the exit status each maps to.
#pragma once

#include <stdexcept>
#include <string>

namespace qarcli {

enum ExitStatus : int {
    kExitOk = 0,
    kExitUsage = 1,        // bad command line
    kExitInputOutput = 2,  // unreadable, truncated, corrupt or foreign files; write failures
    kExitCodec = 3,        // the codec library refused or failed
    // A hang-up, Ctrl-C or termination ends the tool with 128 + the signal number (interrupt.h).
};

class CliError : public std::runtime_error {
public:
    CliError(ExitStatus status, const std::string& message) : std::runtime_error(message), status_(status) {}
    ExitStatus status() const { return status_; }

private:
    ExitStatus status_;
};

inline CliError UsageError(const std::string& message) { return CliError(kExitUsage, message); }

// Every file problem names the file first, so the one-line message says where and what.
inline CliError FileError(const std::string& path, const std::string& problem)
{
    return CliError(kExitInputOutput, path + ": " + problem);
}

inline CliError CodecError(const std::string& message) { return CliError(kExitCodec, message); }

}  // namespace qarcli
