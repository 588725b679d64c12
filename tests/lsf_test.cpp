// Prediction polynomials and their line spectral frequencies: the recursions
// between lags, predictors, reflections and cepstra; both conversions against
// a brute-force root scan and on polynomials that are not minimum phase; the
// predictive quantiser with the reconstruction it shares with the decoder.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>
#include <random>
#include <vector>

#include "api/variant_catalogue.h"
#include "dsp/companding.h"
#include "encoder/analysis.h"
#include "encoder/lsf_quantiser.h"
#include "tables/codec_constants.h"

namespace {

const double kPi = 3.14159265358979323846;

// Ties a state to the scope of a test, so it is released even when a failed ASSERT returns early.
// The constructor uses EXPECT because ASSERT returns from the enclosing function and does not
// compile in a constructor.
struct OpenState {
    EncoderState *s = nullptr;
    explicit OpenState(uint32_t code) { EXPECT_EQ(InitEncoderState(&s, code), 0); }
    ~OpenState() { ReleaseEncoderState(&s); }
};

// Stable A(z) (a[0] = 1) from random reflection coefficients of magnitude up to `limit`.
std::vector<float> RandomStablePredictor(std::mt19937 &random, int32_t p, double limit) {
    std::uniform_real_distribution<double> reflection(-limit, limit);
    std::vector<double> a(size_t(p + 1), 0.0);
    a[0] = 1.0;
    for (int32_t i = 1; i <= p; ++i) {
        const double k = reflection(random);
        std::vector<double> next = a;
        // Step-up recursion: the order i polynomial is the old one plus k times its mirror image,
        // and |k| < 1 at each stage keeps the roots inside the unit circle. It writes to a copy
        // because both a[j] and a[i - j] must still be the old values. Reflections 0.5 and -0.2
        // give {1, 0.5}, then {1, 0.4, -0.2}.
        for (int32_t j = 1; j < i; ++j) next[size_t(j)] = a[size_t(j)] + k * a[size_t(i - j)];
        next[size_t(i)] = k;
        a = next;
    }
    return std::vector<float>(a.begin(), a.end());
}

// The two real functions whose zeros in (0, pi) are the frequencies:
// e^(j w (p + 1) / 2) A(e^(j w)) is real exactly at P's roots and imaginary at Q's.
std::complex<double> RotatedResponse(const std::vector<float> &a, double w) {
    const int32_t p = int32_t(a.size()) - 1;
    std::complex<double> sum = 0.0;
    for (int32_t i = 0; i <= p; ++i) sum += double(a[size_t(i)]) * std::polar(1.0, -w * i);
    // The rotation has magnitude 1, so the result still has the magnitude of A;
    // CepstrumAndItsRefitAgreeWithTheModel relies on that.
    return sum * std::polar(1.0, w * (p + 1) / 2.0);
}

// Reference for both conversions, built without their polynomials: it scans the imaginary part and
// then the real part of the rotated response for sign changes, narrows each one by bisection, and
// merges the two root sets by sorting. The result is zero-based, while the conversions write from
// index 1.
std::vector<double> BruteForceLsf(const std::vector<float> &a) {
    const int steps = 20000;
    std::vector<double> roots;
    for (int part = 0; part < 2; ++part) {
        auto f = [&](double w) {
            const std::complex<double> v = RotatedResponse(a, w);
            return part == 0 ? v.imag() : v.real();
        };
        // Starts just above zero because the imaginary part vanishes at w = 0 for any real
        // predictor, and that zero is not a line spectral frequency.
        double wPrev = 1e-9, fPrev = f(wPrev);
        for (int i = 1; i <= steps; ++i) {
            // The last step stops just short of pi for the same reason: for even orders the real
            // part vanishes there whatever the coefficients are.
            const double w = kPi * i / steps - (i == steps ? 1e-9 : 0.0);
            const double fw = f(w);
            if (fPrev * fw < 0.0) {
                double lo = wPrev, hi = w;
                // Sixty halvings of a step of about 1.6e-4 go beyond what a double can resolve, so
                // the scan adds no error of note to the comparison.
                for (int b = 0; b < 60; ++b) {
                    const double mid = 0.5 * (lo + hi);
                    (f(lo) * f(mid) <= 0.0 ? hi : lo) = mid;
                }
                roots.push_back(0.5 * (lo + hi));
            }
            wPrev = w;
            fPrev = fw;
        }
    }
    std::sort(roots.begin(), roots.end());
    return roots;
}

using Conversion = void (*)(ScratchArena *, const float *, float *, int32_t, EncoderState *);

void ExpectAscendingInside(const float *lsf, int32_t p, bool strict = true) {
    for (int32_t k = 1; k <= p; ++k) {
        ASSERT_TRUE(std::isfinite(lsf[k])) << k;
        ASSERT_GT(lsf[k], 0.0f) << k;
        ASSERT_LT(lsf[k], float(kPi)) << k;
        if (k > 1 && strict) {
            ASSERT_GT(lsf[k], lsf[k - 1]) << k;
        }
        if (k > 1) {
            ASSERT_GE(lsf[k], lsf[k - 1]) << k;
        }
    }
}

// A(z) with p / 2 conjugate pole pairs of radius up to maxRadius: the sharpest
// resonance, and so the closest pair of frequencies, is bounded.
std::vector<float> RandomPolePredictor(std::mt19937 &random, int32_t p, double maxRadius) {
    std::uniform_real_distribution<double> radius(0.2, maxRadius), angle(0.0, kPi);
    std::vector<double> a = {1.0};
    for (int32_t i = 0; i < p / 2; ++i) {
        const double r = radius(random), t = angle(random);
        // One conjugate pair at radius r and angles t and -t, as a real quadratic. For r = 0.5 and
        // t = pi / 3 it is {1, -0.5, 0.25}.
        const double b[3] = {1.0, -2.0 * r * std::cos(t), r * r};
        // Multiplying by a quadratic raises the degree by two, so p / 2 rounds end at degree p; p
        // has to be even.
        std::vector<double> next(a.size() + 2, 0.0);
        for (size_t j = 0; j < a.size(); ++j)
            for (int q = 0; q < 3; ++q) next[j + size_t(q)] += a[j] * b[q];
        a = next;
    }
    return std::vector<float>(a.begin(), a.end());
}

TEST(LsfConversion, BothMethodsFindTheRootsOfStablePredictors) {
    OpenState state(0x1616);
    struct Method {
        const char *name;
        Conversion convert;
        double tolerance;  // radians
        bool ascending;
    };
    // The grid search interpolates once per sign change against the series'
    // last value, which may lie cells back when the other series moved the
    // index on: the root stays inside its grid step (0.0123 rad) but no
    // closer, and a Q root may come out above the next P root in the same step
    // (the quantiser's sort puts them in order).
    const Method methods[] = {{"root search", ComputeLsfByRootSearch, 1e-3, true},
                              {"grid search", ComputeLsfByGridSearch, 2.0 * kPi / 512, false}};
    std::mt19937 random(17);
    for (int32_t p : {12, 16}) {
        for (int trial = 0; trial < 60; ++trial) {
            // Mild models as the envelope refit produces, and sharp ones.
            const std::vector<float> a = trial % 2 ? RandomStablePredictor(random, p, 0.7)
                                                   : RandomPolePredictor(random, p, 0.98);
            const std::vector<double> expected = BruteForceLsf(a);
            ASSERT_EQ(int32_t(expected.size()), p);
            for (const Method &m : methods) {
                SCOPED_TRACE(testing::Message() << m.name << " order " << p << " trial " << trial);
                float lsf[21] = {};
                m.convert(state.s->arena, a.data(), lsf, p, state.s);
                // A P root pulled below its Q partner may meet it to float precision.
                if (!m.ascending) std::sort(lsf + 1, lsf + p + 1);
                ExpectAscendingInside(lsf, p, m.ascending);
                for (int32_t k = 1; k <= p; ++k)
                    ASSERT_NEAR(lsf[k], expected[size_t(k - 1)], m.tolerance) << "root " << k;
            }
        }
    }
}

// Without a refinement the grid search is as good as its interpolation: on
// mild models its roots lie within a fortieth of a grid step on average.
TEST(LsfConversion, GridSearchInterpolatesOncePerSignChange) {
    OpenState state(0x1616);
    std::mt19937 random(5);
    double sumError = 0.0;
    int count = 0;
    for (int trial = 0; trial < 40; ++trial) {
        const std::vector<float> a = RandomStablePredictor(random, 16, 0.6);
        const std::vector<double> expected = BruteForceLsf(a);
        float lsf[21] = {};
        ComputeLsfByGridSearch(state.s->arena, a.data(), lsf, 16, state.s);
        std::sort(lsf + 1, lsf + 17);
        for (int32_t k = 1; k <= 16; ++k) {
            sumError += std::fabs(lsf[k] - expected[size_t(k - 1)]);
            ++count;
        }
    }
    EXPECT_LT(sumError / count, 2.0 * kPi / 512 / 40);
}

TEST(LsfConversion, AFlatPredictorGivesEvenlySpacedFrequencies) {
    OpenState state(0x8080);
    for (Conversion convert : {ComputeLsfByRootSearch, ComputeLsfByGridSearch}) {
        for (int32_t p : {12, 16}) {
            std::vector<float> flat(size_t(p + 1), 0.0f);
            // With A = 1 the rotated response is just e^(j w (p + 1) / 2), whose sine and cosine
            // parts take turns to vanish at multiples of pi / (p + 1). For p = 12 the first
            // frequency is pi / 13, about 0.242.
            flat[0] = 1.0f;
            float lsf[21];
            convert(state.s->arena, flat.data(), lsf, p, state.s);
            for (int32_t k = 1; k <= p; ++k) EXPECT_NEAR(lsf[k], kPi * k / (p + 1), 1e-3) << k;
        }
    }
}

TEST(LsfConversion, PolynomialsWithoutInterlacedRootsStillGiveAnAscendingSet) {
    // Zeros outside the unit circle, and coefficients that are not even finite:
    // no search may loop, and the frequencies must stay usable. The grid search
    // walks on into the mirrored half of the grid, whose frequencies beyond pi
    // the quantiser's edge rule, spacing and sort absorb.
    OpenState order12(0x8080), order16(0x1616);
    std::mt19937 random(3);
    std::uniform_real_distribution<float> coefficient(-6.0f, 6.0f);
    struct Method {
        Conversion convert;
        float highest;
    };
    const Method methods[] = {{ComputeLsfByRootSearch, float(kPi) + 1e-6f}, {ComputeLsfByGridSearch, 1e30f}};
    for (const Method &m : methods) {
        for (int trial = 0; trial < 200; ++trial) {
            const OpenState &state = trial % 2 ? order12 : order16;
            const int32_t p = state.s->config.lsfOrder;
            std::vector<float> a(size_t(p + 1));
            a[0] = 1.0f;
            for (int32_t j = 1; j <= p; ++j) a[size_t(j)] = coefficient(random);
            if (trial == 0) a[3] = std::nanf("");
            if (trial == 1) a[1] = INFINITY;
            float lsf[21];
            m.convert(state.s->arena, a.data(), lsf, p, state.s);
            for (int32_t k = 1; k <= p; ++k) {
                ASSERT_TRUE(std::isfinite(lsf[k])) << "trial " << trial << " k " << k;
                ASSERT_GE(lsf[k], 0.0f);
                ASSERT_LE(lsf[k], m.highest);
            }
            // What the quantiser receives is ordered; the final sort takes care of the rest.
            float q[21];
            int32_t record[23];
            QuantiseChannelLsf(state.s->arena, 0, lsf, q, record, state.s->lsfPredictorMemory->channel[0], state.s);
            for (int32_t k = 2; k <= p; ++k) ASSERT_GE(q[k], q[k - 1]);
        }
    }
}

// A sum polynomial whose series never changes sign: the grid walk would find
// no root however far it went, and must give up after a period instead of
// hanging; the quantiser still gets an ascending set.
TEST(LsfConversion, GridSearchEndsOnASeriesWithoutSignChange) {
    OpenState state(0x8080);
    const int32_t p = state.s->config.lsfOrder;
    ASSERT_EQ(p % 2, 0);
    const int32_t h = p / 2;
    // B[h] = 1, B[h - 1] = a1 + ap - 1 = 0, and a_h chosen so that B[0] = 20:
    // the series is 10 + cos(h w) > 0 everywhere.
    std::vector<float> a(size_t(p + 1), 0.0f);
    a[0] = 1.0f;
    a[1] = 1.0f;
    a[size_t(h)] = 20.0f;
    float lsf[21];
    ComputeLsfByGridSearch(state.s->arena, a.data(), lsf, p, state.s);
    for (int32_t k = 1; k <= p; ++k) ASSERT_TRUE(std::isfinite(lsf[k])) << k;
    for (int32_t k = 2; k <= p; ++k) EXPECT_GT(lsf[k], lsf[k - 1]) << k;
}

TEST(LsfConversion, ChebyshevTableIsBuiltOnceForAnOrder) {
    OpenState state(0x8080);
    LsfSearchTables *t = state.s->lsfSearchTables;
    ASSERT_EQ(t->builtOrder, 0);
    std::mt19937 random(1);
    const std::vector<float> a = RandomStablePredictor(random, 12, 0.6);
    float lsf[21];
    ComputeLsfByRootSearch(state.s->arena, a.data(), lsf, 12, state.s);
    EXPECT_EQ(t->builtOrder, 12);
    // T_0 = 1/2, T_1 = x, T_2 = 2x^2 - 1, T_3 = 4x^3 - 3x, T_4 = 8x^4 - 8x^2 + 1.
    const double expected[] = {0.5, 1, 2, -1, 4, -3, 8, -8, 1};
    for (int i = 0; i < 9; ++i) EXPECT_EQ(t->chebyshev[i], expected[i]) << i;
    // A marked entry survives the next call of the same order: no rebuild.
    const double kept = t->chebyshev[0];
    // A rebuild would put 0.5 back here, so finding 0.25 after the call proves that the table was
    // reused. The frequencies of that call are not checked, because they come from the altered
    // table.
    t->chebyshev[0] = 0.25;
    ComputeLsfByRootSearch(state.s->arena, a.data(), lsf, 12, state.s);
    EXPECT_EQ(t->chebyshev[0], 0.25);
    t->chebyshev[0] = kept;
    // A higher order rebuilds.
    const std::vector<float> b = RandomStablePredictor(random, 16, 0.6);
    ComputeLsfByRootSearch(state.s->arena, b.data(), lsf, 16, state.s);
    EXPECT_EQ(t->builtOrder, 16);
}

TEST(LsfConversion, NewtonStepFindsTheLargestRootAndDeflates) {
    // (x - 0.5)(x + 0.25)(x - 0.9) = x^3 - 1.15 x^2 + 0.1 x + 0.1125
    double s[4] = {1.0, -1.15, 0.1, 0.1125};
    double x = 1.0;
    FindNextRootNewton(s, 3, 1e-12, &x);
    EXPECT_NEAR(x, 0.9, 1e-9);
    EXPECT_NEAR(s[1], -0.25, 1e-9);  // x^2 - 0.25 x - 0.125 is left
    EXPECT_NEAR(s[2], -0.125, 1e-9);
    // The degree drops by one with each root taken out, and x goes in as the root just found. That
    // is a valid start, since it lies above those that remain.
    FindNextRootNewton(s, 2, 1e-12, &x);
    EXPECT_NEAR(x, 0.5, 1e-9);
    FindNextRootNewton(s, 1, 1e-12, &x);
    EXPECT_NEAR(x, -0.25, 1e-9);
}

// --- Prediction polynomials ----------------------------------------------------

TEST(LsfPredictor, LevinsonSolvesTheNormalEquationsAndStepDownInvertsIt) {
    std::mt19937 random(21);
    OpenState state(0x1616);
    // Order 1 has no inner coefficients to update, and order 20 fills the 21-entry arrays to the
    // end.
    for (int32_t p : {1, 12, 16, 20}) {
        for (int trial = 0; trial < 10; ++trial) {
            // Lags of a true AR process from its impulse response; moderate reflections,
            // so the response has died out within its 8000 samples.
            const std::vector<float> single = RandomStablePredictor(random, p, 0.5);
            const std::vector<double> model(single.begin(), single.end());
            std::vector<double> h(8000, 0.0);
            for (size_t t = 0; t < h.size(); ++t) {
                double v = t == 0 ? 1.0 : 0.0;
                // Runs the all-pole filter 1 / A on a unit impulse. With p = 1 and a_1 = 0.5 the
                // response is 1, -0.5, 0.25 and so on, its normalised lag 1 is -0.5, and the
                // solver has to return a_1 = 0.5.
                for (int32_t j = 1; j <= p && size_t(j) <= t; ++j) v -= model[size_t(j)] * h[t - size_t(j)];
                h[t] = v;
            }
            std::vector<double> r(static_cast<size_t>(p + 1), 0.0);
            for (int32_t k = 0; k <= p; ++k)
                for (size_t t = 0; t + size_t(k) < h.size(); ++t) r[size_t(k)] += h[t] * h[t + size_t(k)];
            // Goes downwards so that r[0], the divisor, is changed last. Upwards it would become 1
            // first and leave the other lags unscaled.
            for (int32_t k = p; k >= 0; --k) r[size_t(k)] /= r[0];
            float a[21], k1[21], k2[21];
            SolveLevinsonDurbin(state.s->arena, p, r.data(), a, k1);
            for (int32_t j = 1; j <= p; ++j) EXPECT_NEAR(a[j], model[size_t(j)], 2e-3) << "order " << p << " coef " << j;
            // Normal equations: sum_j a_j r(|i - j|) = -r(i).
            for (int32_t i = 1; i <= p; ++i) {
                double sum = r[size_t(i)];
                for (int32_t j = 1; j <= p; ++j) sum += a[j] * r[size_t(std::abs(i - j))];
                EXPECT_NEAR(sum, 0.0, 1e-4);
            }
            // Takes only the finished predictor and has to recover the reflections that the
            // Levinson recursion met on its way up.
            PredictorToReflection(p, a, k2);
            for (int32_t j = 1; j <= p; ++j) EXPECT_NEAR(k2[j], k1[j], 1e-3) << "order " << p << " stage " << j;
        }
    }
}

TEST(LsfPredictor, CepstrumAndItsRefitAgreeWithTheModel) {
    std::mt19937 random(23);
    OpenState state(0x1616);
    for (int32_t p : {12, 16}) {
        const std::vector<float> a = RandomStablePredictor(random, p, 0.7);
        std::vector<float> c(static_cast<size_t>(2 * p + 1)), b(static_cast<size_t>(p + 1));
        PredictorToCepstrum(p, a.data(), c.data(), 2 * p);
        // ln |1 / A| = sum c_n cos(n w), so c_n = (2 / pi) integral of ln |1 / A| cos(n w) over 0 .. pi.
        const int steps = 8192;
        for (int32_t t = 1; t <= 2 * p; ++t) {
            double sum = 0.0;
            for (int i = 0; i < steps; ++i) {
                // Takes the midpoint of each step. The step width pi / steps cancels the pi in 2 /
                // pi, which leaves the factor 2 / steps used below.
                const double w = kPi * (i + 0.5) / steps;
                // std::norm is the squared magnitude, so -0.5 times its logarithm is ln |1 / A|.
                sum += -0.5 * std::log(std::norm(RotatedResponse(a, w))) * std::cos(t * w);
            }
            EXPECT_NEAR(c[size_t(t)], 2.0 * sum / steps, 1e-4) << "order " << p << " term " << t;
        }
        // The cepstrum of a true order-p model is fitted exactly by that model.
        FitPredictorToCepstrum(state.s->arena, 2 * p, p, c.data(), b.data());
        for (int32_t j = 1; j <= p; ++j) EXPECT_NEAR(b[size_t(j)], a[size_t(j)], 1e-3) << "order " << p;
    }
}

// --- Quantiser ----------------------------------------------------------------

// Frequencies of a plausible envelope model.
std::vector<float> EnvelopeLsf(EncoderState *s, std::mt19937 &random) {
    const int32_t p = s->config.lsfOrder;
    const std::vector<float> a = RandomStablePredictor(random, p, 0.6);
    std::vector<float> lsf(21, 0.0f);
    ComputeLsfByGridSearch(s->arena, a.data(), lsf.data(), p, s);
    return lsf;
}

// The factor 0.999 allows for float rounding when the gap is recomputed from two stored
// frequencies.
void ExpectAscendingWithGaps(const float *q, int32_t p) {
    for (int32_t k = 2; k <= p; ++k)
        ASSERT_GE(q[k] - q[k - 1], kLsfFinalGapSecond * 0.999f) << "between " << k - 1 << " and " << k;
}

TEST(LsfQuantiser, FirstFrameIsCodedWithoutPredictionThenPredicted) {
    for (uint32_t code : {0x8080u, 0x14440u, 0x34448u}) {
        OpenState state(code);
        EncoderState *s = state.s;
        const VariantConfig &c = s->config;
        const int32_t p = c.lsfOrder;
        std::mt19937 random(code);
        // Kept apart from the encoder's memory and advanced only by ReconstructQuantisedLsf, so
        // the test follows the decoder through all four frames and does not merely read back what
        // the encoder stored.
        float decoderMemory[2][21] = {};
        for (int frame = 0; frame < 4; ++frame) {
            for (int32_t ch = 0; ch < c.channelCount; ++ch) {
                SCOPED_TRACE(testing::Message() << std::hex << code << std::dec << " frame " << frame << " ch " << ch);
                const std::vector<float> lsf = EnvelopeLsf(s, random);
                float q[21], expected[21];
                int32_t record[23] = {};
                float *memory = s->lsfPredictorMemory->channel[ch];
                QuantiseChannelLsf(s->arena, ch, lsf.data(), q, record, memory, s);
                // Checked for each channel because the depth belongs to the frame. If it advanced
                // with each channel, the second channel of a stereo variant would already be
                // predicted in frame 0, from a memory that holds nothing yet.
                EXPECT_EQ(s->lsfQuantiser->predictionDepth, frame == 0 ? 0 : 1) << "advances once per frame";
                // Layout of the record: word 0 picks the predictor set, word 1 the first-stage
                // row, and the words from 2 on the second-stage row of each split.
                ASSERT_GE(record[0], 0);
                ASSERT_LT(record[0], c.lsfSetCount);
                ASSERT_LT(record[1], c.lsfFirstStageSize);
                for (int32_t k = 0; k < c.lsfSplitCount; ++k) ASSERT_LT(record[2 + k], c.lsfSecondStageSize);
                // What the decoder rebuilds from the record: no prediction on the first frame.
                const float *coefficients = s->lsfQuantiser->predictor + 20 * record[0];
                float normaliser[20], predicted[20];
                for (int32_t j = 0; j < p; ++j) {
                    // From the second frame on, the codebook part is weighted with what prediction
                    // leaves over. A coefficient of 0.4 and a remembered value of 1.0 give a
                    // predicted part of 0.4 and a normaliser of 0.6.
                    normaliser[j] = frame == 0 ? 1.0f : 1.0f - coefficients[j];
                    predicted[j] = frame == 0 ? 0.0f : coefficients[j] * decoderMemory[ch][j];
                }
                ReconstructQuantisedLsf(s->lsfQuantiser->codebook, &c, record, normaliser, predicted,
                                        decoderMemory[ch], expected);
                // Exact equality, not a tolerance: a rounding difference here would enter the
                // memory and be carried into later frames by the prediction, so encoder and
                // decoder would drift apart.
                for (int32_t k = 1; k <= p; ++k) ASSERT_EQ(q[k], expected[k]) << k;
                for (int32_t j = 0; j < p; ++j) ASSERT_EQ(memory[j], decoderMemory[ch][j]) << j;
                ExpectAscendingWithGaps(q, p);
            }
        }
    }
}

TEST(LsfQuantiser, QuantisedFrequenciesStayAscendingAndCloseToTheInput) {
    for (uint32_t code : {0x8080u, 0x1110u, 0x1616u, 0x32224u, 0x14432u}) {
        OpenState state(code);
        EncoderState *s = state.s;
        const int32_t p = s->config.lsfOrder;
        std::mt19937 random(code + 1);
        double error = 0.0;
        int count = 0;
        for (int frame = 0; frame < 200; ++frame) {
            const std::vector<float> lsf = EnvelopeLsf(s, random);
            float q[21];
            int32_t record[23];
            QuantiseChannelLsf(s->arena, 0, lsf.data(), q, record, s->lsfPredictorMemory->channel[0], s);
            ExpectAscendingWithGaps(q, p);
            // Sums absolute errors in radians over all frames and coefficients; at order 12 the
            // mean below is taken over 200 * 12 = 2400 values.
            for (int32_t k = 1; k <= p; ++k, ++count) error += std::fabs(q[k] - lsf[size_t(k)]);
        }
        // Frames of unrelated random models: the hardest case for a predictive quantiser.
        EXPECT_LT(error / count, 0.08) << std::hex << code;
    }
}

TEST(LsfQuantiser, DegenerateInputIsAbsorbed) {
    OpenState state(0x1616);
    EncoderState *s = state.s;
    const int32_t p = s->config.lsfOrder;
    // The columns are the first, the middle and the last frequency. The rows are all zeros, all
    // equal near pi, and ends far outside 0 to pi on both sides.
    const float inputs[][3] = {{0.0f, 0.0f, 0.0f}, {3.0f, 3.0f, 3.0f}, {-20.0f, 1.0f, 40.0f}};
    for (const float *fill : inputs) {
        float lsf[21], q[21];
        for (int32_t k = 1; k <= p; ++k) lsf[k] = k == 1 ? fill[0] : (k == p ? fill[2] : fill[1]);
        int32_t record[23];
        // The three inputs share one predictor memory, so each must also leave it fit for the
        // next.
        QuantiseChannelLsf(s->arena, 0, lsf, q, record, s->lsfPredictorMemory->channel[0], s);
        for (int32_t k = 1; k <= p; ++k) ASSERT_TRUE(std::isfinite(q[k]));
        for (int32_t k = 2; k <= p; ++k) ASSERT_GT(q[k], q[k - 1]);
    }
}

TEST(LsfQuantiser, EdgeRulePullsOutlyingEndsBackHalfway) {
    struct Case {
        float first, last, firstAfter, lastAfter;
    };
    // Only a first value below -10 or a last value above 10 moves, to the midpoint between itself
    // and that limit: -12 becomes -11 and 30 becomes 20. The limits themselves stay, and an end
    // that is out on the other side is left alone, such as a last value of -30.
    const Case cases[] = {
        {-12.0f, 12.0f, -11.0f, 11.0f}, {-10.0f, 10.0f, -10.0f, 10.0f}, {-9.0f, 9.0f, -9.0f, 9.0f},
        {0.5f, 2.5f, 0.5f, 2.5f},       {-30.0f, -30.0f, -20.0f, -30.0f}, {30.0f, 30.0f, 30.0f, 20.0f},
    };
    for (const Case &k : cases) {
        float first = k.first, last = k.last;
        ApplyLsfEdgeRule(&first, &last);
        EXPECT_EQ(first, k.firstAfter) << k.first;
        EXPECT_EQ(last, k.lastAfter) << k.last;
    }
}

// A small hand-made quantiser: order 4, one split, duplicated rows and sets.
struct TinyQuantiser {
    VariantConfig config{};
    float codebook[1600] = {};
    TinyQuantiser() {
        config.lsfOrder = 4;
        config.lsfSetCount = 2;
        config.lsfFirstStageSize = 4;
        config.lsfSecondStageSize = 2;
        config.lsfSplitCount = 1;
        config.lsfSplitBounds[0] = 0;
        config.lsfSplitBounds[1] = 4;
        config.lowRateMono = 0;
        // Rows 0 to 3 are the first stage and rows 4 and 5 the second. Rows 1 and 2 are equal, as
        // are 4 and 5, so that a choice between them can rest only on the search order.
        const float rows[6][4] = {{0.5f, 1.0f, 1.5f, 2.0f}, {0.6f, 1.2f, 1.8f, 2.4f}, {0.6f, 1.2f, 1.8f, 2.4f},
                                  {0.3f, 0.9f, 1.4f, 2.6f}, {0.0f, 0.0f, 0.0f, 0.0f}, {0.0f, 0.0f, 0.0f, 0.0f}};
        for (int r = 0; r < 6; ++r)
            for (int j = 0; j < 4; ++j) codebook[20 * r + j] = rows[r][j];
    }
};

TEST(LsfQuantiser, EqualScoresKeepTheEarlierRowSetAndCandidate) {
    OpenState state(0x8080);  // for its arena
    TinyQuantiser t;
    const float l[5] = {0.0f, 0.6f, 1.2f, 1.8f, 2.4f};
    float w[5];
    ComputeLsfWeights(l, w, 4);
    // Two identical sets without prediction: set 0 must win; rows 1 and 2 tie: row 1 wins;
    // second-stage rows 0 and 1 tie: row 0 wins.
    float targets[40], normalisers[40], predicted[40];
    for (int s = 0; s < 2; ++s)
        for (int j = 0; j < 20; ++j) {
            // The target is rows 1 and 2 exactly, and with unit normalisers and no prediction both
            // reach zero error. The copy from l shifts by one, because l counts from 1 and the
            // targets from 0.
            targets[20 * s + j] = j < 4 ? l[j + 1] : 0.0f;
            normalisers[20 * s + j] = 1.0f;
            predicted[20 * s + j] = 0.0f;
        }
    // Ties have to fall the same way with the low-rate flag clear and set.
    for (uint16_t lowRate : {0, 1}) {
        t.config.lowRateMono = lowRate;
        float q[5], memory[4];
        // Starts at -1, which is no valid row, so a word that the search leaves unwritten cannot
        // pass for a choice of 0.
        int32_t record[23] = {-1, -1, -1};
        SearchLsfCodebooks(state.s->arena, l, targets, w, q, t.codebook, normalisers, predicted, memory, record, &t.config);
        EXPECT_EQ(record[0], 0);
        EXPECT_EQ(record[1], 1);
        EXPECT_EQ(record[2], 0);
        for (int j = 0; j < 4; ++j) EXPECT_FLOAT_EQ(memory[j], l[j + 1]);
    }
}

// The four-rows-a-vector search against the plain one: the same rows, memory
// and reconstruction for every variant's codebooks.
TEST(LsfQuantiser, SearchChoosesAsThePlainOneRowSearch) {
    std::mt19937 random(31);
    std::uniform_real_distribution<float> jitter(-0.15f, 0.15f), weight(1.0f, 11.0f), scale(0.5f, 1.5f);
    for (uint32_t entry = 0; entry < QAR_CATALOGUE_SIZE; ++entry) {
        OpenState state(CatalogueEntry(entry)->variantCode);
        ASSERT_NE(state.s, nullptr);
        const VariantConfig &c = state.s->config;
        const int32_t p = c.lsfOrder;
        const float *codebook = state.s->lsfQuantiser->codebook;
        for (int trial = 0; trial < 40; ++trial) {
            // Targets near codebook sums, so that close calls between rows happen.
            const float *base = codebook + 20 * (trial % c.lsfFirstStageSize);
            float l[21] = {}, w[21] = {}, targets[40] = {}, normalisers[40] = {}, predicted[40] = {};
            // Evenly spaced frequencies, as a flat predictor has, moved by up to 0.15 each way. At
            // order 12 the spacing is about 0.24, so neighbours can come very close or even change
            // places.
            for (int32_t j = 0; j < p; ++j) l[j + 1] = 3.14159265f * float(j + 1) / float(p + 1) + jitter(random);
            // Each third trial uses unit weights, where the score is a plain squared error.
            for (int32_t j = 1; j <= p; ++j) w[j] = trial % 3 ? weight(random) : 1.0f;
            for (int s = 0; s < 2; ++s)
                for (int32_t j = 0; j < p; ++j) {
                    targets[20 * s + j] = base[j] + jitter(random);
                    normalisers[20 * s + j] = scale(random);
                    predicted[20 * s + j] = 0.1f * jitter(random);
                }
            int32_t got[23] = {}, want[23] = {};
            float q[21], memory[20];
            SearchLsfCodebooks(state.s->arena, l, targets, w, q, codebook, normalisers, predicted, memory, got, &c);
            float plainQ[21], plainMemory[20];
            SearchLsfCodebooksPlain(state.s->arena, l, targets, w, plainQ, codebook, normalisers, predicted,
                                    plainMemory, want, &c);
            // Two words for the set and the first stage, then one for each split; the remaining
            // words are not compared.
            for (int32_t k = 0; k < 2 + c.lsfSplitCount; ++k)
                ASSERT_EQ(got[k], want[k]) << "entry " << entry << " trial " << trial << " word " << k;
            // Compared as bytes, because the two searches have to agree to the last bit: the
            // memory feeds the prediction of the next frame. It starts at index 1, as q[0] holds
            // no frequency.
            ASSERT_EQ(std::memcmp(q + 1, plainQ + 1, sizeof(float) * p), 0) << "entry " << entry << " trial " << trial;
            ASSERT_EQ(std::memcmp(memory, plainMemory, sizeof(float) * p), 0) << "entry " << entry << " trial " << trial;
        }
    }
}

}  // namespace
