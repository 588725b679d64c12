// Window shapes, the forward and inverse MDCT against their defining sums, and
// reconstruction across every pair of window shapes that can meet.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "api/heap.h"
#include "api/scratch_arena.h"
#include "dsp/fft.h"
#include "dsp/lapped_transform.h"
#include "encoder/processor_check.h"

namespace {

constexpr double kPi = 3.14159265358979323846;

struct Geometry {
    int32_t longLength, mediumLength, shortLength;
};
// The block geometries of the variants: (L, M, S).
const Geometry kGeometries[] = {{512, 256, 64}, {1024, 512, 128}, {2048, 512, 128}};

// Gives the smallest l with 2^l >= n, which is the exact logarithm for the powers of two used
// here: 512 gives 9, 64 gives 6.
int32_t Log2Of(int32_t n) {
    int32_t l = 0;
    while ((1 << l) < n) ++l;
    return l;
}

// Unsigned arithmetic wraps modulo 2^32, so a seed gives the same signal on each run and platform.
// Dropping the low 8 bits, the least random ones of such a generator, leaves 24 bits, which scale
// exactly to floats from -1 up to but not including 1.
std::vector<float> NoiseSignal(int32_t count, uint32_t seed) {
    std::vector<float> v(count);
    uint32_t s = seed * 2654435761u + 7u;
    for (auto &x : v) {
        s = s * 1664525u + 1013904223u;
        x = static_cast<float>((s >> 8) * (1.0 / 16777216.0) * 2.0 - 1.0);
    }
    return v;
}

// Everything one instance builds at open for the transforms.
struct TransformFixture {
    BlockWindows windows;
    TransformSet set{};
    // Holds 2L entries for the long length; the inverse transforms of the shorter blocks read the
    // same table with a larger step.
    std::vector<float> cosineTable;
    ScratchArena *arena = nullptr;

