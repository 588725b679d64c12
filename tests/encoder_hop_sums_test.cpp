// The transient detector's hop sums, formed side by side, against their plain
// one-hop-at-a-time forms (kept here as the reference), and the whole
// detector against the hop-by-hop detector it replaced: the same bits on
// random input of every length, hop and count in use.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "api/variant_catalogue.h"
#include "dsp/vector_math.h"
#include "encoder/analysis.h"
#include "encoder/hop_sums.h"
#include "encoder/processor_check.h"

namespace reference {
namespace {

// Each hop's block is windowed into float storage first, so each product is rounded to float
// before the sums are taken in double. Both the rounding and the left-to-right order of additions
// are part of the expected result, since the test compares bits.
void LagPairs(const float *run, int32_t step, int32_t count, const float *window, int32_t length, double *lag0,
              double *lag1) {
    // At least one element, so data() points at real storage even when length is 0.
    std::vector<float> x(length > 0 ? length : 1);
    for (int32_t k = 0; k < count; ++k) {
        MultiplyVectors(length, run + k * step, window, x.data());
        double s0 = 0.0, s1 = 0.0;
        for (int32_t i = 0; i < length; ++i) s0 += double(x[i]) * x[i];
        // Lag 1 has one term fewer than lag 0: length 3 gives x0*x1 + x1*x2, while lengths 0 and 1
        // give zero.
        for (int32_t i = 0; i + 1 < length; ++i) s1 += double(x[i]) * x[i + 1];
        lag0[k] = s0;
        lag1[k] = s1;
    }
}

// The start value goes in before the first square rather than after the last, because the two
// orders can round differently. Length 0 returns start itself.
void Squares(const float *run, int32_t step, int32_t count, int32_t length, double start, double *out) {
    for (int32_t k = 0; k < count; ++k) {
        double s = start;
        for (int32_t i = 0; i < length; ++i) s += double(run[k * step + i]) * run[k * step + i];
        out[k] = s;
    }
}

// Each error takes a sample plus c[k] times the sample before it, so a hop reads length + 1
// floats, from v[0] to v[length].
void Errors(const float *run, int32_t step, int32_t count, int32_t length, const double *c, double *out) {
    for (int32_t k = 0; k < count; ++k) {
        const float *v = run + k * step;
        double e = 0.0;
        for (int32_t i = 0; i < length; ++i) {
            const double r = v[i + 1] + c[k] * v[i];
            e += r * r;
        }
        out[k] = e;
    }
}

// The detector as it was first written: one hop after another over a shifted
// history, each hop's sums formed on their own; the decision from the sums is
// the detector's own.

void DetectTransients(ScratchArena *arena, const float *frame, int32_t tonalFlag, int32_t *shortRequest,
                      int32_t *mediumRequest, EncoderState *state) {
    const VariantConfig &c = state->config;
    TransientDetectorState *d = state->transientDetector;
    int32_t shortReq = d->carriedShortRequest ? 1 : 0;
    int32_t mediumReq = 0;
    // The request carried over from the previous frame is used up here, before the early return,
    // so it counts once even when there are no hops to examine.
    d->carriedShortRequest = 0;
    const int32_t W = d->windowLength, H = d->hop, U = d->errorSpan, G = d->levelSpan;
    if (W <= 0 || H <= 0) {
        *shortRequest = shortReq;
        *mediumRequest = mediumReq;
        return;
    }
    const int32_t L = c.longBlockLength, S = c.shortBlockLength;
    // Whole hops only; integer division drops any remainder of the block.
    const int32_t n = L / H;
    const float shortThreshold = tonalFlag ? d->thresholds[2] : d->thresholds[1];
    const float mediumThreshold = tonalFlag ? d->thresholds[3] : d->thresholds[0];
    std::vector<float> windowed(W);
    for (int32_t ch = 0; ch < c.channelCount; ++ch) {
        float *hist = d->history[ch];
        for (int32_t k = 0; k < n; ++k) {
            // The history spans hist[0] to hist[W], and the H new samples fill its end, from
            // hist[W - H + 1] to hist[W]. Reading starts past the middle of the block and runs
            // into the next one: with L = 2048, S = 256 and H dividing L, the hops cover positions
            // 1152 to 3199, and the next frame continues from there.
            GatherChannelSegment(L / 2 + S / 2 + k * H, H, ch, frame, hist + W - H + 1, L, c.channelCount);
            // Starting from the guard keeps the level above zero in silence, provided the guard is
            // positive. The sum takes the G samples before hist[W], while the window below covers
            // hist[1] to hist[W].
            double energy = kTransientLevelGuard;
            for (int32_t m = W - G; m < W; ++m) energy += static_cast<double>(hist[m]) * hist[m];
            MultiplyVectors(W, hist + 1, d->window, windowed.data());
            double lags[2] = {1.0, 0.0};
            ComputeNormalisedAutocorrelation(windowed.data(), W, lags, 1, 0);
            // Lag 0 is pinned to 1 and only lag 1 is weighted, so the weight changes the ratio
            // from which the first-order predictor is solved.
            lags[0] = 1.0;
            lags[1] *= d->lagWeight;
            float predictor[2], reflection[2];
            SolveLevinsonDurbin(arena, 1, lags, predictor, reflection);
            // The error is measured with the predictor of the hop before, so it tells how well the
            // earlier signal foretells this one. The predictor just solved is stored only after
            // the decision; storing it sooner would change what is measured. The first hop of a
            // frame uses the one left by the previous frame.
            const double previousA1 = d->previousPredictor[ch];
            double e = 0.0;
            // The first step reads hist[W - U - 1], so U must be smaller than W.
            for (int32_t m = W - U; m < W; ++m) {
                const double r = hist[m] + previousA1 * hist[m - 1];
                e += r * r;
            }
            // Both requests are passed by address through the hops of all channels, so one pair of
            // answers serves the whole frame. The flag marks the last hop of a channel.
            DecideTransientHop(d, ch, energy, e, shortThreshold, mediumThreshold, k == n - 1, &shortReq, &mediumReq);
            d->previousPredictor[ch] = predictor[1];
            // Moves the history down by one hop to make room for the next gather. Ascending order
            // is needed because source and target may overlap. With W = 8 and H = 2, hist[3..8]
            // moves to hist[1..6], and the next hop fills hist[7..8].
            for (int32_t m = 1; m <= W - H; ++m) hist[m] = hist[m + H];
        }
    }
    *shortRequest = shortReq;
    *mediumRequest = mediumReq;
}

}  // namespace
}  // namespace reference

