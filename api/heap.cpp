/*
 * Wraps the platform heap with process-wide counters and a countdown that makes a chosen
 * allocation fail. Allocating calls consult the countdown first and count only successes, so an
 * injected failure leaves the totals unchanged.
 */
#include "api/heap.h"

#include <cstdlib>
#include <cstring>

#if defined(_WIN32)
#include <windows.h>
#endif

namespace {
HeapCounters counters = {0, 0, 0};
long failCountdown = 0;
long long allocatedBytes = 0;

// Set to 3, the countdown lets two calls pass, fails the third on reaching 0, and then stays off.
bool InjectedFailure() {
    if (failCountdown <= 0) return false;
    return --failCountdown == 0;
}

void CountAllocation(std::size_t bytes) {
    allocatedBytes += static_cast<long long>(bytes);
    ++counters.allocations;
    ++counters.live;
}
}  // namespace

void *AllocateZeroed(std::size_t bytes) {
    if (InjectedFailure()) return nullptr;
#if defined(_WIN32)
    // A request for zero bytes still takes one, so a null result means failure.
    void *block = HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, bytes ? bytes : 1);
#else
    void *block = std::calloc(bytes ? bytes : 1, 1);
#endif
    if (block) CountAllocation(bytes);
    return block;
}

void *AllocatePlain(std::size_t bytes) {
    if (InjectedFailure()) return nullptr;
#if defined(_WIN32)
    void *block = HeapAlloc(GetProcessHeap(), 0, bytes ? bytes : 1);
#else
    void *block = std::malloc(bytes ? bytes : 1);
#endif
    if (block) CountAllocation(bytes);
    return block;
}

void *Reallocate(void *block, std::size_t bytes) {
    if (!block) return AllocatePlain(bytes);
    if (InjectedFailure()) return nullptr;
#if defined(_WIN32)
    void *moved = HeapReAlloc(GetProcessHeap(), 0, block, bytes ? bytes : 1);
#else
    void *moved = std::realloc(block, bytes ? bytes : 1);
#endif
    // One block replaces another, so the live count stays as it is. On failure the old block
    // remains valid and still belongs to the caller.
    if (moved) allocatedBytes += static_cast<long long>(bytes);
    return moved;
}

void ReleaseMemory(void *block) {
    if (!block) return;
    ++counters.releases;
    --counters.live;
#if defined(_WIN32)
    HeapFree(GetProcessHeap(), 0, block);
#else
    std::free(block);
#endif
}

HeapCounters ReadHeapCounters() { return counters; }

long long ReadAllocatedBytes() { return allocatedBytes; }

void FailAllocationAfter(long n) { failCountdown = n; }
