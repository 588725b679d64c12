/*
 * Wraps the process heap, HeapAlloc on Windows and the C library elsewhere, and keeps counts of
 * its use. An allocating call first consults the failure countdown, then allocates, and counts
 * only a success. Relaxed atomics are enough because no other memory is ordered by these counters.
 */
#include "api/heap.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#if defined(_WIN32)
#include <windows.h>
#endif

namespace {
// Opens and closes run on several threads at once, so the counts are atomic;
// they are touched at opens and closes only, never by a frame.
std::atomic<long> allocations{0}, releases{0}, live{0};
std::atomic<long> failCountdown{0};
std::atomic<long long> allocatedBytes{0};

// fetch_sub returns the old value, so after FailAllocationAfter(3) the calls see 3, 2, 1 and the
// third fails. Racing threads may take the countdown below zero, which the first test treats as
// off.
bool InjectedFailure() {
    if (failCountdown.load(std::memory_order_relaxed) <= 0) return false;
    return failCountdown.fetch_sub(1, std::memory_order_relaxed) == 1;
}

void CountAllocation(std::size_t bytes) {
    allocatedBytes.fetch_add(static_cast<long long>(bytes), std::memory_order_relaxed);
    allocations.fetch_add(1, std::memory_order_relaxed);
    live.fetch_add(1, std::memory_order_relaxed);
}
}  // namespace

void *AllocateZeroed(std::size_t bytes) {
    if (InjectedFailure()) return nullptr;
#if defined(_WIN32)
    void *block = HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, bytes ? bytes : 1);
#else
    // Zero bytes become one, because calloc may return null for an empty request and that would
    // look like a failure.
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
    // AllocatePlain makes its own injection check, so a null block uses up the countdown only
    // once.
    if (!block) return AllocatePlain(bytes);
    if (InjectedFailure()) return nullptr;
#if defined(_WIN32)
    void *moved = HeapReAlloc(GetProcessHeap(), 0, block, bytes ? bytes : 1);
#else
    void *moved = std::realloc(block, bytes ? bytes : 1);
#endif
    // On failure the old block stays valid and still belongs to the caller. On success the block
    // count is unchanged but the full new size is added: growing 100 bytes to 300 brings the total
    // to 400.
    if (moved) allocatedBytes.fetch_add(static_cast<long long>(bytes), std::memory_order_relaxed);
    return moved;
}

void ReleaseMemory(void *block) {
    if (!block) return;
    releases.fetch_add(1, std::memory_order_relaxed);
    live.fetch_sub(1, std::memory_order_relaxed);
#if defined(_WIN32)
    HeapFree(GetProcessHeap(), 0, block);
#else
    std::free(block);
#endif
}

HeapCounters ReadHeapCounters() {
    return {allocations.load(std::memory_order_relaxed), releases.load(std::memory_order_relaxed),
            live.load(std::memory_order_relaxed)};
}

long long ReadAllocatedBytes() { return allocatedBytes.load(std::memory_order_relaxed); }

void FailAllocationAfter(long n) { failCountdown.store(n, std::memory_order_relaxed); }
