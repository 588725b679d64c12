// The library's one door to the process heap. Every allocation of the engine
// goes through these four calls, so tests can count allocations and make a
// chosen one fail.
#ifndef QAR_API_HEAP_H
#define QAR_API_HEAP_H

#include <cstddef>

void *AllocateZeroed(std::size_t bytes);
void *AllocatePlain(std::size_t bytes);
void *Reallocate(void *block, std::size_t bytes);
void ReleaseMemory(void *block);

// Frees *slot if set and clears it: the release idiom of every state record.
template <typename T>
inline void ReleaseField(T **slot) {
    if (*slot) {
        ReleaseMemory(*slot);
        *slot = nullptr;
    }
}

// Test hooks (not exported from the shared library).
struct HeapCounters {
    long allocations;   // successful allocations and reallocations of a null block
    long releases;      // releases of non-null blocks
    long live;          // allocations minus releases
};
HeapCounters ReadHeapCounters();
// Bytes asked for by all successful allocations so far (a reallocation counts
// its new size): the difference across an open is what the instance takes.
long long ReadAllocatedBytes();
// The n-th allocation from now (1-based) fails; 0 disables the injection.
void FailAllocationAfter(long n);

#endif
