#include "encoder/processor_check.h"

#include <atomic>

#include "api/heap.h"
#include "encoder/codebook_pair_search.h"
#include "tables/codebook_sets.h"

#if defined(_WIN32)
#include <windows.h>
#endif
#if defined(__i386__) || defined(__x86_64__)
#include <cpuid.h>
#define QAR_HAS_GNU_CPUID 1
#elif defined(_M_IX86) || defined(_M_X64)
#include <intrin.h>
#define QAR_HAS_MSVC_CPUID 1
#endif

namespace {

// Written at every encoder open, on whichever thread opens; instances read
// their own copy (integerPath), so the frames never look at it. Atomic because
// hosts open encoders on several threads at once. The overrides are test hooks.
std::atomic<int32_t> mmxEnabled{0};
std::atomic<int32_t> integerPathOverride{-1};
std::atomic<int32_t> wideKernelsOverride{-1};

// Energies of the 16-bit rows: v * trunc(v * squareScale) >> 13 is v^2 s / 8192,
// the scale of the 16-bit correlations (targets carry 1/8192) times the share s
// with which a row's energy enters the score. squareScale is the float search's
// share (WorkingCodebooks::energyScale), so both paths rank rows alike.
constexpr int kEnergyShift = 13;

int32_t PadToEight(int32_t stride) { return (stride + 7) & ~7; }

int16_t SaturateToInt16(float v) {
    if (v >= 32767.0f) return 32767;
    if (v <= -32768.0f) return -32768;
    return static_cast<int16_t>(v);
}

#if defined(__i386__) && !defined(_WIN32)
// A processor without CPUID predates the 586 class. The 486 can set the
// alignment-check flag (EFLAGS bit 18), the 386 cannot: toggle it and look.
bool CanToggleAlignmentCheck() {
    unsigned int before = 0, after = 0;
    __asm__ volatile(
        "pushfl\n\t"
        "popl %0\n\t"
        "movl %0, %1\n\t"
        "xorl $0x40000, %1\n\t"
        "pushl %1\n\t"
        "popfl\n\t"
        "pushfl\n\t"
        "popl %1\n\t"
        "pushl %0\n\t"
        "popfl"
        : "=&r"(before), "=&r"(after)
        :
        : "cc");
    return ((before ^ after) & 0x40000u) != 0;
}

// The processor class as the Windows query reports it, from the family that
// CPUID leaf 1 gives (bits 8-11 of EAX): 5 and later are the 586 class.
int32_t ProcessorClassFromCpuid() {
    unsigned int a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return CanToggleAlignmentCheck() ? 486 : 386;
    const unsigned int family = (a >> 8) & 0xFu;
    if (family >= 5) return 586;
    if (family == 4) return 486;
    if (family == 3) return 386;
    return 0;
}
#endif

// One padded table: `rows` rows of `padded` elements plus 16 spare, starting at
// the first 8-byte boundary strictly above the allocation, so that at least 8
// spare elements follow the last row.
int16_t *AllocatePaddedTable(int32_t rows, int32_t padded, void **allocation) {
    const std::size_t elements = static_cast<std::size_t>(rows) * padded + 16;
    void *block = AllocateZeroed(elements * sizeof(int16_t));
    *allocation = block;
    if (!block) return nullptr;
    const uintptr_t start = reinterpret_cast<uintptr_t>(block);
    const uintptr_t aligned = (start + 8) & ~static_cast<uintptr_t>(7);
    return reinterpret_cast<int16_t *>(aligned);
}

}  // namespace

int32_t QueryProcessorType() {
#if defined(_WIN32)
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    switch (info.dwProcessorType) {
        case 386: return 386;
        case 486: return 486;
        case 586: return 586;
        default: return 0;
    }
#elif defined(__linux__) && defined(__x86_64__)
    // A 64-bit process is told of a 64-bit processor (the Windows query reports
    // the x64 type, not one of the 32-bit classes), so it takes the float path:
    // the 16-bit path pays only on 32-bit processors.
    return 0;
#elif defined(__i386__)
    return ProcessorClassFromCpuid();
#else
    return 0;
#endif
}