    // Checks here use EXPECT because the ASSERT macros return from the function, which a
    // constructor does not allow. A failed build is therefore reported but does not stop the test
    // that owns the fixture.
    explicit TransformFixture(const Geometry &g) : cosineTable(2 * g.longLength) {
        BuildBlockWindows(&windows, g.longLength, g.mediumLength, g.shortLength);
        EXPECT_EQ(BuildTransformTables(&set, g.longLength, Log2Of(g.longLength), g.mediumLength, Log2Of(g.mediumLength),
                                       g.shortLength, Log2Of(g.shortLength)),
                  0);
        BuildFrequencyCosineTable(cosineTable.data(), g.longLength);
        EXPECT_EQ(CreateScratchArena(&arena, 65536, nullptr), 0);
    }
    ~TransformFixture() {
        ReleaseTransformTables(&set);
        ReleaseScratchArena(&arena);
    }
    // The argument must be one of the three lengths in the set, since any other value reads as the
    // short kind, 2.
    int32_t KindOfLength(int32_t a) const { return a == set.length[0] ? 0 : a == set.length[1] ? 1 : 2; }
    // The step L / a fits the long table to the block: for L = 1024 and a = 128 it is 8, and entry
    // 8j of the long table equals entry j of a table built for length 128.
    void Inverse(const float *coefficients, float *out, int32_t a) {
        InverseMdct(arena, coefficients, out, a, Log2Of(a), set.length[0] / a, cosineTable.data());
    }
};

TEST(MdctWindows, ShapeTableGivesTheNineGeometries) {
    BlockWindows w;
    BuildBlockWindows(&w, 1024, 512, 128);
    // T is S / 2, the length of the short slope, and not a block length of its own.
    const int32_t L = 1024, M = 512, S = 128, T = 64;
    struct Row {
        int32_t a, b, c;
        const float *rising, *falling;
    };
    // The row index is the frame type; a, b and c are the block length, the rising length and the
    // falling length. Type 1, for example, rises over 1024 samples and falls over 64, which leads
    // from long blocks into short ones.
    const Row rows[] = {{L, L, L, w.longWindow, w.longWindow},    {L, L, T, w.longWindow, w.shortWindow},
                        {S, T, T, w.shortWindow, w.shortWindow},  {L, T, L, w.shortWindow, w.longWindow},
                        {M, T, M, w.shortWindow, w.mediumWindow}, {L, M, L, w.mediumWindow, w.longWindow},
                        {L, L, M, w.longWindow, w.mediumWindow},  {M, M, T, w.mediumWindow, w.shortWindow},
                        {M, M, M, w.mediumWindow, w.mediumWindow}};
    for (int32_t type = 0; type < 11; ++type) {
        const Row &row = rows[type <= 8 ? type : 0];  // above 8 reads as a long block
        const WindowShape s = ShapeOfFrameType(type, &w);
        EXPECT_EQ(s.blockLength, row.a) << type;
        EXPECT_EQ(s.risingLength, row.b) << type;
        EXPECT_EQ(s.fallingLength, row.c) << type;
        // Comparing pointers shows that a shape refers to the tables inside w and holds no copy,
        // so w must outlive it.
        EXPECT_EQ(s.rising, row.rising) << type;
        EXPECT_EQ(s.falling, row.falling) << type;
    }
}

TEST(MdctWindows, SlopesArePowerComplementary) {
    BlockWindows w;
    BuildBlockWindows(&w, 2048, 512, 128);
    struct Slope {
        const float *table;
        int32_t length;
    };
    // The short window is checked over 64 entries because its slope covers half of the 128-sample
    // short block.
    for (const Slope &s : {Slope{w.longWindow, 2048}, Slope{w.mediumWindow, 512}, Slope{w.shortWindow, 64}}) {
        for (int32_t j = 0; j < s.length; ++j) {
            // The window is applied before the forward and again after the inverse transform, so
            // overlapping slopes contribute squared. Squares of mirrored entries must add up to 1
            // for the overlap to restore the input level.
            EXPECT_NEAR(s.table[j] * s.table[j] + s.table[s.length - 1 - j] * s.table[s.length - 1 - j], 1.0, 1e-6);
            EXPECT_NEAR(s.table[j], std::sin(kPi * (j + 0.5) / (2.0 * s.length)), 1e-7);
        }
    }
}

TEST(MdctWindows, WindowedBlocksOfConstantInput) {
    BlockWindows w;
    BuildBlockWindows(&w, 512, 256, 64);
    // Input of ones makes the output the window itself, and -1 occurs in no window, so untouched
    // samples stand out.
    std::vector<float> ones(512, 1.0f), out(1024, -1.0f), reference(1024, -1.0f);
    // A long block is the long slope followed by its reverse; shapes above 8 read as 0.
    ApplyBlockWindow(ones.data(), ones.data(), out.data(), 0, &w);
    for (int32_t i = 0; i < 512; ++i) {
        EXPECT_EQ(out[i], w.longWindow[i]);
        EXPECT_EQ(out[512 + i], w.longWindow[511 - i]);
    }
    ApplyBlockWindow(ones.data(), ones.data(), reference.data(), 12, &w);
    EXPECT_EQ(out, reference);
    // A short block: S/4 zeros, a rise of S/2, S/2 ones, a fall of S/2, S/4 zeros.
    std::fill(out.begin(), out.end(), -1.0f);
    // Type 2 has a = 64, so 128 of the 1024 output samples are written: the rise starts at 16, the
    // flat part at 48, the fall at 80 and the closing zeros at 112.
    ApplyBlockWindow(ones.data(), ones.data(), out.data(), 2, &w);
    for (int32_t i = 0; i < 16; ++i) EXPECT_EQ(out[i], 0.0f);
    for (int32_t j = 0; j < 32; ++j) EXPECT_EQ(out[16 + j], w.shortWindow[j]);
    for (int32_t i = 48; i < 80; ++i) EXPECT_EQ(out[i], 1.0f);
    for (int32_t j = 0; j < 32; ++j) EXPECT_EQ(out[80 + j], w.shortWindow[31 - j]);
    for (int32_t i = 112; i < 128; ++i) EXPECT_EQ(out[i], 0.0f);
    EXPECT_EQ(out[128], -1.0f);  // nothing written beyond 2a
}

TEST(MdctWindows, HalvesNeedNotBeAdjacent) {
    BlockWindows w;
    BuildBlockWindows(&w, 512, 256, 64);
    // Different noise in two separate vectors shows whether the second half is really read through
    // its own pointer.
    const auto first = NoiseSignal(256, 1u), second = NoiseSignal(256, 2u);
    std::vector<float> out(512);
    ApplyBlockWindow(first.data(), second.data(), out.data(), 8, &w);
    for (int32_t i = 0; i < 256; ++i) {
        EXPECT_EQ(out[i], first[i] * w.mediumWindow[i]);
        EXPECT_EQ(out[256 + i], second[i] * w.mediumWindow[255 - i]);
    }
}

// n runs over the 2a samples of a block and k over its a coefficients. With a = 2, n = 0 and k = 0
// this is cos(3 * pi / 8), about 0.383.
double MdctBasis(int32_t n, int32_t k, int32_t a) { return std::cos(kPi / a * (n + 0.5 + a / 2.0) * (k + 0.5)); }

TEST(Mdct, ForwardEqualsTheDefiningSumForEveryBlockLength) {
    for (const Geometry &g : kGeometries) {
        TransformFixture f(g);
        for (int32_t kind = 0; kind < 3; ++kind) {
            const int32_t a = f.set.length[kind];
            const auto x = NoiseSignal(2 * a, uint32_t(a + kind));
            std::vector<float> out(a);
            ForwardMdct(f.arena, x.data(), out.data(), kind, &f.set);
            // This equals sqrt(2 / a), the gain of the inverse below, so the two directions are
            // scaled alike; for a = 512 both are 0.0625.
            const double gain = 2.0 / std::sqrt(2.0 * a);
            double err = 0.0, norm = 0.0;
            for (int32_t k = 0; k < a; ++k) {
                double want = 0.0;
                for (int32_t n = 0; n < 2 * a; ++n) want += x[n] * MdctBasis(n, k, a);
                want *= gain;
                // The largest single error is set against the norm of the whole spectrum, so
                // coefficients near zero do not demand an unreachable relative accuracy.
                err = std::fmax(err, std::fabs(out[k] - want));
                norm += want * want;
            }
            EXPECT_LT(err / std::sqrt(norm), 2e-6) << "a = " << a;
        }
    }
}

// Noise with signed zeros and, with specials, infinities and NaNs.
std::vector<float> NoiseWithSpecials(std::mt19937 &rng, size_t count, bool specials) {
    std::normal_distribution<float> gauss(0.0f, 3000.0f);
    std::uniform_int_distribution<int> kind(0, 199);
    std::vector<float> x(count);
    for (float &v : x) {
        const int k = kind(rng);
        // Of the 200 equally likely draws, 0 gives infinity and 1 gives NaN when specials are on.
        // Otherwise both fall through to the zeros, where even draws are negative and odd ones
        // positive.
        v = specials && k == 0 ? std::numeric_limits<float>::infinity()
            : specials && k == 1 ? std::numeric_limits<float>::quiet_NaN()
            : k < 6 ? (k % 2 ? 0.0f : -0.0f) : gauss(rng);
    }
    return x;
}

// got must not be longer than want. The ASSERT inside leaves just this helper at the first
// mismatch, so the calling test goes on with its next comparison.
void ExpectSameBits(const std::vector<float> &got, const std::vector<float> &want, const char *what, int32_t a,
                    bool specials) {
    for (size_t k = 0; k < got.size(); ++k) {
        // A NaN is the one value that differs from itself, so this skips indices where both
        // results are NaN. A NaN on one side alone still fails the byte comparison.
        if (got[k] != got[k] && want[k] != want[k]) continue;
        ASSERT_EQ(std::memcmp(&got[k], &want[k], sizeof(float)), 0)
            << what << " a " << a << " index " << k << (specials ? " with special values" : "");
    }
}

// The same bits as the plain forms for every block length (the forward one
// also with the 256-bit FFT kernels where the machine has them), on noise with
// signed zeros, infinities and NaNs (any NaN matching any NaN: which one an
// operation passes on depends on the operand order the compiler picks).
TEST(Mdct, VectorFormsEqualThePlainFormsBitForBit) {
    std::mt19937 rng(21);
    for (const Geometry &g : kGeometries) {
        TransformFixture f(g);
        for (int32_t blockKind = 0; blockKind < 3; ++blockKind)
            for (bool specials : {false, true}) {
                const int32_t a = f.set.length[blockKind];
                const std::vector<float> x = NoiseWithSpecials(rng, 2 * size_t(a), specials);
                std::vector<float> got(a), want(a);
                ForwardMdct(f.arena, x.data(), got.data(), blockKind, &f.set);
                ForwardMdctPlain(f.arena, x.data(), want.data(), blockKind, &f.set);
                ExpectSameBits(got, want, "forward", a, specials);
                // Both conditions are needed: the kernels must be part of the build and the
                // processor must be able to run them.
                if (WideKernelsBuilt() && HasWideVectors()) {
                    // The encoder's set, with the 256-bit FFT kernels.
                    f.set.fftFlags = FftWideKernels;
                    ForwardMdct(f.arena, x.data(), got.data(), blockKind, &f.set);
                    // The set is shared by the remaining loop rounds, whose first forward call is
                    // meant to run without the wide kernels.
                    f.set.fftFlags = 0;
                    ExpectSameBits(got, want, "forward, 256-bit FFT", a, specials);
                }

                const std::vector<float> c = NoiseWithSpecials(rng, size_t(a), specials);
                std::vector<float> gotBlock(2 * size_t(a)), wantBlock(2 * size_t(a));
                const int32_t step = g.longLength / a;
                InverseMdct(f.arena, c.data(), gotBlock.data(), a, Log2Of(a), step, f.cosineTable.data());
                InverseMdctPlain(f.arena, c.data(), wantBlock.data(), a, Log2Of(a), step, f.cosineTable.data());
                ExpectSameBits(gotBlock, wantBlock, "inverse", a, specials);
            }
    }
}

TEST(Mdct, ForwardOfAnImpulseIsOneBasisRow) {
    TransformFixture f(kGeometries[0]);
    for (int32_t kind = 0; kind < 3; ++kind) {
        const int32_t a = f.set.length[kind];
        // The positions cover both ends of the block, the last sample of its first quarter and the
        // first of its second half. An error in sign or index there shows up directly as a wrong
        // basis row.
        for (int32_t n : {0, 1, a / 2 - 1, a, 2 * a - 1}) {
            std::vector<float> x(2 * a, 0.0f), out(a);
            x[n] = 1.0f;
            ForwardMdct(f.arena, x.data(), out.data(), kind, &f.set);
            for (int32_t k = 0; k < a; ++k)
                ASSERT_NEAR(out[k], 2.0 / std::sqrt(2.0 * a) * MdctBasis(n, k, a), 2e-6) << a << " " << n << " " << k;
        }
    }
}

TEST(Mdct, OtherBlockKindsReadAsLong) {
    // Geometry 1 has a long length of 1024, hence 2048 input samples; kind 7 lies outside the
    // range 0 to 2.
    TransformFixture f(kGeometries[1]);
    const auto x = NoiseSignal(2048, 3u);
    std::vector<float> longOut(1024), otherOut(1024);
    ForwardMdct(f.arena, x.data(), longOut.data(), 0, &f.set);
    ForwardMdct(f.arena, x.data(), otherOut.data(), 7, &f.set);
    EXPECT_EQ(longOut, otherOut);
}

// The inverse alone does not return the input of the forward transform: its 2a samples still
// contain time aliasing, which cancels when windowed neighbours are added. So it is checked
// against its sum here and for reconstruction in the pair test.
TEST(Mdct, InverseEqualsTheTransposedSum) {
    for (const Geometry &g : kGeometries) {
        TransformFixture f(g);
        for (int32_t kind = 0; kind < 3; ++kind) {
            const int32_t a = f.set.length[kind];
            const auto X = NoiseSignal(a, uint32_t(3 * a + kind));
            std::vector<float> y(2 * a);
            f.Inverse(X.data(), y.data(), a);
            const double gain = std::sqrt(2.0 / a);
            double err = 0.0, norm = 0.0;
            for (int32_t n = 0; n < 2 * a; ++n) {
                double want = 0.0;
                for (int32_t k = 0; k < a; ++k) want += X[k] * MdctBasis(n, k, a);
                want *= gain;
                err = std::fmax(err, std::fabs(y[n] - want));
                norm += want * want;
            }
            EXPECT_LT(err / std::sqrt(norm), 2e-6) << "a = " << a << " L = " << g.longLength;
        }
    }
}

// Block p ends where block q begins: p's second half and q's first half are
// centred on the same instant. Analysis window, MDCT, inverse MDCT, synthesis
// window and overlap-add must give back the samples the two halves share.
TEST(Mdct, OverlappingBlocksReconstructForEveryShapePair) {
    for (const Geometry &g : kGeometries) {
        TransformFixture f(g);
        int32_t pairs = 0;
        for (int32_t p = 0; p <= 8; ++p) {
            for (int32_t q = 0; q <= 8; ++q) {
                const WindowShape sp = ShapeOfFrameType(p, &f.windows), sq = ShapeOfFrameType(q, &f.windows);
                // Both the table and the length must agree, since the aliasing of the two halves
                // cancels only if the falling and rising slopes mirror each other.
                if (sp.falling != sq.rising || sp.fallingLength != sq.risingLength) continue;  // slopes cannot meet
                ++pairs;
                const int32_t ap = sp.blockLength, aq = sq.blockLength;
                // Centre of p's second half = centre of q's first half; a longer q starts first.
                const int32_t offset = ap + ap / 2 - aq / 2;
                // For L = 1024, a short block (type 2) followed by a long one (type 3) gives 128 +
                // 64 - 512 = -320. The short block then starts at 320 and the long one at 0, which
                // keeps both starts inside the signal.
                const int32_t startP = offset < 0 ? -offset : 0, startQ = startP + offset;
                const int32_t span = std::max(startP + 2 * ap, startQ + 2 * aq);
                const auto x = NoiseSignal(span, uint32_t(17 * p + q));
                std::vector<double> sum(span, 0.0);
                // Each block goes through its whole chain alone, and the two meet only in sum,
                // which is kept in double so that adding them brings in little rounding of its
                // own.
                for (int32_t which = 0; which < 2; ++which) {
                    const int32_t shape = which ? q : p, a = which ? aq : ap, start = which ? startQ : startP;
                    std::vector<float> block(2 * a), coefficients(a), y(2 * a), windowed(2 * a);
                    ApplyBlockWindow(&x[start], &x[start + a], block.data(), shape, &f.windows);
                    ForwardMdct(f.arena, block.data(), coefficients.data(), f.KindOfLength(a), &f.set);
                    f.Inverse(coefficients.data(), y.data(), a);
                    ApplyBlockWindow(y.data(), y.data() + a, windowed.data(), shape, &f.windows);
                    for (int32_t n = 0; n < 2 * a; ++n) sum[start + n] += windowed[n];
                }
                // This is where p's second half and q's first half overlap. In the -320 example it
                // runs from 448 to 576, 128 samples centred on 512, the middle of the long block's
                // first half.
                const int32_t from = std::max(startP + ap, startQ), to = std::min(startP + 2 * ap, startQ + aq);
                ASSERT_GT(to - from, 0);
                double err = 0.0;
                for (int32_t n = from; n < to; ++n) err = std::fmax(err, std::fabs(sum[n] - x[n]));
                EXPECT_LT(err, 1e-5) << "shapes " << p << " -> " << q << ", L = " << g.longLength;
            }
        }
        // Each of the three slopes ends three shapes and begins three others or the same ones, so
        // 3 * 3 * 3 = 27 pairs can meet. A change to the shape table that breaks this balance
        // shows here.
        EXPECT_EQ(pairs, 27);
    }
}

TEST(Mdct, TransformsAllocateNothingAndReturnTheirScratch) {
    // The geometry with the longest block is used, so the scratch limit at the end is tested at
    // the largest size in kGeometries.
    TransformFixture f(kGeometries[2]);
    const auto x = NoiseSignal(4096, 5u);
    std::vector<float> coefficients(2048), y(4096);
    for (int32_t kind = 0; kind < 3; ++kind) {  // the FFT tables of every size exist from here on
        ForwardMdct(f.arena, x.data(), coefficients.data(), kind, &f.set);
        f.Inverse(coefficients.data(), y.data(), f.set.length[kind]);
    }
    const HeapCounters before = ReadHeapCounters();
    uint8_t *const top = f.arena->top;
    for (int32_t kind = 0; kind < 3; ++kind) {
        ForwardMdct(f.arena, x.data(), coefficients.data(), kind, &f.set);
        // The top is checked after each call, not once at the end, so a forward leak cannot be
        // hidden by the inverse.
        EXPECT_EQ(f.arena->top, top);
        f.Inverse(coefficients.data(), y.data(), f.set.length[kind]);
        EXPECT_EQ(f.arena->top, top);
    }
    const HeapCounters after = ReadHeapCounters();
    EXPECT_EQ(after.allocations, before.allocations);
    // The high-water mark also covers the first loop, so the limit of 16416 bytes holds for the
    // calls that set up the FFT tables as well.
    EXPECT_LE(ScratchHighWaterBytes(f.arena), 8 + 8200 + 8 + 8192u + 8);
}

TEST(Mdct, TransformTablesReportAFailedAllocationAndReleaseOnce) {
    TransformSet set{};
    // Makes an allocation inside the build fail; passing 0 afterwards switches this off, or the
    // second build could not succeed.
    FailAllocationAfter(1);
    EXPECT_EQ(BuildTransformTables(&set, 512, 9, 256, 8, 64, 6), 1);
    FailAllocationAfter(0);
    EXPECT_EQ(set.tables, nullptr);
    ReleaseTransformTables(&set);  // releasing an empty set is harmless
    ASSERT_EQ(BuildTransformTables(&set, 512, 9, 256, 8, 64, 6), 0);
    // Entries beyond a/2 of each group stay zero.
    EXPECT_EQ(set.tables[256], 0.0f);
    // Index 255 is the last used entry of the long group, as a / 2 is 256. The medium and short
    // groups start at 6144 and 12288, and their first unused entries follow 128 and 32 places
    // later.
    EXPECT_NE(set.tables[255], 0.0f);
    EXPECT_EQ(set.tables[6144 + 128], 0.0f);
    EXPECT_EQ(set.tables[12288 + 32], 0.0f);
    ReleaseTransformTables(&set);
    EXPECT_EQ(set.tables, nullptr);
}

// Entry j is cos(j * pi / (4L)), so the 2L entries run from 1 down to just above 0. For L = 512,
// entry 512 lies at pi / 4 and entry 1023 just short of pi / 2.
TEST(Mdct, FrequencyCosineTable) {
    std::vector<float> table(1024);
    BuildFrequencyCosineTable(table.data(), 512);
    EXPECT_EQ(table[0], 1.0f);
    EXPECT_NEAR(table[512], std::cos(kPi / 4.0), 1e-7);
    EXPECT_NEAR(table[1023], std::cos(1023 * kPi / 2048.0), 1e-7);
}

}  // namespace
