#include "dsp/fft.h"

#include <atomic>
#include <cmath>

#include "api/heap.h"
#include "api/process_lock.h"
#include "dsp/fft_kernels.h"

namespace {

constexpr int32_t kCacheSlots = 32;
constexpr double kPi = 3.14159265358979323846;
// FftScale turns the unnormalised sum into the mean, so a scaled transform
// followed by an unscaled inverse gives the input back.
constexpr double kFftScaleGain = 1.0;
// Split-section coefficients: entry t then holds i x (1 - i e^(-pi i t / h)) / 2,
// the weights of Z_k and conj Z_(h-k) in the split.
constexpr double kSplitG0 = 0.5;
constexpr double kSplitG1 = -0.5;

// Process-wide caches: one table per size, shared by every instance. A slot is
// written only under the process lock (built while empty, emptied when the
// last holder lets go); transforms read it without the lock. The acquire load
// pairs with the release store of the build, so a reader that finds a table
// also sees its contents. A reader is a frame of an instance whose open built
// or found the table, and no table is freed while an instance holds the cache.
std::atomic<float *> twiddleCache[kCacheSlots];
std::atomic<int32_t *> bitReverseCache[kCacheSlots];
int32_t fftTableHolders = 0;  // open instances; under the process lock

void FillKernelSection(float *table, int32_t m) {
    const int32_t h = int32_t(1) << m;
    if (m >= kFftLargeLog2) {
        for (int32_t k = 0; k < h / 2; ++k) {
            const double angle = 2.0 * kPi * k / h;
            table[2 * k] = static_cast<float>(std::cos(angle));
            table[2 * k + 1] = static_cast<float>(-std::sin(angle));
        }
        return;
    }
    // Groups (cos a, -sin a, cos 3a, -sin 3a), a = 2 pi (j + 1) / h, by rotation in double.
    const double step = 2.0 * kPi / h;
    const double r1c = std::cos(step), r1s = -std::sin(step);
    const double r3c = std::cos(3.0 * step), r3s = -std::sin(3.0 * step);
    double c1 = r1c, s1 = r1s, c3 = r3c, s3 = r3s;
    for (int32_t j = 0; j < h / 4; ++j) {
        float *g = table + 4 * j;
        g[0] = static_cast<float>(c1);
        g[1] = static_cast<float>(s1);
        g[2] = static_cast<float>(c3);
        g[3] = static_cast<float>(s3);
        const double n1c = c1 * r1c - s1 * r1s, n1s = c1 * r1s + s1 * r1c;
        const double n3c = c3 * r3c - s3 * r3s, n3s = c3 * r3s + s3 * r3c;
        c1 = n1c;
        s1 = n1s;
        c3 = n3c;
        s3 = n3s;
    }
}

void FillSplitSection(float *split, int32_t h) {
    const double step = kPi / h;
    const double rc = std::cos(step), rs = std::sin(step);
    double c = rc, s = rs;
    for (int32_t t = 1; t <= h / 2; ++t) {
        split[2 * (t - 1)] = static_cast<float>(kSplitG0 * c);
        split[2 * (t - 1) + 1] = static_cast<float>(kSplitG0 + kSplitG1 * s);
        const double nc = c * rc - s * rs, ns = c * rs + s * rc;
        c = nc;
        s = ns;
    }
}

void FillMergeSection(float *merge, int32_t h) {
    for (int32_t t = 0; t < h / 2; ++t) {
        const double angle = kPi * t / h;
        merge[2 * t] = static_cast<float>(std::cos(angle));
        merge[2 * t + 1] = static_cast<float>(-std::sin(angle));
    }
}

void SwapComplex(float *data, int32_t i, int32_t j) {
    const float r = data[2 * i], m = data[2 * i + 1];
    data[2 * i] = data[2 * j];
    data[2 * i + 1] = data[2 * j + 1];
    data[2 * j] = r;
    data[2 * j + 1] = m;
}

bool ScaleRequested(int32_t flags) { return (flags & FftScale) && !(flags & FftNoScale); }

// Both tables a transform of 2^log2Size complex points may need; false when one is missing.
bool FetchTables(int32_t log2Size, const float **twiddles) {
    *twiddles = GetFftTwiddleTable(log2Size);
    if (!*twiddles) return false;
    return log2Size < 3 || GetBitReverseTable(log2Size) != nullptr;
}

using Kernel = void (*)(float *data, int32_t n, int32_t sign, const float *section);

// The kernels the flags ask for: the 256-bit forms only where they are built.
struct Kernels {
    Kernel small, large, split;
};

Kernels KernelsFor(int32_t flags) {
#if defined(QAR_WIDE_KERNELS)
    if (flags & FftWideKernels) return {FftKernelSmallWide, FftKernelLargeWide, SplitRealSpectrumWide};
#endif
    (void)flags;
    return {FftKernelSmall, FftKernelLarge, SplitRealSpectrum};
}

// Natural order in and out on the packed half-size view of the real transforms.
void TransformNatural(float *data, int32_t m, int32_t sign, const float *twiddles, int32_t flags) {
    const int32_t h = int32_t(1) << m;
    if (m < kFftLargeLog2) {
        KernelsFor(flags).small(data, h, sign, twiddles);
        PermuteBitReversed(data, m);
    } else {
        PermuteBitReversed(data, m);
        KernelsFor(flags).large(data, h, sign, twiddles);
    }
}

}  // namespace