int32_t HasMmx() {
#if defined(QAR_HAS_GNU_CPUID)
    unsigned int a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return 0;
    return static_cast<int32_t>((d >> 23) & 1u);
#elif defined(QAR_HAS_MSVC_CPUID)
    int regs[4] = {0, 0, 0, 0};
    __cpuid(regs, 1);
    return (regs[3] >> 23) & 1;
#else
    return 0;
#endif
}

int32_t HasWideVectors() {
#if defined(QAR_HAS_GNU_CPUID)
    unsigned int a = 0, b = 0, c = 0, d = 0;
    if (__get_cpuid_max(0, nullptr) < 7) return 0;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return 0;
    const bool osSaves = (c >> 27) & 1u, avx = (c >> 28) & 1u;
    if (!osSaves || !avx) return 0;
    // XCR0 bits 1 and 2: the operating system saves the SSE and the upper AVX state.
    unsigned int xcr0 = 0, xcr0High = 0;
    __asm__ volatile("xgetbv" : "=a"(xcr0), "=d"(xcr0High) : "c"(0));
    if ((xcr0 & 6u) != 6u) return 0;
    __cpuid_count(7, 0, a, b, c, d);
    return static_cast<int32_t>((b >> 5) & 1u);
#elif defined(QAR_HAS_MSVC_CPUID)
    int regs[4] = {0, 0, 0, 0};
    __cpuid(regs, 0);
    if (regs[0] < 7) return 0;
    __cpuid(regs, 1);
    if (!((regs[2] >> 27) & 1) || !((regs[2] >> 28) & 1)) return 0;
    if ((_xgetbv(0) & 6u) != 6u) return 0;
    __cpuidex(regs, 7, 0);
    return (regs[1] >> 5) & 1;
#else
    return 0;
#endif
}

int32_t WideKernelsBuilt() {
#if defined(QAR_WIDE_KERNELS)
    return 1;
#else
    return 0;
#endif
}

int32_t DecideWideKernels() {
    if (!WideKernelsBuilt() || !HasWideVectors()) return 0;
    const int32_t forced = wideKernelsOverride.load(std::memory_order_relaxed);
    return forced >= 0 ? forced : 1;
}

void OverrideWideKernels(int32_t choice) { wideKernelsOverride.store(choice < 0 ? -1 : (choice ? 1 : 0)); }

int32_t DecideIntegerPath() {
    // Decided into a local and stored once: an open on another thread never
    // sees the flag pass through 0 on its way to 1.
    int32_t decided = 0;
    const int32_t forced = integerPathOverride.load(std::memory_order_relaxed);
    if (forced >= 0) {
        decided = forced ? 1 : 0;
    } else if (QueryProcessorType() == 586 && HasMmx() == 1) {
        decided = 1;
    }
    mmxEnabled.store(decided, std::memory_order_relaxed);
    return decided;
}

void OverrideIntegerPath(int32_t choice) { integerPathOverride.store(choice < 0 ? -1 : (choice ? 1 : 0)); }

