#include "api/process_lock.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <mutex>
#endif

namespace {
#if defined(_WIN32)
// A slim reader/writer lock needs no initialisation call and no runtime DLL of
// the compiler, whichever thread model the toolchain was built with.
SRWLOCK tablesLock = SRWLOCK_INIT;
#else
std::mutex tablesLock;  // constant-initialised: usable before any constructor runs
#endif
}  // namespace

void LockProcessTables() {
#if defined(_WIN32)
    AcquireSRWLockExclusive(&tablesLock);
#else
    tablesLock.lock();
#endif
}

void UnlockProcessTables() {
#if defined(_WIN32)
    ReleaseSRWLockExclusive(&tablesLock);
#else
    tablesLock.unlock();
#endif
}
