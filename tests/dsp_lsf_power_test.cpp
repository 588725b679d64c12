// Envelope power response from line spectral frequencies against the
// all-pole model built from the same frequencies.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <vector>

#include "dsp/lapped_transform.h"
#include "dsp/lsf_power.h"

namespace {

constexpr double kPi = 3.14159265358979323846;

std::vector<double> Multiply(const std::vector<double> &a, const std::vector<double> &b) {
    std::vector<double> out(a.size() + b.size() - 1, 0.0);
    for (size_t i = 0; i < a.size(); ++i)
        for (size_t j = 0; j < b.size(); ++j) out[i + j] += a[i] * b[j];
    return out;
}

// |A(e^(i w))|^2 with A = (P + Q) / 2, P = (1 + z^-1) prod over w_1, w_3, ..., Q = (1 - z^-1) prod over w_2, w_4, ...
double ModelPower(const std::vector<float> &lsf, int32_t p, double w) {
    std::vector<double> P = {1.0, 1.0}, Q = {1.0, -1.0};
    for (int32_t m = 1; m <= p; ++m) {
        const std::vector<double> factor = {1.0, -2.0 * std::cos(double(lsf[m])), 1.0};
        if (m % 2)
            P = Multiply(P, factor);
        else
            Q = Multiply(Q, factor);
    }
    std::complex<double> a = 0.0;
    for (size_t k = 0; k < P.size(); ++k) a += 0.5 * (P[k] + Q[k]) * std::polar(1.0, -w * double(k));
    return std::norm(a);
}

TEST(DspLsfPower, MatchesTheAllPoleModelOnTheGrid) {
    const int32_t longLength = 1024;
    std::vector<float> table(2 * longLength);
    BuildFrequencyCosineTable(table.data(), longLength);
    for (int32_t p : {12, 16}) {
        std::vector<float> lsf(p + 1, 0.0f);
        for (int32_t m = 1; m <= p; ++m)
            lsf[m] = static_cast<float>(kPi * (m - 0.3 + 0.25 * std::sin(3.0 * m)) / (p + 1));
        for (int32_t n : {2, 64, 128, 512}) {
            std::vector<float> out(n), work(p);
            EvaluateLsfPowerOnGrid(lsf.data(), out.data(), longLength, n, p, work.data(), table.data());
            for (int32_t i = 0; i < n; ++i) {
                // The evaluation carries a factor 2 against |A|^2 (the textbook factors 2 cos w - 2 cos w_m).
                const double want = 2.0 * ModelPower(lsf, p, kPi * (2 * i + 1) / (2.0 * n));
                EXPECT_NEAR(out[i] / want, 1.0, 1e-4) << "p " << p << " n " << n << " i " << i;
            }
        }
    }
}

TEST(DspLsfPower, FrequenciesAtHalfPiGiveTwiceCToThePowerP) {
    const int32_t longLength = 512, p = 12;
    std::vector<float> table(2 * longLength);
    BuildFrequencyCosineTable(table.data(), longLength);
    std::vector<float> lsf(p + 1, static_cast<float>(kPi / 2.0)), out(8), work(p);
    lsf[0] = 123.0f;  // element 0 is not read
    for (int32_t n : {2, 8}) {
        EvaluateLsfPowerOnGrid(lsf.data(), out.data(), longLength, n, p, work.data(), table.data());
        for (int32_t i = 0; i < n; ++i) {
            const double b = std::cos(kPi * (2 * (i < n / 2 ? i : n - 1 - i) + 1) / (2.0 * n));
            EXPECT_NEAR(out[i] / (2.0 * std::pow(2.0 * b, p)), 1.0, 1e-4) << n << " " << i;
        }
    }
}

}  // namespace