namespace {

// The build behind both lookups; the caller holds the process lock.
const float *BuildTwiddleTable(int32_t m) {
    if (float *built = twiddleCache[m].load(std::memory_order_relaxed)) return built;
    const int32_t h = int32_t(1) << m;
    // 1.5 h + 4 complex entries.
    float *table = static_cast<float *>(AllocateZeroed(sizeof(float) * (3 * std::size_t(h) + 8)));
    if (!table) return nullptr;
    FillKernelSection(table, m);
    FillSplitSection(table + h, h);
    FillMergeSection(table + 2 * h, h);
    twiddleCache[m].store(table, std::memory_order_release);
    return table;
}

const int32_t *BuildBitReverseTable(int32_t log2Size) {
    if (int32_t *built = bitReverseCache[log2Size].load(std::memory_order_relaxed)) return built;
    const int32_t n = int32_t(1) << log2Size;
    // The n reversals, then the number of pairs i < reverse(i) and the pairs
    // themselves (at most n / 2), so the permutation runs without a branch an element.
    int32_t *table = static_cast<int32_t *>(AllocateZeroed(sizeof(int32_t) * (2 * std::size_t(n) + 1)));
    if (!table) return nullptr;
    // Reversal of i from the reversal of i >> 1: shift right and bring the low bit to the top.
    for (int32_t i = 1; i < n; ++i) table[i] = (table[i >> 1] >> 1) | ((i & 1) << (log2Size - 1));
    int32_t *pairs = table + n + 1;
    int32_t count = 0;
    for (int32_t i = 0; i < n; ++i) {
        if (i < table[i]) {
            pairs[2 * count] = i;
            pairs[2 * count + 1] = table[i];
            ++count;
        }
    }
    table[n] = count;
    bitReverseCache[log2Size].store(table, std::memory_order_release);
    return table;
}

void ReleaseFftTablesLocked() {
    for (int32_t i = 0; i < kCacheSlots; ++i) {
        ReleaseMemory(twiddleCache[i].exchange(nullptr, std::memory_order_relaxed));
        ReleaseMemory(bitReverseCache[i].exchange(nullptr, std::memory_order_relaxed));
    }
}

}  // namespace

// A size no open built (a transform called outside any instance) is built here,
// under the lock; the frames of an instance always find their sizes built.
const float *GetFftTwiddleTable(int32_t m) {
    if (m < 1 || m >= kCacheSlots) return nullptr;
    if (const float *table = twiddleCache[m].load(std::memory_order_acquire)) return table;
    LockProcessTables();
    const float *table = BuildTwiddleTable(m);
    UnlockProcessTables();
    return table;
}

const int32_t *GetBitReverseTable(int32_t log2Size) {
    if (log2Size < 0 || log2Size >= kCacheSlots) return nullptr;
    if (const int32_t *table = bitReverseCache[log2Size].load(std::memory_order_acquire)) return table;
    LockProcessTables();
    const int32_t *table = BuildBitReverseTable(log2Size);
    UnlockProcessTables();
    return table;
}

bool PermuteBitReversed(float *data, int32_t log2Size) {
    if (log2Size < 2) return true;
    if (log2Size == 2) {
        SwapComplex(data, 1, 2);
        return true;
    }
    const int32_t *reverse = GetBitReverseTable(log2Size);
    if (!reverse) return false;
    const int32_t n = int32_t(1) << log2Size;
    const int32_t *pairs = reverse + n + 1;
    for (int32_t p = 0; p < reverse[n]; ++p) SwapComplex(data, pairs[2 * p], pairs[2 * p + 1]);
    return true;
}

