// An output that appears under its name only when complete: the data go to NAME.tmp-XXXXXX in
// the same directory, which commit() renames; destruction without commit removes it.
#pragma once

#include <string>

namespace qarcli {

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
};

// The error an existing output gets without --force.
void RefuseExisting(const std::string& path, bool overwrite);

}  // namespace qarcli
