// The FFT kernels, four butterflies a vector, against their plain forms (kept
// here as the reference): bit for bit the same output for every size and both
// exponent signs, on random data with signed zeros, infinities and NaNs.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "dsp/fft.h"
#include "dsp/fft_kernels.h"

namespace reference {
namespace {

// Element i of the transform has its real part at d[2 i + R] and its
// imaginary part at d[2 i + I]: (R, I) = (0, 1) for exponent -1, (1, 0) for +1.
// One base pointer with constant offsets lets the compiler see every access.

// One split-radix L-shaped butterfly of the decimation in frequency on the
// elements i, i + n4, i + 2 n4, i + 3 n4; the two odd outputs are multiplied
// by (c1 + i s1) and (c3 + i s3).
template <int R, int I>
inline void SplitRadixButterfly(float *d, int32_t i0, int32_t quarter, float c1, float s1, float c3, float s3) {
    const int32_t i1 = i0 + quarter, i2 = i1 + quarter, i3 = i2 + quarter;
    const float x0r = d[i0 + R], x0i = d[i0 + I], x1r = d[i1 + R], x1i = d[i1 + I];
    const float x2r = d[i2 + R], x2i = d[i2 + I], x3r = d[i3 + R], x3i = d[i3 + I];
    d[i0 + R] = x0r + x2r;
    d[i0 + I] = x0i + x2i;
    d[i1 + R] = x1r + x3r;
    d[i1 + I] = x1i + x3i;
    const float r1 = x0r - x2r, q1 = x0i - x2i, r2 = x1r - x3r, q2 = x1i - x3i;
    // (x0 - x2) - i (x1 - x3) and (x0 - x2) + i (x1 - x3).
    const float ar = r1 + q2, ai = q1 - r2;
    const float br = r1 - q2, bi = q1 + r2;
    d[i2 + R] = ar * c1 - ai * s1;
    d[i2 + I] = ar * s1 + ai * c1;
    d[i3 + R] = br * c3 - bi * s3;
    d[i3 + I] = br * s3 + bi * c3;
}

// The butterflies of one block: elements base + j for j < n4, twiddle groups
// at `twiddleStep` groups per j. Group (j * step - 1) holds
// (cos a, -sin a, cos 3a, -sin 3a) for a = 2 pi j / n2; j = 0 needs none.
template <int R, int I>
inline void SplitRadixButterflies(float *d, int32_t base, int32_t n4, int32_t twiddleStep, const float *groups) {
    SplitRadixButterfly<R, I>(d, 2 * base, 2 * n4, 1.0f, 0.0f, 1.0f, 0.0f);
    const float *g = groups + 4 * (twiddleStep - 1);
    for (int32_t j = 1; j < n4; ++j, g += 4 * twiddleStep)
        SplitRadixButterfly<R, I>(d, 2 * (base + j), 2 * n4, g[0], g[1], g[2], g[3]);
}

template <int R, int I>
void SmallKernel(float *d, int32_t n, const float *groups) {
    // Split-radix stages, n2 = n, n/2, ..., 4: each combines L-shaped butterflies
    // whose first elements follow the pattern 0, 3 n2, 15 n2, ... at increasing strides.
    for (int32_t n2 = n; n2 >= 4; n2 >>= 1) {
        const int32_t n4 = n2 >> 2;
        const int32_t twiddleStep = n / n2;
        int32_t start = 0, stride = 2 * n2;
        do {
            for (int32_t base = start; base < n; base += stride)
                SplitRadixButterflies<R, I>(d, base, n4, twiddleStep, groups);
            start = 2 * stride - n2;
            stride <<= 2;
        } while (start < n - 1);
    }
    // The length-2 butterflies that remain.
    int32_t start = 0, stride = 4;
    do {
        for (int32_t i = start; i < n; i += stride) {
            const int32_t a = 2 * i, b = a + 2;
            const float ar = d[a + R], ai = d[a + I], br = d[b + R], bi = d[b + I];
            d[a + R] = ar + br;
            d[a + I] = ai + bi;
            d[b + R] = ar - br;
            d[b + I] = ai - bi;
        }
        start = 2 * stride - 2;
        stride <<= 2;
    } while (start < n - 1);
}

// Radix-4 step on bit-reversed data: four transforms of span s become one of
// span 4 s. w2 = W_(2s)^k serves the inner radix-2 pass, w1 = W_(4s)^k and
// w1 x (-i) the outer one.
template <int R, int I>
inline void Radix4Group(float *d, int32_t g, int32_t s, int32_t tableStride, const float *table) {
    for (int32_t k = 0; k < s; ++k) {
        const int32_t a = 2 * (g + k), b = a + 2 * s, c = b + 2 * s, e = c + 2 * s;
        float br = d[b + R], bi = d[b + I], dr = d[e + R], di = d[e + I];
        const float ar = d[a + R], ai = d[a + I], cr = d[c + R], ci = d[c + I];
        float w1r = 1.0f, w1i = 0.0f;
        if (k != 0) {
            const float *w2 = table + 2 * (2 * k * tableStride);
            const float w2r = w2[0], w2i = w2[1];
            const float tbr = br * w2r - bi * w2i, tbi = br * w2i + bi * w2r;
            const float tdr = dr * w2r - di * w2i, tdi = dr * w2i + di * w2r;
            br = tbr;
            bi = tbi;
            dr = tdr;
            di = tdi;
            const float *w1 = table + 2 * (k * tableStride);
            w1r = w1[0];
            w1i = w1[1];
        }
        const float e0r = ar + br, e0i = ai + bi, e1r = ar - br, e1i = ai - bi;
        const float f0r = cr + dr, f0i = ci + di, f1r = cr - dr, f1i = ci - di;
        const float t0r = f0r * w1r - f0i * w1i, t0i = f0r * w1i + f0i * w1r;
        const float u1r = f1r * w1r - f1i * w1i, u1i = f1r * w1i + f1i * w1r;
        // Multiplication by -i.
        const float t1r = u1i, t1i = -u1r;
        d[a + R] = e0r + t0r;
        d[a + I] = e0i + t0i;
        d[c + R] = e0r - t0r;
        d[c + I] = e0i - t0i;
        d[b + R] = e1r + t1r;
        d[b + I] = e1i + t1i;
        d[e + R] = e1r - t1r;
        d[e + I] = e1i - t1i;
    }
}

template <int R, int I>
void LargeKernel(float *d, int32_t n, const float *table) {
    // The first ten stages stay inside blocks of 1024 points (8 KB), so each
    // block is finished while it sits in the cache.
    const int32_t blockPoints = n < 1024 ? n : 1024;
    int32_t span = 1;
    for (int32_t block = 0; block < n; block += blockPoints) {
        for (span = 1; 4 * span <= blockPoints; span *= 4) {
            const int32_t tableStride = n / (4 * span);
            for (int32_t g = block; g < block + blockPoints; g += 4 * span)
                Radix4Group<R, I>(d, g, span, tableStride, table);
        }
    }
    // Radix-2 stages over the whole array, in chunks of 256 butterflies.
    constexpr int32_t kChunk = 256;
    for (; span < n; span *= 2) {
        const int32_t tableStride = n / (2 * span);
        for (int32_t g = 0; g < n; g += 2 * span) {
            for (int32_t chunk = 0; chunk < span; chunk += kChunk) {
                const int32_t last = chunk + kChunk < span ? chunk + kChunk : span;
                for (int32_t k = chunk; k < last; ++k) {
                    const int32_t a = 2 * (g + k), b = a + 2 * span;
                    const float *w = table + 2 * (k * tableStride);
                    const float wr = w[0], wi = w[1];
                    const float ar = d[a + R], ai = d[a + I], br = d[b + R], bi = d[b + I];
                    const float tr = br * wr - bi * wi, ti = br * wi + bi * wr;
                    d[a + R] = ar + tr;
                    d[a + I] = ai + ti;
                    d[b + R] = ar - tr;
                    d[b + I] = ai - ti;
                }
            }
        }
    }
}

void SplitRealSpectrum(float *data, int32_t h, int32_t sign, const float *splitSection) {
    // X_k = E_k + w^k O_k with E_k = (Z_k + conj Z_(h-k)) / 2, O_k = -i (Z_k - conj Z_(h-k)) / 2,
    // w = e^(-s pi i / h) for sign s; and X_(h-k) = conj(E_k - w^k O_k).
    // Split entry t holds (cos(pi t / h) / 2, (1 - sin(pi t / h)) / 2).
    const float exponentSign = sign > 0 ? -1.0f : 1.0f;
    for (int32_t k = 1; 2 * k < h; ++k) {
        float *zk = data + 2 * k;
        float *zr = data + 2 * (h - k);
        const float *entry = splitSection + 2 * (k - 1);
        const float wr = 2.0f * entry[0];
        const float wi = exponentSign * (1.0f - 2.0f * entry[1]);
        const float er = 0.5f * (zk[0] + zr[0]), ei = 0.5f * (zk[1] - zr[1]);
        // O = -i (D) / 2 with D = Z_k - conj Z_(h-k).
        const float dr = zk[0] - zr[0], di = zk[1] + zr[1];
        const float or_ = 0.5f * di, oi = -0.5f * dr;
        const float tr = wr * or_ - wi * oi, ti = wr * oi + wi * or_;
        zk[0] = er + tr;
        zk[1] = ei + ti;
        zr[0] = er - tr;
        zr[1] = -(ei - ti);
    }
    if (h >= 2) {
        // The middle bin pairs with itself: X_(h/2) = Re Z + w^(h/2) Im Z, w^(h/2) = -s i.
        float *mid = data + h;
        mid[1] = exponentSign * mid[1];
    }
}

}  // namespace
}  // namespace reference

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

