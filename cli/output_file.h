// An output that appears under its name only when complete: the data go to NAME.tmp-XXXXXX in
// the same directory, which commit() renames; destruction without commit removes it, and so
// does a hang-up, Ctrl-C or termination (interrupt.h).
#pragma once

#include <string>

namespace qarcli {

// "-" names standard input or output, as in other audio tools.
inline bool IsStdio(const std::string& path) { return path == "-"; }

class OutputFile {
public:
    // Refuses (file error) an existing path unless overwrite is set.
    OutputFile(const std::string& path, bool overwrite);
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    const std::string& path() const { return path_; }
    const std::string& tempPath() const { return tempPath_; }
    void commit();

private:
    std::string path_;
    std::string tempPath_;
    bool overwrite_;
    bool committed_ = false;
    int signalSlot_ = -1;
};

// The error an existing output gets without --force.
void RefuseExisting(const std::string& path, bool overwrite);

// A usage error when output names the input file itself: the same path, a hard link or a
// symbolic link to it. --force does not lift this: writing would destroy the input.
void RefuseOutputIsInput(const std::string& input, const std::string& output);

}  // namespace qarcli
