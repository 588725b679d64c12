// The scratch arena: rounding of pushes and pops, the resting point of top,
// private and shared blocks.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include "api/heap.h"
#include "api/scratch_arena.h"
#include "qar/qar.h"

namespace {

// The shared scenarios below depend on the decoder size being the larger: a 92000-byte request
// fits into an existing 138500-byte buffer, while the opposite order forces the buffer to grow.
constexpr uint32_t kEncoderBytes = 92000;
constexpr uint32_t kDecoderBytes = 138500;

TEST(ScratchArena, PushesAndPopsMoveTopByRoundedSteps) {
    ScratchArena *arena = nullptr;
    ASSERT_EQ(CreateScratchArena(&arena, 1024, nullptr), 0);
    // Depth is measured from the resting top and not from base, because the gap between the two
    // depends on how the block is aligned.
    uint8_t *const rest = arena->top;
    struct Step { uint32_t bytes; ptrdiff_t moves; };
    // A step is the request rounded down to a multiple of 8, plus 8: 20 gives 16 + 8 = 24, 16 also
    // gives 24, and an empty push still moves top by 8.
    const Step steps[] = {{20, 24}, {16, 24}, {0, 8}};
    ptrdiff_t depth = 0;
    for (const Step &step : steps) {
        EXPECT_EQ(PushScratch(arena, step.bytes), 0);
        depth += step.moves;
        EXPECT_EQ(arena->top - rest, depth) << step.bytes;
        EXPECT_EQ(reinterpret_cast<uintptr_t>(arena->top) % 8, 0u);
    }
    // The deepest point is the sum of the three steps, 24 + 24 + 8 = 56.
    EXPECT_EQ(arena->highWater, rest + 56);
    // Unwinds last in, first out. A pop receives the unrounded byte count and must arrive at the
    // same step as its push, so a caller has to pass the same count to both or top will not come
    // back to rest.
    for (int i = 2; i >= 0; --i) {
        EXPECT_EQ(PopScratch(arena, steps[i].bytes), 0);
        depth -= steps[i].moves;
        EXPECT_EQ(arena->top - rest, depth);
    }
    EXPECT_EQ(arena->top, rest);
    EXPECT_EQ(arena->highWater, rest + 56) << "the high-water mark stays where it was";
    EXPECT_EQ(ReleaseScratchArena(&arena), 0);
}

TEST(ScratchArena, EveryReservationIsLargerThanItsRequest) {
    struct Case { uint32_t bytes, step; };
    // The edges are the multiples of 8: 7 fits a step of 8, but 8 itself already takes 16, and
    // 1400 = 175 * 8 takes 1408.
    const Case cases[] = {{0, 8}, {1, 8}, {7, 8}, {8, 16}, {15, 16}, {16, 24}, {20, 24}, {23, 24}, {24, 32},
                          {1400, 1408}, {3252, 3256}};
    for (const Case &c : cases) {
        EXPECT_EQ(ScratchStep(c.bytes), c.step) << c.bytes;
        EXPECT_GT(ScratchStep(c.bytes), c.bytes);
    }
}

TEST(ScratchArena, FirstTemporaryRestsOnTheNextMultipleOfEight) {
    // The block is 8-aligned so that baseOffset alone decides the remainder of the address.
    // Nothing is written through these pointers.
    alignas(8) static uint8_t block[64];
    struct Case { int baseOffset; ptrdiff_t firstOffset; };
    // The resting top lies strictly above base: offset 4 needs 4 more bytes and 7 needs 1, but a
    // base already on a multiple of 8 still skips a full 8.
    const Case cases[] = {{0, 8}, {4, 4}, {1, 7}, {7, 1}, {8, 8}};
    for (const Case &c : cases) {
        uint8_t *base = block + c.baseOffset;
        uint8_t *top = ScratchRestingTop(base);
        EXPECT_EQ(top - base, c.firstOffset) << c.baseOffset;
        EXPECT_EQ(reinterpret_cast<uintptr_t>(top) % 8, 0u);
    }
    ScratchArena *arena = nullptr;
    ASSERT_EQ(CreateScratchArena(&arena, kEncoderBytes, nullptr), 0);
    EXPECT_EQ(arena->top, ScratchRestingTop(arena->base));
    // In a fresh arena the mark starts at base, below the resting top.
    EXPECT_EQ(arena->highWater, arena->base);
    // The end counts from base, so the bytes skipped for alignment come out of the request: with
    // an aligned base, 92000 bytes leave 91992 for pushes.
    EXPECT_EQ(arena->end, arena->base + kEncoderBytes);
    if (reinterpret_cast<uintptr_t>(arena->base) % 8 == 0) {
        EXPECT_EQ(arena->top - arena->base, 8);
    }
    ReleaseScratchArena(&arena);
}

TEST(ScratchArena, PrivateArenaOwnsItsBlock) {
    EXPECT_EQ(IsScratchPrivate(), 1);
    const HeapCounters before = ReadHeapCounters();
    ScratchArena *arena = nullptr;
    ScratchArena *second = nullptr;
    ASSERT_EQ(CreateScratchArena(&arena, kDecoderBytes, &second), 0);
    EXPECT_EQ(arena, second) << "both slots receive the same arena";
    EXPECT_EQ(ReadHeapCounters().allocations - before.allocations, 2) << "the record and the block";
    EXPECT_EQ(RebindScratchArena(&arena), 1) << "nothing to rebind to in private mode";
    EXPECT_EQ(ReleaseScratchArena(&arena), 0);
    EXPECT_EQ(arena, nullptr);
    EXPECT_EQ(ReadHeapCounters().live, before.live);
    EXPECT_EQ(ReleaseScratchArena(&arena), 1) << "an empty slot";
}

TEST(ScratchArena, FailedAllocationsLeaveNothingBehind) {
    const long liveBefore = ReadHeapCounters().live;
    // Creation makes two allocations in private mode, so failing the first and then the second
    // covers both ways it can run out of memory.
    for (long failing = 1; failing <= 2; ++failing) {
        ScratchArena *arena = nullptr;
        FailAllocationAfter(failing);
        EXPECT_EQ(CreateScratchArena(&arena, kEncoderBytes, nullptr), 1) << failing;
        FailAllocationAfter(0);
        // A failed creation may still leave an arena in the slot. The caller then has to release
        // it before the live count is back at its starting value.
        if (arena) {
            EXPECT_EQ(ReleaseScratchArena(&arena), 0);
        }
        EXPECT_EQ(ReadHeapCounters().live, liveBefore) << failing;
    }
}

// Shared mode cannot be switched off again, so each scenario runs in a child
// process of its own. A failed check names its line on stderr and exits 1.
#define SHARED_CHECK(condition)                                                          \
    do {                                                                                 \
        if (!(condition)) {                                                              \
            std::fprintf(stderr, "line %d: %s\n", __LINE__, #condition);                 \
            std::fflush(stderr);                                                         \
            _exit(1);                                                                    \
        }                                                                                \
    } while (0)

// Runs in a child process. The decoder creates the shared buffer, the smaller encoder joins it,
// and the buffer lives until its last user is released.
void LargeThenSmallReuseTheBuffer() {
    SHARED_CHECK(IsScratchPrivate() == 1);
    SHARED_CHECK(EnableSharedScratch() == 0);
    SHARED_CHECK(IsScratchPrivate() == 0);
    // This is a reference, so the checks below read the current state after each call without
    // fetching it again.
    const SharedScratchState &shared = ReadSharedScratchState();
    const HeapCounters start = ReadHeapCounters();

    ScratchArena *decoder = nullptr, *encoder = nullptr;
    SHARED_CHECK(CreateScratchArena(&decoder, kDecoderBytes, nullptr) == 0);
    SHARED_CHECK(ReadHeapCounters().allocations - start.allocations == 2);
    uint8_t *const buffer = shared.sharedBuffer;
    SHARED_CHECK(buffer != nullptr && decoder->base == buffer);
    SHARED_CHECK(shared.sharedSize == kDecoderBytes);

    SHARED_CHECK(CreateScratchArena(&encoder, kEncoderBytes, nullptr) == 0);
    SHARED_CHECK(ReadHeapCounters().allocations - start.allocations == 3);  // only the record
    SHARED_CHECK(shared.sharedBuffer == buffer);
    SHARED_CHECK(shared.sharedSize == kDecoderBytes);
    SHARED_CHECK(shared.sharedUsers == 2);
    SHARED_CHECK(encoder->base == buffer);
    // Both arenas now rest at the same address, so their temporaries overlap: scratch data of one
    // does not survive pushes and writes through the other.
    SHARED_CHECK(encoder->top == ScratchRestingTop(buffer));
    // Rebinding a shared arena succeeds with 0 even when the buffer has not moved.
    SHARED_CHECK(RebindScratchArena(&encoder) == 0 && encoder->base == buffer);

    const long releases = ReadHeapCounters().releases;
    SHARED_CHECK(ReleaseScratchArena(&encoder) == 0);
    SHARED_CHECK(ReadHeapCounters().releases - releases == 1);  // the record; the buffer stays
    SHARED_CHECK(shared.sharedBuffer == buffer && shared.sharedUsers == 1);
    SHARED_CHECK(ReleaseScratchArena(&decoder) == 0);
    SHARED_CHECK(ReadHeapCounters().releases - releases == 3);  // the buffer goes once
    SHARED_CHECK(shared.sharedBuffer == nullptr && shared.sharedSize == 0 && shared.sharedUsers == 0);
    SHARED_CHECK(ReadHeapCounters().live == start.live);

    // With no users left, the size starts afresh: the new buffer has the encoder's 92000 bytes,
    // not the earlier 138500.
    const long allocations = ReadHeapCounters().allocations;
    SHARED_CHECK(CreateScratchArena(&encoder, kEncoderBytes, nullptr) == 0);
    SHARED_CHECK(ReadHeapCounters().allocations - allocations == 2);  // a new buffer
    SHARED_CHECK(shared.sharedSize == kEncoderBytes && shared.sharedBuffer == encoder->base);
    SHARED_CHECK(ReleaseScratchArena(&encoder) == 0);
    SHARED_CHECK(ReadHeapCounters().live == start.live);
    // The explicit exit reports success to the parent. Returning from the function instead would
    // make the death test fail.
    _exit(0);
}

// The reverse order: the decoder's request outgrows the encoder's buffer, which may move while the
// encoder still holds pointers into the old one.
void SmallThenLargeRebindsTheFirstArena() {
    EnableSharedScratch();
    const SharedScratchState &shared = ReadSharedScratchState();
    const long live = ReadHeapCounters().live;
    ScratchArena *encoder = nullptr, *decoder = nullptr;
    SHARED_CHECK(CreateScratchArena(&encoder, kEncoderBytes, nullptr) == 0);
    // Make the growth unlikely to happen in place, so the buffer really moves.
    void *neighbour = AllocatePlain(64);
    SHARED_CHECK(CreateScratchArena(&decoder, kDecoderBytes, nullptr) == 0);
    SHARED_CHECK(shared.sharedSize == kDecoderBytes && shared.sharedUsers == 2);
    SHARED_CHECK(decoder->base == shared.sharedBuffer);
    SHARED_CHECK(decoder->end == shared.sharedBuffer + kDecoderBytes);

    // This has to come before the encoder's next push, since its base, top and end were set for
    // the buffer as it was before the growth.
    SHARED_CHECK(RebindScratchArena(&encoder) == 0);
    SHARED_CHECK(encoder->base == shared.sharedBuffer);
    SHARED_CHECK(encoder->top == ScratchRestingTop(shared.sharedBuffer));
    // After rebinding, the end follows the shared size, so the encoder gets 138500 bytes although
    // it asked for 92000.
    SHARED_CHECK(encoder->end == shared.sharedBuffer + kDecoderBytes);
    PushScratch(encoder, 100);
    // The push moves top by 104, and the mark must lie inside the new buffer, not in the block it
    // replaced.
    SHARED_CHECK(encoder->highWater > encoder->base && encoder->highWater < encoder->end);
    PopScratch(encoder, 100);

    SHARED_CHECK(ReleaseScratchArena(&decoder) == 0);
    SHARED_CHECK(ReleaseScratchArena(&encoder) == 0);
    ReleaseMemory(neighbour);
    SHARED_CHECK(shared.sharedBuffer == nullptr);
    SHARED_CHECK(ReadHeapCounters().live == live);
    _exit(0);
}

// Whether an arena is shared is settled when it is created: the later switch neither moves its
// block nor counts it as a user.
void ArenaCreatedBeforeTheSwitchStaysPrivate() {
    const long live = ReadHeapCounters().live;
    ScratchArena *early = nullptr, *late = nullptr;
    SHARED_CHECK(CreateScratchArena(&early, kEncoderBytes, nullptr) == 0);
    EnableSharedScratch();
    SHARED_CHECK(CreateScratchArena(&late, kEncoderBytes, nullptr) == 0);
    const SharedScratchState &shared = ReadSharedScratchState();
    uint8_t *const ownBlock = early->base;
    SHARED_CHECK(ownBlock != shared.sharedBuffer);
    // Rebinding returns 1 and changes nothing here, although the process is in shared mode by now.
    SHARED_CHECK(RebindScratchArena(&early) == 1 && early->base == ownBlock);
    SHARED_CHECK(ReleaseScratchArena(&early) == 0);
    // The user count is still 1 after the early arena has gone, so its release did not touch the
    // late arena's buffer.
    SHARED_CHECK(shared.sharedUsers == 1 && shared.sharedBuffer == late->base);
    SHARED_CHECK(ReleaseScratchArena(&late) == 0);
    SHARED_CHECK(ReadHeapCounters().live == live);
    _exit(0);
}

// The empty pattern matches any stderr output, so the exit code alone decides. GoogleTest runs
// suites whose names end in DeathTest ahead of the others.
TEST(ScratchSharedModeDeathTest, EncoderAfterDecoderReusesTheBuffer) {
    EXPECT_EXIT(LargeThenSmallReuseTheBuffer(), ::testing::ExitedWithCode(0), "");
}

TEST(ScratchSharedModeDeathTest, GrowingTheBufferIsMendedByRebinding) {
    EXPECT_EXIT(SmallThenLargeRebindsTheFirstArena(), ::testing::ExitedWithCode(0), "");
}

TEST(ScratchSharedModeDeathTest, ArenaOpenedBeforeTheSwitchKeepsItsOwnBlock) {
    EXPECT_EXIT(ArenaCreatedBeforeTheSwitchStaysPrivate(), ::testing::ExitedWithCode(0), "");
}

// Guards the private-mode tests: a switch made in this process could not be undone and would
// change their allocation counts and rebind results.
TEST(ScratchArena, SharedScenariosLeaveThisProcessPrivate) { EXPECT_EQ(IsScratchPrivate(), 1); }

}  // namespace
