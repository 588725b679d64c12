// The FFT kernels, four butterflies a vector (and eight, where the machine has
// the 256-bit forms), against their plain forms (the same kernels with the
// vector paths left out): bit for bit the same output for every size and both
// exponent signs, on random data with signed zeros, infinities and NaNs.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "dsp/fft.h"
#include "dsp/fft_kernels.h"
#include "encoder/processor_check.h"

namespace {

std::vector<float> Data(std::mt19937 &rng, int32_t n, bool specials) {
    std::normal_distribution<float> gauss(0.0f, 1000.0f);
    std::uniform_int_distribution<int> kind(0, 99);
    std::vector<float> v(2 * size_t(n));
    for (float &x : v) {
        const int k = kind(rng);
        if (specials && k == 0) x = std::numeric_limits<float>::infinity();
        else if (specials && k == 1) x = -std::numeric_limits<float>::infinity();
        else if (specials && k == 2) x = std::numeric_limits<float>::quiet_NaN();
        else if (k < 6) x = k % 2 ? 0.0f : -0.0f;
        else x = gauss(rng);
    }
    return v;
}

// The same bits, or NaN in both: which NaN an operation passes on depends on
// the order the compiler gives its operands, in the plain form as well.
bool SameValues(const std::vector<float> &a, const std::vector<float> &b) {
    for (size_t i = 0; i < a.size(); ++i) {
        if (a[i] != a[i] && b[i] != b[i]) continue;
        if (std::memcmp(&a[i], &b[i], sizeof(float)) != 0) return false;
    }
    return true;
}

// Each kernel with its vector paths against the same kernel without them.
struct KernelForms {
    const char *name;
    void (*vectorForm)(float *data, int32_t n, int32_t sign, const float *section);
    void (*plainForm)(float *data, int32_t n, int32_t sign, const float *section);
    bool splitSection;  // reads the split section of the table, not the kernel section
};

std::vector<KernelForms> Kernels() {
    std::vector<KernelForms> kernels = {
        {"small", FftKernelSmall, FftKernelSmallPlain, false},
        {"large", FftKernelLarge, FftKernelLargePlain, false},
        {"real split", SplitRealSpectrum, SplitRealSpectrumPlain, true},
    };
#if defined(QAR_WIDE_KERNELS)
    if (HasWideVectors()) {
        kernels.push_back({"256-bit small", FftKernelSmallWide, FftKernelSmallPlain, false});
        kernels.push_back({"256-bit large", FftKernelLargeWide, FftKernelLargePlain, false});
        kernels.push_back({"256-bit real split", SplitRealSpectrumWide, SplitRealSpectrumPlain, true});
    }
#endif
    return kernels;
}

TEST(FftKernels, VectorPathsEqualThePlainOnes) {
    std::mt19937 rng(3);
    const std::vector<KernelForms> kernels = Kernels();
    for (int32_t m = 1; m <= 12; ++m) {
        const int32_t n = int32_t(1) << m;
        const float *table = GetFftTwiddleTable(m);
        ASSERT_NE(table, nullptr);
        for (const KernelForms &k : kernels)
            for (int32_t sign : {-1, 1})
                for (bool specials : {false, true})
                    for (int trial = 0; trial < 3; ++trial) {
                        // n + 1 points, as the real transform's buffer holds them.
                        const std::vector<float> input = Data(rng, n + 1, specials);
                        const float *section = k.splitSection ? SplitSectionOf(table, m) : table;
                        std::vector<float> got = input, want = input;
                        k.vectorForm(got.data(), n, sign, section);
                        k.plainForm(want.data(), n, sign, section);
                        ASSERT_TRUE(SameValues(got, want)) << k.name << " n " << n << " sign " << sign
                                                           << (specials ? " with special values" : "");
                    }
    }
    ReleaseFftTables();
}

}  // namespace
