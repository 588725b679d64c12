#include "interrupt.h"

#include <signal.h>
#include <unistd.h>

#include <csignal>
#include <cstring>

namespace qarcli {
namespace {

// The handler may only touch memory that is never reallocated: fixed slots of fixed size.
constexpr int kSlots = 8;
constexpr size_t kPathBytes = 4096;
char gPaths[kSlots][kPathBytes];
volatile std::sig_atomic_t gUsed[kSlots];
volatile std::sig_atomic_t gProgressShown = 0;

extern "C" void OnSignal(int signalNumber)
{
    for (int i = 0; i < kSlots; ++i) {
        if (gUsed[i]) ::unlink(gPaths[i]);
    }
    if (gProgressShown) {
        static const char kEndLine[] = "\r\033[K";
        ssize_t ignored = ::write(STDERR_FILENO, kEndLine, sizeof kEndLine - 1);
        (void)ignored;
    }
    ::_exit(128 + signalNumber);
}

}  // namespace

void InstallInterruptHandler()
{
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = OnSignal;
    sigfillset(&action.sa_mask);  // no second signal interrupts the cleanup
    for (int signalNumber : {SIGHUP, SIGINT, SIGTERM}) {
        struct sigaction previous;
        // A signal ignored by whoever started us (nohup) stays ignored.
        if (::sigaction(signalNumber, nullptr, &previous) == 0 && previous.sa_handler == SIG_IGN) continue;
        ::sigaction(signalNumber, &action, nullptr);
    }
}

int RegisterTemporary(const std::string& path)
{
    if (path.size() >= kPathBytes) return -1;
    for (int i = 0; i < kSlots; ++i) {
        if (gUsed[i]) continue;
        std::memcpy(gPaths[i], path.c_str(), path.size() + 1);
        gUsed[i] = 1;
        return i;
    }
    return -1;
}

void UnregisterTemporary(int slot)
{
    if (slot >= 0 && slot < kSlots) gUsed[slot] = 0;
}

void SetProgressLineShown(bool shown) { gProgressShown = shown ? 1 : 0; }

}  // namespace qarcli
