// Complex and real FFTs of 64 .. 4096 points and the MDCT pair of every block length.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "api/scratch_arena.h"
#include "dsp/fft.h"
#include "dsp/lapped_transform.h"

namespace {

// A fixed seed gives the same data on every run. The upper 24 bits of the generator state are
// scaled to at least -0.5 and below 0.5.
std::vector<float> Noise(int32_t count) {
    std::vector<float> v(count);
    uint32_t s = 12345u;
    for (auto &x : v) {
        s = s * 1664525u + 1013904223u;
        x = static_cast<float>((s >> 8) * (1.0 / 16777216.0) - 0.5);
    }
    return v;
}

// Rounds up for lengths that are not powers of two; the lengths benchmarked here all are, so the
// exponent is exact.
int32_t Log2Of(int64_t n) {
    int32_t l = 0;
    while ((int64_t(1) << l) < n) ++l;
    return l;
}

void ComplexFft(benchmark::State &state) {
    const int32_t log2n = Log2Of(state.range(0));
    // Each complex point takes two floats, so 64 points need 2 << 6 = 128.
    auto data = Noise(2 << log2n);
    RunComplexFft(data.data(), log2n, FftNoScale);  // builds the tables
    for (auto _ : state) {
        RunComplexFft(data.data(), log2n, FftNoScale);
        benchmark::DoNotOptimize(data.data());
        benchmark::ClobberMemory();
        // An unscaled transform raises the RMS level by the square root of the length. Since each
        // pass works on the previous result, the values would soon overflow without this step,
        // which is part of the measured time.
        ScaleVector(1.0f / std::sqrt(float(state.range(0))), data.data(), 2 << log2n);  // keeps values bounded
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(ComplexFft)->RangeMultiplier(2)->Range(64, 4096);

void RealFft(benchmark::State &state) {
    const int32_t log2n = Log2Of(state.range(0));
    // The two extra floats leave room for n / 2 + 1 complex bins: 64 real points become 33 bins,
    // or 66 floats.
    const auto input = Noise((1 << log2n) + 2);
    auto data = input;
    RunRealFft(data.data(), log2n, FftForward);
    for (auto _ : state) {
        RunRealFft(data.data(), log2n, FftForward);
        benchmark::DoNotOptimize(data.data());
        RunInverseRealFft(data.data(), log2n, FftNoScale);
        // The forward and inverse pair has no scaling of its own, so dividing by the length stops
        // the data from growing from pass to pass.
        ScaleVector(1.0f / float(state.range(0)), data.data(), 1 << log2n);
        benchmark::ClobberMemory();
    }
    state.SetLabel("forward + inverse");
}
BENCHMARK(RealFft)->RangeMultiplier(2)->Range(64, 4096);

// The three block lengths that BuildTransformTables needs together, even when only one of them is
// measured.
struct Geometry {
    int32_t longLength, mediumLength, shortLength;
};

// A variant geometry that has block length a.
Geometry GeometryFor(int32_t a) {
    // A length may occur in more than one geometry. 512 falls through to the last line and is
    // therefore measured as a long block, not as a medium one.
    if (a == 128 || a == 1024) return {1024, 512, 128};
    if (a == 2048) return {2048, 512, 128};
    return {512, 256, 64};
}

// Measures a forward transform followed by its inverse. Tables, arena and buffers are set up
// before the loop, so their cost is not counted.
void MdctPair(benchmark::State &state) {
    const int32_t a = static_cast<int32_t>(state.range(0));
    const Geometry g = GeometryFor(a);
    // Selects the table set by the block's role: 0 long, 1 medium, 2 short. For 256 the geometry
    // is 512, 256, 64, which gives 1.
    const int32_t kind = a == g.longLength ? 0 : a == g.mediumLength ? 1 : 2;
    TransformSet set{};
    BuildTransformTables(&set, g.longLength, Log2Of(g.longLength), g.mediumLength, Log2Of(g.mediumLength),
                         g.shortLength, Log2Of(g.shortLength));
    std::vector<float> cosine(2 * g.longLength);
    BuildFrequencyCosineTable(cosine.data(), g.longLength);
    ScratchArena *arena = nullptr;
    CreateScratchArena(&arena, 65536, nullptr);
    // The transform is lapped: 2 * a samples go in and a coefficients come out.
    auto block = Noise(2 * a);
    std::vector<float> coefficients(a);
    for (auto _ : state) {
        ForwardMdct(arena, block.data(), coefficients.data(), kind, &set);
        benchmark::DoNotOptimize(coefficients.data());
        // The cosine table is built for the long length, so the ratio is passed along: 8 for a
        // block of 128 in a geometry of 1024. The output overwrites the block and is the next
        // pass's input.
        InverseMdct(arena, coefficients.data(), block.data(), a, Log2Of(a), g.longLength / a, cosine.data());
        benchmark::ClobberMemory();
    }
    state.SetLabel("forward + inverse");
    ReleaseScratchArena(&arena);
    ReleaseTransformTables(&set);
}
BENCHMARK(MdctPair)->Arg(64)->Arg(128)->Arg(256)->Arg(512)->Arg(1024)->Arg(2048);

void ForwardMdctOnly(benchmark::State &state) {
    const int32_t a = static_cast<int32_t>(state.range(0));
    const Geometry g = GeometryFor(a);
    const int32_t kind = a == g.longLength ? 0 : a == g.mediumLength ? 1 : 2;
    TransformSet set{};
    BuildTransformTables(&set, g.longLength, Log2Of(g.longLength), g.mediumLength, Log2Of(g.mediumLength),
                         g.shortLength, Log2Of(g.shortLength));
    ScratchArena *arena = nullptr;
    CreateScratchArena(&arena, 65536, nullptr);
    // Nothing writes to the block here, so every pass transforms the same samples and no rescaling
    // is needed.
    const auto block = Noise(2 * a);
    std::vector<float> coefficients(a);
    for (auto _ : state) {
        ForwardMdct(arena, block.data(), coefficients.data(), kind, &set);
        benchmark::DoNotOptimize(coefficients.data());
        benchmark::ClobberMemory();
    }
    ReleaseScratchArena(&arena);
    ReleaseTransformTables(&set);
}
BENCHMARK(ForwardMdctOnly)->Arg(64)->Arg(128)->Arg(256)->Arg(512)->Arg(1024)->Arg(2048);

}  // namespace
