// Per-instance stack of per-frame temporaries: one block allocated at open,
// handed out strictly last-in first-out, so no frame ever touches the heap.
#ifndef QAR_API_SCRATCH_ARENA_H
#define QAR_API_SCRATCH_ARENA_H

#include <cstdint>

struct ScratchArena {
    uint8_t *base;       // start of the block the arena uses (own block or the shared buffer)
    uint8_t *top;        // first free byte; always a multiple of 8 as an address
    uint8_t *end;        // base + size
    uint8_t *highWater;  // largest value top has reached (diagnostics only)
    // 1 when the arena is bound to the shared buffer. An arena created before
    // shared mode was switched on keeps its own block to the end, so release
    // and rebinding ask the arena, not the process-wide switch.
    uint8_t sharedBlock;
};

// Bytes a push of `bytes` moves top by: rounded down to 8, plus 8.
inline uint32_t ScratchStep(uint32_t bytes) { return (bytes & ~7u) + 8u; }

// Where top rests in an arena whose block starts at `base`: base rounded down
// to a multiple of 8, plus 8, so every temporary starts 8-byte aligned.
inline uint8_t *ScratchRestingTop(uint8_t *base) {
    return reinterpret_cast<uint8_t *>((reinterpret_cast<uintptr_t>(base) & ~uintptr_t(7)) + 8);
}

int CreateScratchArena(ScratchArena **slot, uint32_t size, ScratchArena **secondSlot);
int ReleaseScratchArena(ScratchArena **slot);
int RebindScratchArena(ScratchArena **slot);

inline int PushScratch(ScratchArena *arena, uint32_t bytes) {
    arena->top += ScratchStep(bytes);
    if (arena->top > arena->highWater) arena->highWater = arena->top;
    return 0;
}

inline int PopScratch(ScratchArena *arena, uint32_t bytes) {
    arena->top -= ScratchStep(bytes);
    return 0;
}

// Typed convenience: reserve `count` elements of T and return their start.
template <typename T>
inline T *PushScratchArray(ScratchArena *arena, uint32_t count) {
    T *start = reinterpret_cast<T *>(arena->top);
    PushScratch(arena, static_cast<uint32_t>(count * sizeof(T)));
    return start;
}
template <typename T>
inline void PopScratchArray(ScratchArena *arena, uint32_t count) {
    PopScratch(arena, static_cast<uint32_t>(count * sizeof(T)));
}

// Bytes of the arena in use above its resting point (diagnostics and tests).
inline uint32_t ScratchHighWaterBytes(const ScratchArena *arena) {
    return static_cast<uint32_t>(arena->highWater - arena->base);
}

// Process-wide shared-scratch state (test visibility).
struct SharedScratchState {
    uint8_t sharedScratch;
    uint16_t sharedUsers;
    uint8_t *sharedBuffer;
    uint32_t sharedSize;
};
const SharedScratchState &ReadSharedScratchState();

#endif