int BuildPaddedCodebooks(EncoderState *state) {
    PaddedCodebooks *padded = &state->padded;
    const VariantConfig &config = state->config;
    const WorkingCodebooks &books = state->codebooks;
    const float *sources[6] = {books.longCodebookA,  books.longCodebookB,  books.shortCodebookA,
                               books.shortCodebookB, books.mediumCodebookA, books.mediumCodebookB};
    const int32_t strides[3] = {config.longRowStride, config.shortRowStride, config.mediumRowStride};
    const int32_t counts[3] = {config.parameters->tableSizes.count[0], config.parameters->tableSizes.count[1],
                               config.parameters->tableSizes.count[2]};
    int32_t paddedStrides[3];
    int32_t rowCounts[3];
    for (int kind = 0; kind < 3; ++kind) {
        if (strides[kind] <= 0) return 1;
        paddedStrides[kind] = PadToEight(strides[kind]);
        rowCounts[kind] = (counts[kind] + strides[kind] - 1) / strides[kind];
        // The searches scan 64 rows whatever the table holds; missing rows read as 0.
        if (rowCounts[kind] < 64) rowCounts[kind] = 64;
    }
    // Allocation order: the six codebooks, then the six energy tables.
    for (int t = 0; t < 12; ++t) {
        const int kind = (t % 6) / 2;
        int16_t *table = AllocatePaddedTable(rowCounts[kind], paddedStrides[kind], &padded->allocation[t]);
        if (!table) return 1;
        if (t < 6) {
            padded->codebook[t] = table;
        } else {
            padded->energy[t - 6] = table;
        }
    }
    const float squareScale = books.energyScale;
    for (int t = 0; t < 6; ++t) {
        const int kind = t / 2;
        const int32_t s = strides[kind];
        const int32_t tPad = paddedStrides[kind];
        if (!sources[t]) return 1;
        for (int32_t r = 0; r * s < counts[kind]; ++r) {
            int32_t take = counts[kind] - r * s;
            if (take > s) take = s;
            for (int32_t k = 0; k < take; ++k) {
                const int16_t v = SaturateToInt16(sources[t][r * s + k]);
                const int16_t w = static_cast<int16_t>(static_cast<int32_t>(v * squareScale));
                padded->codebook[t][r * tPad + k] = v;
                // Only values near full scale reach 2^15: they saturate rather than wrap negative.
                const int32_t energy = (static_cast<int32_t>(v) * static_cast<int32_t>(w)) >> kEnergyShift;
                padded->energy[t][r * tPad + k] = static_cast<int16_t>(energy > 32767 ? 32767 : energy);
            }
        }
    }
    padded->longRowStride = paddedStrides[0];
    padded->shortRowStride = paddedStrides[1];
    padded->mediumRowStride = paddedStrides[2];
    return 0;
}

void ReleasePaddedCodebooks(PaddedCodebooks *padded) {
    if (!padded) return;
    for (int t = 0; t < 12; ++t) ReleaseField(&padded->allocation[t]);
    for (int t = 0; t < 6; ++t) {
        padded->codebook[t] = nullptr;
        padded->energy[t] = nullptr;
    }
    padded->longRowStride = padded->shortRowStride = padded->mediumRowStride = 0;
}

int BuildColumnCodebooks(EncoderState *state) {
    ColumnCodebooks *columns = &state->columns;
    const VariantConfig &config = state->config;
    const WorkingCodebooks &books = state->codebooks;
    const float *sources[6] = {books.longCodebookA,  books.longCodebookB,  books.shortCodebookA,
                               books.shortCodebookB, books.mediumCodebookA, books.mediumCodebookB};
    const float *energies[6] = {books.longEnergyA,  books.longEnergyB,  books.shortEnergyA,
                                books.shortEnergyB, books.mediumEnergyA, books.mediumEnergyB};
    const int32_t strides[3] = {config.longRowStride, config.shortRowStride, config.mediumRowStride};
    for (int t = 0; t < 6; ++t) {
        const int kind = t / 2;
        const int32_t stride = strides[kind];
        const int32_t count = config.parameters->tableSizes.count[kind];
        if (stride <= 0 || !sources[t] || !energies[t]) return 1;
        const std::size_t floats = static_cast<std::size_t>(stride) * kCodebookRows;
        columns->codebook[t] = static_cast<float *>(AllocatePlain(floats * sizeof(float)));
        if (!columns->codebook[t]) return 1;
        columns->energy[t] = static_cast<float *>(AllocatePlain(floats * sizeof(float)));
        if (!columns->energy[t]) return 1;
        ArrangeCodebookColumns(sources[t], count, stride, columns->codebook[t]);
        ArrangeCodebookColumns(energies[t], count, stride, columns->energy[t]);
    }
    return 0;
}

void ReleaseColumnCodebooks(ColumnCodebooks *columns) {
    if (!columns) return;
    for (int t = 0; t < 6; ++t) {
        ReleaseField(&columns->codebook[t]);
        ReleaseField(&columns->energy[t]);
    }
}
