/*
 * Turns standard input into a descriptor libsndfile can open. The first bytes are read into head
 * to judge the format; as they are then gone from the pipe, both routes write head out again
 * before the rest. Relay does so from a background thread over a socket pair, Spool into a
 * temporary file. Once a route is taken, nothing else may read standard input. The header checks
 * look only at the bytes in head.
 */
#include "standard_input.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "errors.h"
#include "file_handles.h"

namespace qarcli {
namespace {

constexpr size_t kHeadBytes = 256;  // past the fmt chunk of any WAV header

// Reads errno, so it has to be called before anything else can change it.
CliError InputError(const std::string& what) { return FileError("standard input", what + ": " + std::strerror(errno)); }

ssize_t ReadSome(int fd, char* out, size_t count)
{
    for (;;) {
        ssize_t got = ::read(fd, out, count);
        if (got >= 0 || errno != EINTR) return got;
    }
}

bool PipeReadable(const std::string& head)
{
    for (const char* magic : {"RIFF", "RIFX", "RF64", ".snd"}) {
        // Input shorter than four bytes matches nothing here and is spooled.
        if (head.compare(0, 4, magic) == 0) return true;
    }
    return false;
}

// A socket, not a pipe: when libsndfile stops reading early, sending fails with EPIPE
// (MSG_NOSIGNAL) instead of raising SIGPIPE, which would end the whole process.
int Relay(const std::string& head)
{
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, ends) != 0) throw InputError("cannot relay");
    // The thread has its own copy of head and owns ends[1]; closing that end is what gives the
    // reader its end of file. It is detached because it may sit blocked in read() after the caller
    // is done.
    std::thread([head, out = ends[1]]() {
        auto sendAll = [out](const char* data, size_t count) {
            while (count > 0) {
                ssize_t sent = ::send(out, data, count, MSG_NOSIGNAL);
                if (sent < 0 && errno == EINTR) continue;
                if (sent <= 0) return false;
                data += sent;
                count -= size_t(sent);
            }
            return true;
        };
        std::vector<char> buffer(1 << 16);
        bool open = sendAll(head.data(), head.size());
        while (open) {
            ssize_t got = ReadSome(STDIN_FILENO, buffer.data(), buffer.size());
            if (got <= 0) break;
            open = sendAll(buffer.data(), size_t(got));
        }
        ::close(out);
    }).detach();
    return ends[0];
}

int Spool(const std::string& head)
{
    StdioFile spool(std::tmpfile());
    if (!spool) throw InputError("cannot make a temporary copy");
    std::vector<char> buffer(1 << 16);
    bool ok = std::fwrite(head.data(), 1, head.size(), spool.get()) == head.size();
    while (ok) {
        ssize_t got = ReadSome(STDIN_FILENO, buffer.data(), buffer.size());
        if (got < 0) throw InputError("read error");
        if (got == 0) break;
        ok = std::fwrite(buffer.data(), 1, size_t(got), spool.get()) == size_t(got);
    }
    // Flushing moves buffered bytes into the file before the descriptor is used directly, and
    // brings out write errors that fwrite had not yet met, such as a full disk.
    if (!ok || std::fflush(spool.get()) != 0) throw InputError("cannot make a temporary copy");
    // The temporary file has no name to reopen, so a duplicate descriptor keeps it alive once the
    // stream is closed. Duplicates share one file offset, now at the end, hence the seek back to
    // the start.
    int fd = ::dup(fileno(spool.get()));
    if (fd < 0) throw InputError("cannot make a temporary copy");
    if (::lseek(fd, 0, SEEK_SET) != 0) {
        ::close(fd);
        throw InputError("cannot make a temporary copy");
    }
    return fd;
}

}  // namespace

bool LooksLikeQar(const std::string& head)
{
    const unsigned char* b = reinterpret_cast<const unsigned char*>(head.data());
    const size_t got = head.size();
    // 22 bytes are the 12-byte RIFF header, an 8-byte chunk header and the 2-byte format tag, the
    // least that can hold a match.
    if (got < 22 || std::memcmp(b, "RIFF", 4) != 0 || std::memcmp(b + 8, "WAVE", 4) != 0) return false;
    for (size_t at = 12; at + 10 <= got;) {
        uint32_t size = b[at + 4] | (b[at + 5] << 8) | (b[at + 6] << 16) | (uint32_t(b[at + 7]) << 24);
        if (std::memcmp(b + at, "fmt ", 4) == 0) return (b[at + 8] | (b[at + 9] << 8)) == 117;
        at += 8 + size + (size & 1);
    }
    return false;
}

bool HasStreamedWavSize(const std::string& head)
{
    if (head.compare(0, 4, "RIFF") != 0 && head.compare(0, 4, "RF64") != 0) return false;
    const unsigned char* b = reinterpret_cast<const unsigned char*>(head.data());
    for (size_t at = 12; at + 8 <= head.size();) {
        uint32_t size = b[at + 4] | (b[at + 5] << 8) | (b[at + 6] << 16) | (uint32_t(b[at + 7]) << 24);
        if (std::memcmp(b + at, "data", 4) == 0) return size == 0 || size == 0x7FFFF000u || size == 0xFFFFFFFFu;
        at += 8 + size + (size & 1);
    }
    return false;
}

int StandardInputForSndfile(std::string& head)
{
    head.assign(kHeadBytes, '\0');
    size_t have = 0;
    // A pipe may deliver fewer bytes than asked for, so reading goes on until head is full or the
    // input ends; head is then trimmed to what arrived.
    while (have < kHeadBytes) {
        ssize_t got = ReadSome(STDIN_FILENO, &head[have], kHeadBytes - have);
        if (got < 0) throw InputError("read error");
        if (got == 0) break;
        have += size_t(got);
    }
    head.resize(have);
    return PipeReadable(head) ? Relay(head) : Spool(head);
}

}  // namespace qarcli
