/*
 * Creates a temporary file beside the target and moves it to the final name on success. The
 * constructor only reserves the file and closes it again, so the data are written by opening
 * tempPath(), and they must be flushed before commit(). committed_ and signalSlot_ tell the
 * destructor what is left to clean up.
 */
#include "output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "errors.h"
#include "interrupt.h"

namespace qarcli {

void RefuseExisting(const std::string& path, bool overwrite)
{
    struct stat st;
    // lstat does not follow links, so a symbolic link with no target still counts as existing.
    if (::lstat(path.c_str(), &st) != 0) return;
    if (S_ISDIR(st.st_mode)) throw FileError(path, "is a directory");
    if (!overwrite) throw FileError(path, "already exists (use --force to overwrite it)");
}

void RefuseOutputIsInput(const std::string& input, const std::string& output)
{
    if (IsStdio(input) || IsStdio(output)) return;
    struct stat in, out;
    if (::stat(input.c_str(), &in) != 0 || ::stat(output.c_str(), &out) != 0) return;
    // Device and inode together identify a file, whatever name leads to it.
    if (in.st_dev == out.st_dev && in.st_ino == out.st_ino) {
        throw UsageError(output + ": is the input file " + input + " (by name or by link); give another output name");
    }
}

OutputFile::OutputFile(const std::string& path, bool overwrite) : path_(path), overwrite_(overwrite)
{
    RefuseExisting(path, overwrite);
    std::vector<char> name(path.begin(), path.end());
    const char suffix[] = ".tmp-XXXXXX";
    // sizeof counts the terminating zero, which mkstemp needs; it replaces the X's in this buffer.
    name.insert(name.end(), suffix, suffix + sizeof suffix);
    int fd = ::mkstemp(name.data());
    if (fd < 0) throw FileError(path, std::string("cannot create: ") + std::strerror(errno));
    // mkstemp makes the file private; the finished output gets the usual permissions.
    mode_t mask = ::umask(0);
    ::umask(mask);
    ::fchmod(fd, 0666 & ~mask);
    ::close(fd);
    tempPath_ = name.data();
    signalSlot_ = RegisterTemporary(tempPath_);
}

OutputFile::~OutputFile()
{
    // The file goes before its slot is freed, so a signal between the two still finds it
    // registered.
    if (!committed_) ::unlink(tempPath_.c_str());
    UnregisterTemporary(signalSlot_);
}

void OutputFile::commit()
{
    if (overwrite_) {
        if (::rename(tempPath_.c_str(), path_.c_str()) != 0) {
            throw FileError(path_, std::string("cannot rename the finished file into place: ") + std::strerror(errno));
        }
    } else {
        // link() fails if the name appeared meanwhile, so nothing another process wrote is replaced.
        if (::link(tempPath_.c_str(), path_.c_str()) == 0) {
            ::unlink(tempPath_.c_str());
        } else if (errno == EEXIST) {
            // committed_ is still false here, so the destructor removes the temporary file.
            throw FileError(path_, "already exists (use --force to overwrite it)");
        } else {
            RefuseExisting(path_, false);  // file systems without hard links
            if (::rename(tempPath_.c_str(), path_.c_str()) != 0) {
                throw FileError(path_, std::string("cannot rename the finished file into place: ") +
                                           std::strerror(errno));
            }
        }
    }
    committed_ = true;
    UnregisterTemporary(signalSlot_);
    // Without this the destructor would free the slot again, by when another OutputFile may have
    // taken it.
    signalSlot_ = -1;
}

}  // namespace qarcli