TEST(FftKernels, VectorButterfliesEqualThePlainOnes) {
    std::mt19937 rng(3);
    for (int32_t m = 1; m <= 12; ++m) {
        const int32_t n = int32_t(1) << m;
        const float *table = GetFftTwiddleTable(m);
        ASSERT_NE(table, nullptr);
        for (int32_t sign : {-1, 1})
            for (bool specials : {false, true})
                for (int trial = 0; trial < 3; ++trial) {
                    const std::vector<float> input = Data(rng, n, specials);
                    const std::string where = "n " + std::to_string(n) + " sign " + std::to_string(sign) +
                                              (specials ? " with special values" : "");
                    std::vector<float> got = input, want = input;
                    FftKernelSmall(got.data(), n, sign, table);
                    if (sign > 0) reference::SmallKernel<0, 1>(want.data(), n, table);
                    else reference::SmallKernel<1, 0>(want.data(), n, table);
                    ASSERT_TRUE(SameValues(got, want)) << "small " << where;
                    got = input;
                    want = input;
                    FftKernelLarge(got.data(), n, sign, table);
                    if (sign > 0) reference::LargeKernel<0, 1>(want.data(), n, table);
                    else reference::LargeKernel<1, 0>(want.data(), n, table);
                    ASSERT_TRUE(SameValues(got, want)) << "large " << where;
                }
    }
    ReleaseFftTables();
}

TEST(FftKernels, VectorRealSplitEqualsThePlainOne) {
    std::mt19937 rng(9);
    for (int32_t m = 1; m <= 12; ++m) {
        const int32_t h = int32_t(1) << m;
        const float *table = GetFftTwiddleTable(m);
        ASSERT_NE(table, nullptr);
        for (int32_t sign : {-1, 1})
            for (bool specials : {false, true}) {
                const std::vector<float> input = Data(rng, h + 1, specials);
                std::vector<float> got = input, want = input;
                SplitRealSpectrum(got.data(), h, sign, SplitSectionOf(table, m));
                reference::SplitRealSpectrum(want.data(), h, sign, SplitSectionOf(table, m));
                ASSERT_TRUE(SameValues(got, want)) << "h " << h << " sign " << sign << (specials ? " specials" : "");
            }
    }
    ReleaseFftTables();
}

}  // namespace