void ScaleVector(float gain, float *data, int32_t count) {
    int32_t i = count;
    while (i >= 8) {
        i -= 8;
        data[i + 7] *= gain;
        data[i + 6] *= gain;
        data[i + 5] *= gain;
        data[i + 4] *= gain;
        data[i + 3] *= gain;
        data[i + 2] *= gain;
        data[i + 1] *= gain;
        data[i] *= gain;
    }
    while (i > 0) {
        --i;
        data[i] *= gain;
    }
}

int HoldFftTables(int32_t largestLog2) {
    LockProcessTables();
    ++fftTableHolders;
    int failed = 0;
    // Twiddles of every complex size up to the largest (a real transform of 2^L
    // samples uses those of 2^(L-1) points), and the reversals the permutation
    // reads from eight points on.
    for (int32_t m = 1; m <= largestLog2 && m < kCacheSlots && !failed; ++m) {
        if (!BuildTwiddleTable(m)) failed = 1;
        else if (m >= 3 && !BuildBitReverseTable(m)) failed = 1;
    }
    UnlockProcessTables();
    return failed;
}

void LetGoOfFftTables() {
    LockProcessTables();
    if (fftTableHolders > 0) --fftTableHolders;
    if (fftTableHolders == 0) ReleaseFftTablesLocked();
    UnlockProcessTables();
}

void ReleaseFftTables() {
    LockProcessTables();
    ReleaseFftTablesLocked();
    UnlockProcessTables();
}

void RunComplexFft(float *data, int32_t log2Size, int32_t flags) {
    if (log2Size <= 0) return;  // one point: the identity
    const float *twiddles = nullptr;
    if (!FetchTables(log2Size, &twiddles)) return;
    if (!(flags & (FftNaturalOrder | FftInputBitReversed | FftOutputBitReversed))) flags |= FftNaturalOrder;
    const int32_t sign = (flags & FftForward) ? 1 : -1;
    const int32_t n = int32_t(1) << log2Size;
    if (log2Size < kFftLargeLog2) {
        if (flags & FftInputBitReversed) PermuteBitReversed(data, log2Size);
        KernelsFor(flags).small(data, n, sign, twiddles);
        if (!(flags & FftOutputBitReversed)) PermuteBitReversed(data, log2Size);
    } else {
        if (!(flags & FftInputBitReversed)) PermuteBitReversed(data, log2Size);
        KernelsFor(flags).large(data, n, sign, twiddles);
        if (flags & FftOutputBitReversed) PermuteBitReversed(data, log2Size);
    }
    if (ScaleRequested(flags)) ScaleVector(static_cast<float>(kFftScaleGain / n), data, 2 * n);
}

void RunRealFft(float *data, int32_t log2Size, int32_t flags) {
    if (log2Size < 0) return;
    const int32_t m = log2Size - 1;
    const float *twiddles = nullptr;
    if (m > 0 && !FetchTables(m, &twiddles)) return;
    if ((flags & FftTablesOnly) || log2Size == 0) return;
    const int32_t sign = (flags & FftForward) ? 1 : -1;
    const int32_t n = int32_t(1) << log2Size;
    const int32_t h = n / 2;
    if (m > 0) TransformNatural(data, m, sign, twiddles, flags);
    const float t = data[0] - data[1];
    data[0] = data[0] + data[1];
    data[1] = 0.0f;
    if (m > 0) KernelsFor(flags).split(data, h, sign, SplitSectionOf(twiddles, m));
    data[n] = t;
    data[n + 1] = 0.0f;
    if (ScaleRequested(flags)) ScaleVector(static_cast<float>(kFftScaleGain / n), data, n + 2);
}

void RunInverseRealFft(float *data, int32_t log2Size, int32_t flags) {
    if (log2Size <= 0) return;
    const int32_t m = log2Size - 1;
    const float *twiddles = nullptr;
    if (m > 0 && !FetchTables(m, &twiddles)) return;
    const int32_t n = int32_t(1) << log2Size;
    const float a = data[0] + data[n];
    const float b = data[0] - data[n];
    if (m > 0) {
        MergeRealSpectrum(data, m, flags, MergeSectionOf(twiddles, m));
        data[0] = a;
        data[1] = b;
        TransformNatural(data, m, (flags & FftForward) ? 1 : -1, twiddles, flags);
    } else {
        data[0] = a;
        data[1] = b;
    }
    if (ScaleRequested(flags)) ScaleVector(static_cast<float>(kFftScaleGain / n), data, n);
}