namespace {

// Stricter than ==, which takes 0.0 and -0.0 as equal, and also usable for NaN, which == never
// matches even to itself.
bool SameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// The forms this machine runs: the 128-bit one (0), and the 256-bit one (1)
// where it is built and the processor has it.
std::vector<int32_t> HopSumForms() {
    std::vector<int32_t> forms = {0};
    if (WideKernelsBuilt() && HasWideVectors()) forms.push_back(1);
    return forms;
}

// Mostly noise at 16-bit scale, with runs of silence, steps, tiny values and,
// when asked, values whose squares overflow.
std::vector<float> Samples(std::mt19937 &rng, size_t n, bool extremes) {
    std::normal_distribution<float> gauss(0.0f, 3000.0f);
    std::uniform_int_distribution<int> kind(0, 99);
    std::vector<float> v(n);
    for (float &x : v) {
        const int k = kind(rng);
        // Of 100 draws, five give zero, two give negative zero and two give values around 3e-27,
        // whose squares are far below the float range but still fit a double, so squaring in float
        // would show.
        if (k < 5) x = 0.0f;
        else if (k < 7) x = -0.0f;
        else if (k < 9) x = 1e-30f * gauss(rng);
        else if (extremes && k < 10) x = k % 2 ? 3e38f : -std::numeric_limits<float>::infinity();
        else x = gauss(rng);
    }
    return v;
}

TEST(HopSums, SideBySideSumsEqualThePlainSums) {
    std::mt19937 rng(41);
    // Lengths on and next to multiples of 4 and 8 exercise the leftovers after full vectors, and 0
    // and 1 the empty sums.
    const int32_t lengths[] = {0, 1, 2, 3, 4, 5, 7, 8, 9, 63, 255, 256, 257, 511, 512, 1023, 1024, 2048};
    // Counts from 1 to 17 leave varied remainders when hops are taken in groups, and step 3 makes
    // neighbouring hops overlap at most lengths and start at unaligned places.
    for (bool extremes : {false, true})
        for (int32_t step : {64, 128, 3})
            for (int32_t count = 1; count <= 17; ++count)
                for (int32_t length : lengths) {
                    // The furthest float read is at (count - 1) * step + length. With step 64,
                    // count 2 and length 5 that is index 69, well within the 134 floats allocated.
                    const size_t runLength = size_t(step) * count + length + 1;
                    const std::vector<float> run = Samples(rng, runLength, extremes);
                    std::vector<float> window(length + 1);
                    std::uniform_real_distribution<float> u(0.0f, 1.0f);
                    for (float &w : window) w = u(rng);
                    std::vector<double> coefficients(count);
                    for (double &c : coefficients) c = double(u(rng) * 2.0f - 1.0f);
                    std::vector<double> got0(count), got1(count), want0(count), want1(count);
                    std::vector<double> wantSquares(count), wantErrors(count);
                    const std::string where = "step " + std::to_string(step) + " count " + std::to_string(count) +
                                              " length " + std::to_string(length) + (extremes ? " extremes" : "");

                    reference::LagPairs(run.data(), step, count, window.data(), length, want0.data(), want1.data());
                    reference::Squares(run.data() + 1, step, count, length, 1.0, wantSquares.data());
                    reference::Errors(run.data(), step, count, length, coefficients.data(), wantErrors.data());
                    // The expected sums are formed once and serve each form. The got arrays are
                    // reused, so each kernel's results are checked before the next call overwrites
                    // them.
                    for (int32_t wide : HopSumForms()) {
                        const std::string form = where + (wide ? " 256-bit" : " 128-bit");
                        SumWindowedLagPairs(run.data(), step, count, window.data(), length, got0.data(),
                                            got1.data(), wide);
                        for (int32_t k = 0; k < count; ++k) {
                            ASSERT_TRUE(SameBits(got0[k], want0[k])) << form << " hop " << k << " lag 0";
                            ASSERT_TRUE(SameBits(got1[k], want1[k])) << form << " hop " << k << " lag 1";
                        }
                        SumSquaresFrom(run.data() + 1, step, count, length, 1.0, got0.data(), wide);
                        for (int32_t k = 0; k < count; ++k)
                            ASSERT_TRUE(SameBits(got0[k], wantSquares[k])) << form << " hop " << k << " squares";
                        SumPredictionErrors(run.data(), step, count, length, coefficients.data(), got0.data(), wide);
                        for (int32_t k = 0; k < count; ++k)
                            ASSERT_TRUE(SameBits(got0[k], wantErrors[k])) << form << " hop " << k << " errors";
                    }
                }
}

// Ties an encoder state to a scope, so it is released even when an ASSERT leaves the test early.
// The constructor uses EXPECT because ASSERT returns from the function, which a constructor does
// not allow; the test therefore checks the pointer itself.
struct OpenEncoder {
    EncoderState *s = nullptr;
    explicit OpenEncoder(uint32_t code) { EXPECT_EQ(InitEncoderState(&s, code), 0); }
    ~OpenEncoder() { ReleaseEncoderState(&s); }
};

// Compares the state that lasts between frames, so a difference is caught even before it alters a
// decision. The sizeof comparisons need these members to stay in-place arrays; with pointers they
// would compare addresses.
void ExpectSameDetector(const TransientDetectorState &a, const TransientDetectorState &b, const std::string &where) {
    ASSERT_EQ(std::memcmp(a.history, b.history, sizeof a.history), 0) << where;
    ASSERT_EQ(std::memcmp(a.previousPredictor, b.previousPredictor, sizeof a.previousPredictor), 0) << where;
    ASSERT_EQ(std::memcmp(a.levelHistory, b.levelHistory, sizeof a.levelHistory), 0) << where;
    ASSERT_EQ(std::memcmp(a.errorHistory, b.errorHistory, sizeof a.errorHistory), 0) << where;
    ASSERT_EQ(a.carriedShortRequest, b.carriedShortRequest) << where;
}

// Every catalogue entry: frames of noise, bursts, decays and silence through
// both detectors, with the tonal thresholds now and then; the fast one with
// every form of the sums the machine runs.
TEST(HopSums, DetectorDecidesAsTheHopByHopDetector) {
    std::mt19937 rng(7);
    for (int32_t wide : HopSumForms())
        for (uint32_t entry = 0; entry < QAR_CATALOGUE_SIZE; ++entry) {
            const uint32_t code = CatalogueEntry(entry)->variantCode;
            // Two encoders of the same variant, because the detector changes its own state and
            // each side must build up its history separately.
            OpenEncoder fast(code), plain(code);
            ASSERT_TRUE(fast.s && plain.s);
            // Overrides the choice made at initialisation, so the form under test is the one that
            // runs.
            fast.s->wideKernels = wide;
            const int32_t L = fast.s->config.longBlockLength, K = fast.s->config.channelCount;
            // Three blocks of K * L samples: the previous, the current and the one ahead, into
            // which the detector reads.
            std::vector<float> buffer(size_t(3 * K * L), 0.0f);
            std::normal_distribution<float> gauss(0.0f, 1.0f);
            std::uniform_int_distribution<int> pick(0, 5);
            float level = 1000.0f;
            for (int frame = 0; frame < 24; ++frame) {
                const int kind = pick(rng);
                // Drops the oldest block and moves the other two forward, leaving the last third
                // to be filled with new signal.
                std::copy(buffer.begin() + K * L, buffer.end(), buffer.begin());
                for (int32_t i = 0; i < K * L; ++i) {
                    // Channels lie one after another, L samples each, so the remainder is the time
                    // within a channel and an onset falls at the same place in all of them.
                    const int32_t t = i % L;
                    float amplitude = level;
                    if (kind == 0) amplitude = 0.0f;
                    if (kind == 1 && t > L / 3) amplitude = 20000.0f;  // onset
                    // The amplitude falls by a factor of about e^-8, or 0.0003, over the block: a
                    // level of 1000 ends near 0.3, where rounding yields mostly zeros.
                    if (kind == 2) amplitude = level * std::exp(-8.0f * float(t) / float(L));  // decay
                    buffer[size_t(2 * K * L + i)] = std::round(amplitude * gauss(rng));
                }
                // Set after the block is filled, so the new level first applies to the next frame,
                // giving steps between blocks of steady noise.
                if (kind == 3) level = 30.0f + 3000.0f * std::abs(gauss(rng));
                const int32_t tonal = pick(rng) == 0;
                // The reference writes both results on every path, so a request the fast detector
                // failed to write would stay at -1 and stand out.
                int32_t fastShort = -1, fastMedium = -1, plainShort = -1, plainMedium = -1;
                const float *current = buffer.data() + K * L;
                DetectTransients(fast.s->arena, current, tonal, &fastShort, &fastMedium, fast.s);
                reference::DetectTransients(plain.s->arena, current, tonal, &plainShort, &plainMedium, plain.s);
                const std::string where = "entry " + std::to_string(entry) + " frame " + std::to_string(frame) +
                                          (wide ? " 256-bit" : " 128-bit");
                ASSERT_EQ(fastShort, plainShort) << where;
                ASSERT_EQ(fastMedium, plainMedium) << where;
                ExpectSameDetector(*fast.s->transientDetector, *plain.s->transientDetector, where);
            }
        }
}

}  // namespace
