/*
 * Creates, releases and rebinds scratch arenas, which use either a private block or one
 * process-wide buffer. The shared buffer is allocated for its first user, grows to the largest
 * size requested and is freed with its last user. Arenas bound to it all stack from the same
 * resting point, so their frames must not overlap in time.
 */
#include "api/scratch_arena.h"

#include <cstddef>

#include "api/heap.h"

namespace {
SharedScratchState shared = {0, 0, nullptr, 0};
}  // namespace

const SharedScratchState &ReadSharedScratchState() { return shared; }

int CreateScratchArena(ScratchArena **slot, uint32_t size, ScratchArena **secondSlot) {
    ScratchArena *arena = static_cast<ScratchArena *>(AllocateZeroed(sizeof(ScratchArena)));
    *slot = arena;
    // Both slots name the same arena, but release clears only the slot it is given.
    if (secondSlot) *secondSlot = arena;
    if (!arena) return 1;
    uint8_t *block = nullptr;
    if (!shared.sharedScratch) {
        block = static_cast<uint8_t *>(AllocatePlain(size));
        // The arena stays in *slot with a null base, a state ReleaseScratchArena accepts.
        if (!block) return 1;
    } else {
        if (shared.sharedUsers == 0) {
            block = static_cast<uint8_t *>(AllocatePlain(size));
            if (!block) return 1;
            shared.sharedSize = size;
        } else if (shared.sharedSize < size) {
            // If growing fails, the old buffer, its size and the user count stay valid for the
            // other arenas.
            block = static_cast<uint8_t *>(Reallocate(shared.sharedBuffer, size));
            if (!block) return 1;
            shared.sharedSize = size;
        } else {
            block = shared.sharedBuffer;
        }
        shared.sharedBuffer = block;
        ++shared.sharedUsers;
        arena->sharedBlock = 1;
    }
    arena->base = block;
    arena->highWater = block;
    arena->top = ScratchRestingTop(block);
    // A shared arena gets the whole buffer: a request for 5000 bytes when 6000 exist ends at 6000.
    arena->end = block + (shared.sharedScratch ? shared.sharedSize : size);
    return 0;
}

int ReleaseScratchArena(ScratchArena **slot) {
    ScratchArena *arena = *slot;
    if (!arena) return 1;
    // An arena that never got its block (failed creation) is not a user.
    if (arena->base) {
        if (arena->sharedBlock) {
            if (shared.sharedUsers > 0 && --shared.sharedUsers == 0) {
                ReleaseMemory(shared.sharedBuffer);
                shared.sharedBuffer = nullptr;
                shared.sharedSize = 0;
            }
        } else {
            ReleaseMemory(arena->base);
        }
    }
    ReleaseMemory(arena);
    *slot = nullptr;
    return 0;
}

// Growing the shared buffer may move it; every frame call rebinds its arena
// first, so no arena keeps using a released or moved block.
int RebindScratchArena(ScratchArena **slot) {
    ScratchArena *arena = *slot;
    if (!shared.sharedScratch || !arena || !arena->sharedBlock) return 1;
    // The buffer can grow without moving, in which case only the end is out of date.
    if (arena->base == shared.sharedBuffer) {
        arena->end = shared.sharedBuffer + shared.sharedSize;
        return 0;
    }
    arena->base = shared.sharedBuffer;
    arena->highWater = shared.sharedBuffer;
    // Resets the stack, so rebinding must happen while nothing is pushed.
    arena->top = ScratchRestingTop(shared.sharedBuffer);
    arena->end = shared.sharedBuffer + shared.sharedSize;
    return 0;
}

// Affects arenas created from now on; nothing here switches it back.
int EnableSharedScratchMode() {
    shared.sharedScratch = 1;
    return 0;
}
