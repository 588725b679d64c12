// Owners of open files, so a constructor that refuses its file after opening it cannot leak
// the descriptor: every refusal is a throw, and only members already built are destroyed.
#pragma once

#include <sndfile.h>

#include <cstdio>
#include <memory>


namespace qarcli {

struct StdioCloser {
    void operator()(std::FILE* file) const
    {
        // Standard input and output stay open for the rest of the process.
        if (file != stdin && file != stdout) std::fclose(file);
    }
};
using StdioFile = std::unique_ptr<std::FILE, StdioCloser>;

struct SndfileCloser {
    void operator()(SNDFILE* file) const { sf_close(file); }
};
using SndFile = std::unique_ptr<SNDFILE, SndfileCloser>;

}  // namespace qarcli
