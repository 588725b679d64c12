// The decoder: its set-up against the encoder's, the stages of frame synthesis
// against the encoder's own reconstruction, the sparse envelope against the
// exact evaluation, the inverse transform against the forward one, and frames
// of arbitrary bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <vector>

#include "api/heap.h"
#include "api/variant_catalogue.h"
#include "bitstream/frame_layout.h"
#include "decoder/decoder_stages.h"
#include "decoder/decoder_state.h"
#include "dsp/fft.h"
#include "dsp/lapped_transform.h"
#include "dsp/lsf_power.h"
#include "encoder/analysis.h"
#include "encoder/encoder_state.h"
#include "qar/qar.h"
#include "tables/codec_constants.h"

namespace {

// Ties one decoder state to the scope of a test. The constructor drops the result of
// InitDecoderState, so a test has to check state against null before it reads through it. The
// holder owns the pointer and must not be copied, since a copy would release the same state a
// second time.
struct DecoderHolder {
    DecoderState *state = nullptr;
    explicit DecoderHolder(uint32_t code) { InitDecoderState(&state, code); }
    ~DecoderHolder() { ReleaseDecoderState(&state); }
};
struct EncoderHolder {
    EncoderState *state = nullptr;
    explicit EncoderHolder(uint32_t code) { InitEncoderState(&state, code); }
    ~EncoderHolder() { ReleaseEncoderState(&state); }
};

// Reads the codes from the catalogue's own table, so a variant added there is covered by the
// set-up test without a change here.
std::vector<uint32_t> AllVariantCodes() {
    int count = 0;
    const VariantLookup *rows = VariantCodeTable(&count);
    std::vector<uint32_t> codes;
    for (int i = 0; i < count; ++i) codes.push_back(rows[i].variantCode);
    return codes;
}

// ---------------------------------------------------------------------------------
// Set-up

TEST(DecoderState, EveryVariantBuildsTheEncodersTables) {
    for (uint32_t code : AllVariantCodes()) {
        SCOPED_TRACE(code);
        DecoderHolder decoder(code);
        EncoderHolder encoder(code);
        ASSERT_NE(decoder.state, nullptr);
        ASSERT_NE(encoder.state, nullptr);
        const DecoderState &d = *decoder.state;
        const EncoderState &e = *encoder.state;
        // Whole structures are compared as bytes, which takes in every member and any padding
        // between them. A member that only one side fills in therefore fails here, before it can
        // show up as a wrongly parsed frame.
        EXPECT_EQ(std::memcmp(d.frameLayout, e.frameLayout, sizeof(FrameLayout)), 0);
        EXPECT_EQ(std::memcmp(&d.interleave, &e.interleave, sizeof(InterleaveTables)), 0);
        EXPECT_EQ(std::memcmp(d.subvectorLayout, e.subvectorLayout, 3 * sizeof(SubvectorLayout)), 0);
        EXPECT_EQ(std::memcmp(d.periodicLayout, e.periodicLayout, sizeof(PeriodicLayout)), 0);
        EXPECT_EQ(std::memcmp(&d.harmonic, &e.harmonic, sizeof(HarmonicConfig)), 0);
        EXPECT_EQ(d.config.longSubvectorCount, e.config.longSubvectorCount);
        EXPECT_EQ(d.config.mediumSubvectorCount, e.config.mediumSubvectorCount);
        EXPECT_EQ(d.config.shortSubvectorCount, e.config.shortSubvectorCount);
        EXPECT_EQ(d.config.longResidualBits, e.config.longResidualBits);
        EXPECT_EQ(d.config.periodicGainPeak, e.config.periodicGainPeak);
        const int32_t L = d.config.longBlockLength;
        EXPECT_EQ(std::memcmp(d.frequencyCosineTable, e.frequencyCosineTable, sizeof(float) * 2 * L), 0);
        EXPECT_EQ(std::memcmp(d.lsfDequantiser->codebook, e.lsfQuantiser->codebook, 1600 * sizeof(float)), 0);
        EXPECT_EQ(std::memcmp(d.lsfDequantiser->predictor, e.lsfQuantiser->predictor, 40 * sizeof(float)), 0);
        EXPECT_EQ(d.lsfDequantiser->predictionDepth, -1);
        // The sizes count floats, not bytes, hence the factor sizeof(float) in the comparisons
        // that use them.
        const TableSizes &sizes = d.config.parameters->tableSizes;
        EXPECT_EQ(std::memcmp(d.codebooks.longLevelCodebook, e.codebooks.longLevelCodebook,
                              sizes.count[3] * sizeof(float)), 0);
        EXPECT_EQ(std::memcmp(d.codebooks.periodicCodebook, e.codebooks.periodicCodebook,
                              sizes.count[6] * sizeof(float)), 0);
    }
}

TEST(DecoderState, ConcealmentAndTransitionWindowsHaveTheirShapes) {
    const struct { uint32_t code; int32_t length; } cases[] = {
        {0x8080, 261}, {0x1110, 361}, {0x1616, 523}, {0x12232, 721}, {0x14432, 1435}, {0x34448, 1435}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.code);
        DecoderHolder holder(c.code);
        ASSERT_NE(holder.state, nullptr);
        const DecoderState &d = *holder.state;
        const int32_t n = d.concealWindowLength;
        // All the listed lengths are odd, so (n - 1) / 2 is the exact centre. Sample i is 0.5 * (1
        // - cos(2 pi (i + 1) / (n + 1))): for n = 261 the centre is i = 130, the angle is 2 pi *
        // 131 / 262 = pi and the value is 1.
        ASSERT_EQ(n, c.length);
        // A Hann window that vanishes one sample beyond either end, symmetric, peak 1 at the centre.
        EXPECT_NEAR(d.concealWindow[(n - 1) / 2], 1.0f, 1e-6f);
        // The first sample is already one step inside the window, so it is small but not zero: for
        // n = 261 it is about 1.4e-4, well above the tolerance.
        EXPECT_NEAR(d.concealWindow[0], 0.5 * (1 - std::cos(2 * M_PI / (n + 1))), 1e-7);
        for (int32_t i = 0; i < n; ++i) ASSERT_NEAR(d.concealWindow[i], d.concealWindow[n - 1 - i], 1e-6f) << i;
        // The transition windows replace a rising slope: power-complementary with
        // their mirror image, as every window pair of the lapped transform is.
        const int32_t L = d.config.longBlockLength;
        for (const float *w : {static_cast<const float *>(d.mediumTransitionWindow),
                               static_cast<const float *>(d.shortTransitionWindow),
                               static_cast<const float *>(d.windows.longWindow)})
            for (int32_t k = 0; k < L; ++k) ASSERT_NEAR(w[k] * w[k] + w[L - 1 - k] * w[L - 1 - k], 1.0f, 1e-5f) << k;
        const int32_t M = d.config.mediumBlockLength, S = d.config.shortBlockLength;
        // An exact zero followed by a positive value pins the start of the slope to one index.
        // With L = 1024 and M = 512, for example, sample 255 is zero and 256 is not. By the power
        // complement checked above, the mirror image of the zero sample is 1, so the slope fills
        // just the middle M samples.
        EXPECT_EQ(d.mediumTransitionWindow[(L - M) / 2 - 1], 0.0f);
        EXPECT_GT(d.mediumTransitionWindow[(L - M) / 2], 0.0f);
        // The short slope starts at S / 4 + (L - S) / 2 = L / 2 - S / 4. Mirrored about the centre
        // it ends at L / 2 + S / 4, so it is only S / 2 samples long.
        EXPECT_EQ(d.shortTransitionWindow[S / 4 + (L - S) / 2 - 1], 0.0f);
        EXPECT_GT(d.shortTransitionWindow[S / 4 + (L - S) / 2], 0.0f);
    }
}

TEST(DecoderState, FailedOpensReleaseEverything) {
    ReleaseFftTables();  // every close empties the process-wide cache; start from it empty
    const long baseline = ReadHeapCounters().live;
    int failures = 0;
    // Fails the first allocation of an open, then the second, and so on, until an open gets
    // through. By then each allocation the open makes has failed once, with all the earlier ones
    // to be given back. The bound of 200 only keeps the loop finite.
    for (long n = 1; n < 200; ++n) {
        // A pointer that is not null beforehand shows that a failed open writes null itself and
        // does not merely leave the caller's value alone.
        CodecHandle *handle = reinterpret_cast<CodecHandle *>(1);
        FailAllocationAfter(n);
        // The argument is twice the catalogue entry, as in DecoderUnderTest below, so this opens
        // entry 13.
        const ResultCode result = CodecOpenDecoder(2 * 13, &handle);
        // Zero turns the forced failure off before the result is looked at, so that closing the
        // handle and all later tests run with a normal heap.
        FailAllocationAfter(0);
        if (result == QAR_OK) {
            CodecCloseDecoder(&handle);
            break;
        }
        ++failures;
        EXPECT_EQ(result, QAR_ERROR_OPEN_FAILED);
        EXPECT_EQ(handle, nullptr);
        // Checked after each failure and fatal, so the message names the allocation whose clean-up
        // leaked; one leak would also upset the count for all later n.
        ASSERT_EQ(ReadHeapCounters().live, baseline) << "allocation " << n << " failed";
    }
    // If the forced failure had no effect, the first open would succeed and the loop would end
    // with nothing tested. A minimum number of failures rules that out.
    EXPECT_GT(failures, 20);
    EXPECT_EQ(ReadHeapCounters().live, baseline);
    DecoderState *none = nullptr;
    // A code that the set-up refuses gives 1. Releasing the pointer afterwards gives 0 and it is
    // null at the end, which is what lets the holders above release whatever their constructor
    // left.
    EXPECT_EQ(InitDecoderState(&none, 0x4242), 1);
    EXPECT_EQ(ReleaseDecoderState(&none), 0);
    EXPECT_EQ(none, nullptr);
}

// ---------------------------------------------------------------------------------
// Envelope

// Sorted random frequencies with at least `gap` between neighbours, some pairs
// pulled close together the way strong formants pull them.
std::vector<float> RandomLsf(std::mt19937 &rng, int32_t p, bool formants) {
    std::uniform_real_distribution<float> uni(0.0f, 1.0f);
    // The result counts from 1: w[1] to w[p] are the frequencies and w[0] stays zero.
    // LsfOfResonances returns the same layout, and the evaluation functions are given it as it is.
    std::vector<float> w(p + 1, 0.0f);
    // Draws whole sets until one is spaced widely enough. The first 1000 sets may be rejected; the
    // one after them is taken as it stands, so the loop ends for any p, at the price that the
    // spacing is not guaranteed in that case.
    for (int attempt = 0;; ++attempt) {
        std::vector<float> v(p);
        for (float &x : v) x = 0.03f + 3.08f * uni(rng);
        std::sort(v.begin(), v.end());
        if (formants)
            for (int32_t j = 0; j + 1 < p; j += 4) v[j + 1] = v[j] + 0.015f + 0.05f * uni(rng);
        // A second sort is needed because a partner placed up to 0.065 above v[j] can land beyond
        // v[j + 2].
        std::sort(v.begin(), v.end());
        // The draws end at 3.11, but a pulled partner may lie up to 0.065 higher and so pass pi,
        // about 3.1416. The limit of 3.13 rejects such sets.
        bool spaced = v[p - 1] < 3.13f;
        for (int32_t j = 1; j < p; ++j) spaced = spaced && v[j] - v[j - 1] >= 0.012f;
        if (!spaced && attempt < 1000) continue;
        for (int32_t j = 0; j < p; ++j) w[j + 1] = v[j];
        return w;
    }
}

// Frequencies of an all-pole model with p/2 resonances of 150 to 900 Hz
// bandwidth (the encoder's models are smoothed by a lag window and then
// square-rooted, which about doubles the bandwidth of a formant), found as the
// roots of the sum and difference polynomials on the unit circle.
std::vector<float> LsfOfResonances(std::mt19937 &rng, int32_t p, double rate) {
    std::uniform_real_distribution<double> uni(0.0, 1.0);
    for (;;) {
        // One element more than the p + 1 coefficients. a[p + 1] stays zero, so that the
        // polynomial and its reversed copy a[p + 1 - k] can be added and subtracted at degree p +
        // 1.
        std::vector<double> a(p + 2, 0.0);
        a[0] = 1.0;
        int32_t order = 0;
        for (int32_t i = 0; i < p / 2; ++i) {
            const double frequency = 60.0 + uni(rng) * (0.47 * rate - 60.0);
            // Spreads the bandwidths evenly on a logarithmic scale: the random value 0 gives 150
            // Hz, 0.5 gives about 367 Hz and 1 gives 900 Hz.
            const double bandwidth = 150.0 * std::pow(6.0, uni(rng));
            const double r = std::exp(-M_PI * bandwidth / rate), c1 = -2 * r * std::cos(2 * M_PI * frequency / rate);
            const double c2 = r * r;
            // Multiplies the polynomial in place by 1 + c1 z^-1 + c2 z^-2. k must run downwards,
            // so that a[k - 1] and a[k - 2] still hold the old values. In the first round a = {1,
            // 0, 0}: k = 2 gives a[2] = c2, then k = 1 gives a[1] = c1.
            for (int32_t k = order + 2; k >= 1; --k) a[k] += c1 * a[k - 1] + (k >= 2 ? c2 * a[k - 2] : 0.0);
            order += 2;
        }
        // The sum has symmetric coefficients, so on the unit circle, once the common phase of half
        // the degree is taken out, it is a real sum of cosines. Its zeros can then be found as
        // plain sign changes. The difference is antisymmetric and gives sines in the same way.
        auto sum = [&](double w) {
            double v = 0;
            for (int32_t k = 0; k <= p + 1; ++k) v += (a[k] + a[p + 1 - k]) * std::cos(w * ((p + 1) / 2.0 - k));
            return v;
        };
        auto difference = [&](double w) {
            double v = 0;
            for (int32_t k = 0; k <= p + 1; ++k) v += (a[k] - a[p + 1 - k]) * std::sin(w * ((p + 1) / 2.0 - k));
            return v;
        };
        std::vector<double> roots;
        for (auto f : {std::function<double(double)>(sum), std::function<double(double)>(difference)}) {
            const int grid = 2048;
            // The first and the last cell are left out because they touch 0 and pi. The sum and
            // difference polynomials have fixed roots there which belong to no frequency of the
            // model and would spoil the count of p.
            for (int i = 1; i < grid - 1; ++i) {
                double lo = M_PI * i / grid, hi = M_PI * (i + 1) / grid;
                if ((f(lo) > 0) == (f(hi) > 0)) continue;
                // Bisection: the end whose sign equals that of the midpoint moves to the midpoint,
                // so the root stays between lo and hi. Fifty halvings of a cell of pi / 2048 go
                // below the resolution of a double.
                for (int it = 0; it < 50; ++it) {
                    const double mid = 0.5 * (lo + hi);
                    ((f(mid) > 0) == (f(lo) > 0) ? lo : hi) = mid;
                }
                roots.push_back(0.5 * (lo + hi));
            }
        }
        // Two roots of one polynomial in the same cell cause no sign change and are both missed.
        // The count then falls short of p, and a new model is drawn instead of returning an
        // incomplete set.
        if (static_cast<int32_t>(roots.size()) != p) continue;
        std::sort(roots.begin(), roots.end());
        std::vector<float> w(p + 1, 0.0f);
        for (int32_t j = 0; j < p; ++j) w[j + 1] = static_cast<float>(roots[j]);
        return w;
    }
}

// Errors of approximate envelopes against exact ones: over all bins the largest
// and the rms dB error, per envelope the energy-weighted relative error (mean
// over envelopes and the worst one).
struct EnvelopeError {
    double maxDb = 0.0, sumSquaredDb = 0.0, sumRelative = 0.0, worstRelative = 0.0;
    long bins = 0, envelopes = 0;
    // Both envelopes must be positive, since the error in dB is the logarithm of their ratio. The
    // relative error weights the peaks instead: for exact {9, 1} and approximate {9.9, 1.5} the
    // bins are 0.41 and 1.76 dB off, while the relative error is (0.9 + 0.5) / 10 = 0.14.
    void Add(const float *approximate, const double *exact, int32_t n) {
        double difference = 0.0, total = 0.0;
        for (int32_t k = 0; k < n; ++k) {
            const double db = 10.0 * std::log10(approximate[k] / exact[k]);
            maxDb = std::max(maxDb, std::fabs(db));
            sumSquaredDb += db * db;
            difference += std::fabs(approximate[k] - exact[k]);
            total += exact[k];
        }
        bins += n;
        ++envelopes;
        sumRelative += difference / total;
        worstRelative = std::max(worstRelative, difference / total);
    }
    // Pools the bins of all envelopes added so far, so at least one Add must come first; with none
    // it would divide zero by zero.
    double RmsDb() const { return std::sqrt(sumSquaredDb / bins); }
    double MeanRelative() const { return sumRelative / envelopes; }
};

// The sparse evaluation of long and medium envelopes against the response at
// every bin, on models of realistic resonances (asserted) and on frequencies
// packed as tightly as the quantiser's final gaps allow (recorded). Printed
// figures: largest |dB| error, rms dB error, energy-weighted relative error.
TEST(DecoderEnvelope, SparseEvaluationStaysCloseToTheExactResponse) {
    const uint32_t codes[] = {0x14432, 0x12232, 0x1616, 0x1110, 0x8080};
    for (uint32_t code : codes) {
        DecoderHolder holder(code);
        ASSERT_NE(holder.state, nullptr);
        const DecoderState &d = *holder.state;
        const int32_t p = d.config.lsfOrder, L = d.config.longBlockLength;
        for (int32_t kind : {kBlockLong, kBlockMedium}) {
            const int32_t n = kind == kBlockLong ? L : d.config.mediumBlockLength;
            std::vector<float> sparse(n), exact(n), work(p);
            for (bool packed : {false, true}) {
                // Seeded anew for each combination, so a failing case can be repeated alone. The
                // standard fixes the generator's sequence but not that of the distributions, so
                // the printed figures may differ between standard libraries.
                std::mt19937 rng(code + 17 * kind);
                EnvelopeError error;
                std::vector<double> reference(n);
                for (int trial = 0; trial < 200; ++trial) {
                    const std::vector<float> lsf =
                        packed ? RandomLsf(rng, p, true) : LsfOfResonances(rng, p, d.config.sampleRate);
                    EvaluateDecodedEnvelope(lsf.data(), kind, sparse.data(), &d);
                    EvaluateLsfPowerOnGrid(lsf.data(), exact.data(), L, n, p, work.data(), d.frequencyCosineTable);
                    // EvaluateLsfPowerOnGrid gives the reciprocal of the envelope, so it is
                    // inverted before the comparison. Doing this in double adds no second float
                    // rounding to the reference.
                    for (int32_t k = 0; k < n; ++k) reference[k] = 1.0 / exact[k];
                    error.Add(sparse.data(), reference.data(), n);
                }
                std::printf("envelope %05x %-6s n=%4d %-9s max %5.2f dB, rms %.3f dB, relative mean %.4f worst %.4f\n",
                            code, kind == kBlockLong ? "long" : "medium", n, packed ? "packed" : "resonances",
                            error.maxDb, error.RmsDb(), error.MeanRelative(), error.worstRelative);
                // Frequencies packed this tightly are a recorded worst case only; the limits below
                // hold for models of realistic resonances.
                if (packed) continue;
                // Measured: rms 0.09 .. 0.6 dB, mean relative error 0.008 .. 0.061.
                EXPECT_LT(error.RmsDb(), 0.9) << code;
                EXPECT_LT(error.MeanRelative(), 0.09) << code;
            }
        }
    }
}

// The two-lane evaluation gives the plain form's bits on every long and
// medium length, also for coinciding, zero, pi and not-a-number frequencies.
TEST(DecoderEnvelope, VectorEvaluationEqualsThePlainFormBitForBit) {
    const uint32_t codes[] = {0x14432, 0x12232, 0x1616, 0x1110, 0x8080};
    for (uint32_t code : codes) {
        DecoderHolder holder(code);
        ASSERT_NE(holder.state, nullptr);
        const DecoderState &d = *holder.state;
        const int32_t p = d.config.lsfOrder;
        std::mt19937 rng(code);
        for (int32_t kind : {kBlockLong, kBlockMedium}) {
            const int32_t n = kind == kBlockLong ? d.config.longBlockLength : d.config.mediumBlockLength;
            std::vector<float> got(n), want(n);
            for (int trial = 0; trial < 40; ++trial) {
                // Even trials draw close pairs, odd ones do not. The special cases below all sit
                // on odd trials and replace single values, or in trial 3 the whole set.
                std::vector<float> lsf = RandomLsf(rng, p, trial % 2 == 0);
                if (trial == 1) lsf[2] = lsf[1];
                if (trial == 3) std::fill(lsf.begin(), lsf.end(), 0.0f);
                if (trial == 5) lsf[p] = 3.14159265f;
                if (trial == 7) lsf[3] = std::numeric_limits<float>::quiet_NaN();
                EvaluateDecodedEnvelope(lsf.data(), kind, got.data(), &d);
                EvaluateDecodedEnvelopePlain(lsf.data(), kind, want.data(), &d);
                for (int32_t k = 0; k < n; ++k) {
                    // The sign and payload of a NaN may differ between the two forms, so two NaNs
                    // count as equal. A NaN on one side only goes on to the byte comparison and
                    // fails, and so does +0 against -0.
                    if (got[k] != got[k] && want[k] != want[k]) continue;
                    ASSERT_EQ(std::memcmp(&got[k], &want[k], sizeof(float)), 0)
                        << std::hex << code << std::dec << " n " << n << " trial " << trial << " bin " << k;
                }
            }
        }
    }
}

TEST(DecoderEnvelope, SampledBinsAndShortBlocksAreExact) {
    DecoderHolder holder(0x34432);
    ASSERT_NE(holder.state, nullptr);
    const DecoderState &d = *holder.state;
    const int32_t p = d.config.lsfOrder, L = d.config.longBlockLength, S = d.config.shortBlockLength;
    std::mt19937 rng(3);
    std::vector<float> lsf = RandomLsf(rng, p, true), env(L), exact(L), work(p);
    EvaluateDecodedEnvelope(lsf.data(), kBlockShort, env.data(), &d);
    EvaluateLsfPowerOnGrid(lsf.data(), exact.data(), L, S, p, work.data(), d.frequencyCosineTable);
    // Equality is exact here: each short bin comes from a full evaluation and a single division,
    // with nothing interpolated.
    for (int32_t k = 0; k < S; ++k) ASSERT_EQ(env[k], kShortEnvelopeScale / exact[k]) << k;
    EvaluateDecodedEnvelope(lsf.data(), kBlockLong, env.data(), &d);
    EvaluateLsfPowerOnGrid(lsf.data(), exact.data(), L, L, p, work.data(), d.frequencyCosineTable);
    // Only these bins are held to a tight tolerance: each eighth in the lower half of the spectrum
    // and each sixteenth in the upper half. The bins between them may be off by the amounts
    // measured in the tests above.
    for (int32_t k = 0; k < L / 2; k += 8) EXPECT_NEAR(env[k] * exact[k], 1.0, 1e-4) << k;
    for (int32_t k = L / 2; k < L; k += 16) EXPECT_NEAR(env[k] * exact[k], 1.0, 1e-4) << k;
}

// After a loss the prediction is rebuilt from the last decoded frequencies; when
// those are far off, the envelope is replaced by a flat one rather than let loose.
TEST(DecoderEnvelope, GuardAfterLossFlattensRunawayEnvelopes) {
    DecoderHolder holder(0x1616);
    ASSERT_NE(holder.state, nullptr);
    DecoderState &d = *holder.state;
    const int32_t p = d.config.lsfOrder, L = d.config.longBlockLength;
    std::mt19937 rng(11);
    std::uniform_int_distribution<int32_t> row(0, 63), split(0, 15);
    std::uniform_real_distribution<float> far(-20.0f, 20.0f);
    std::vector<float> env(L);
    int flattened = 0;
    for (int trial = 0; trial < 300; ++trial) {
        FrameRecord record;
        std::memset(&record, 0, sizeof record);
        record.words[kRecordBlockKind] = kBlockLong;
        int32_t *lsfRecord = record.words + kRecordLsfRecords;
        lsfRecord[0] = trial & 1;
        lsfRecord[1] = row(rng);
        for (int32_t k = 0; k < d.config.lsfSplitCount; ++k) lsfRecord[2 + k] = split(rng);
        // The prediction state is set again in each trial, so no trial depends on what the
        // previous one left behind.
        d.lsfDequantiser->predictionDepth = 1;
        // Values up to 20 either way are far outside the range 0 to pi of real frequencies, so the
        // prediction goes badly wrong. Note the indices: lastLsf counts from 1, lsfPredictorMemory
        // from 0.
        for (int32_t j = 1; j <= p; ++j) d.lsfDequantiser->lastLsf[0][j] = far(rng);
        for (int32_t j = 0; j < p; ++j) d.lsfPredictorMemory[j] = far(rng);
        // A count above zero tells the decoder that frames were lost just before; the trials go
        // through 1, 2 and 3.
        d.framesConcealed = 1 + trial % 3;
        DecodeEnvelope(&record, env.data(), nullptr, &d);
        bool flat = true;
        for (int32_t k = 0; k < L; ++k) {
            ASSERT_LE(env[k], kLossEnvelopeLimit) << trial;
            // A replaced envelope is exactly 1 in each bin, so comparing floats for equality
            // recognises it.
            flat = flat && env[k] == 1.0f;
        }
        flattened += flat;
    }
    std::printf("guard after loss flattened %d of 300 crafted envelopes\n", flattened);
    // How many envelopes are flattened depends on the draws, so the test only asks that the guard
    // acted at all. The upper limit above must hold for each envelope, flattened or not.
    EXPECT_GT(flattened, 0);
    d.framesConcealed = 0;
}

// ---------------------------------------------------------------------------------
// Inverse transform

// An encoder's forward transform of a frame for a chosen FrameType.
struct ForwardFrame {
    EncoderState *encoder;
    std::vector<float> input;  // three blocks of K x L, as the encoder's input buffer
    int32_t K, L;
    explicit ForwardFrame(EncoderState *e)
        : encoder(e), input(static_cast<size_t>(3) * 2 * 2048, 0.0f), K(e->config.channelCount),
          L(e->config.longBlockLength) {}
    // Blocks follow one another in time, and inside a block the channels lie one after the other.
    // With K = 2 and L = 1000, block 2 of channel 1 starts at (2 * 2 + 1) * 1000 = 5000.
    float *Block(int32_t b, int32_t channel) { return input.data() + (b * K + channel) * L; }
    // The encoder gets the address of block 1, not the start of the buffer, just as
    // EncodeFramePipeline does in the synthesis test. kind starts at -1, so a transform that fails
    // to report one is noticed by the caller's comparison.
    int32_t Transform(int32_t frameType, float *spectrum) {
        int32_t kind = -1;
        TransformFrame(encoder->arena, input.data() + K * L, frameType, &kind, spectrum, encoder);
        return kind;
    }
    // Moves blocks 1 and 2 down by one. Source and target overlap, hence memmove. Block 2 keeps
    // its old samples until the caller writes new ones.
    void Shift() { std::memmove(input.data(), input.data() + K * L, sizeof(float) * 2 * K * L); }
};

TEST(InverseTransform, EverySequenceOfFrameTypesReconstructsTheSignal) {
    // Every transition the block-type decision can make, each at least once.
    const int32_t sequence[] = {0, 0, 1, 2, 2, 3, 6, 8, 8, 7, 2, 4, 8, 5, 1, 2, 3, 0, 6, 5, 0, 6, 7, 4, 7, 3, 0};
    for (uint32_t code : {0x14432u, 0x8080u, 0x31616u, 0x34448u}) {
        SCOPED_TRACE(code);
        EncoderHolder encoder(code);
        DecoderHolder decoder(code);
        ASSERT_NE(encoder.state, nullptr);
        ASSERT_NE(decoder.state, nullptr);
        ForwardFrame forward(encoder.state);
        const int32_t K = forward.K, L = forward.L;
        std::mt19937 rng(code);
        std::normal_distribution<float> gauss(0.0f, 3000.0f);
        std::vector<float> spectrum(K * L);
        double worst = 0.0;
        int32_t index = 0;
        for (int32_t frameType : sequence) {
            for (int32_t c = 0; c < K; ++c)
                for (int32_t i = 0; i < L; ++i) forward.Block(2, c)[i] = gauss(rng);
            const int32_t kind = forward.Transform(frameType, spectrum.data());
            ASSERT_EQ(kind, BlockKindOfFrameType(frameType));
            float *out = decoder.state->outputBuffer;
            InverseTransformFrame(decoder.state->arena, spectrum.data(), frameType, kind, out, decoder.state);
            // The decoded frame is the block before the one just transformed.
            if (index++ > 0)
                for (int32_t c = 0; c < K; ++c)
                    for (int32_t i = 0; i < L; ++i)
                        worst = std::max(worst, double(std::fabs(out[c * L + i] - forward.Block(0, c)[i])));
            // Must come after the comparison, since Block(0) is the expected output until the
            // blocks move.
            forward.Shift();
        }
        EXPECT_LT(worst, 0.05) << "largest error of samples of rms 3000";
    }
}

// After concealment the overlap holds a plain signal; whatever FrameType the good
// frame has, the re-windowed overlap and that frame's first half rebuild it.
TEST(InverseTransform, RecoveryAfterConcealmentJoinsEveryFrameType) {
    for (uint32_t code : {0x14440u, 0x31110u}) {
        EncoderHolder encoder(code);
        DecoderHolder decoder(code);
        ASSERT_NE(encoder.state, nullptr);
        ASSERT_NE(decoder.state, nullptr);
        DecoderState &d = *decoder.state;
        ForwardFrame forward(encoder.state);
        const int32_t K = forward.K, L = forward.L;
        std::vector<float> spectrum(K * L);
        for (int32_t frameType : {0, 1, 6, 3, 5, 2, 4, 7, 8}) {
            SCOPED_TRACE(frameType);
            std::mt19937 rng(frameType);
            std::normal_distribution<float> gauss(0.0f, 1000.0f);
            for (int32_t c = 0; c < K; ++c)
                for (int32_t i = 0; i < L; ++i) {
                    forward.Block(0, c)[i] = gauss(rng);
                    forward.Block(1, c)[i] = gauss(rng);
                    // The overlap gets the clean samples of block 0, as if concealment had
                    // continued the signal perfectly. Block 0 is therefore also the expected
                    // output, and any difference comes from the re-windowing. Block 2 stays zero
                    // throughout.
                    d.overlapBuffer[c * L + i] = forward.Block(0, c)[i];
                }
            d.framesConcealed = 1;
            const int32_t kind = forward.Transform(frameType, spectrum.data());
            InverseTransformFrame(d.arena, spectrum.data(), frameType, kind, d.outputBuffer, &d);
            // The inverse transform itself has to end the recovery: if the count stayed above
            // zero, the next good frame would have its ordinary overlap windowed again.
            EXPECT_EQ(d.framesConcealed, 0);
            EXPECT_EQ(d.previousFrameType, frameType);
            double worst = 0.0;
            for (int32_t c = 0; c < K; ++c)
                for (int32_t i = 0; i < L; ++i)
                    worst = std::max(worst, double(std::fabs(d.outputBuffer[c * L + i] - forward.Block(0, c)[i])));
            EXPECT_LT(worst, 0.02);
        }
    }
}

// ---------------------------------------------------------------------------------
// Synthesis against the encoder

// Frames of a signal with steady, percussive and silent stretches run through the
// encoder's pipeline, packed, unpacked and decoded stage by stage.
TEST(DecoderSynthesis, StagesReproduceTheEncodersReconstruction) {
    for (uint32_t code : {0x1110u, 0x18060u, 0x31616u, 0x14432u, 0x34440u}) {
        SCOPED_TRACE(code);
        EncoderHolder encoder(code);
        DecoderHolder decoder(code);
        ASSERT_NE(encoder.state, nullptr);
        ASSERT_NE(decoder.state, nullptr);
        EncoderState &e = *encoder.state;
        DecoderState &d = *decoder.state;
        const int32_t K = e.config.channelCount, L = e.config.longBlockLength;
        std::mt19937 rng(code);
        std::normal_distribution<float> gauss(0.0f, 1.0f);
        std::vector<uint8_t> ring(2048);
        std::vector<float> work(kSynthesisWorkFloats), lsf(42);
        int kinds[3] = {0, 0, 0};
        double worstEnvelopeDb[3] = {0, 0, 0};
        for (int32_t frame = 0; frame < 60; ++frame) {
            float *newest = e.inputBuffer + 2 * K * L;
            for (int32_t c = 0; c < K; ++c)
                for (int32_t i = 0; i < L; ++i) {
                    const double t = double(frame * L + i) / e.config.sampleRate;
                    double v = 6000.0 * std::sin(2 * M_PI * 440.0 * t + c) + 2500.0 * std::sin(2 * M_PI * 1250.0 * t);
                    // Frames 5, 17, 29 and so on carry a noise burst that starts past the middle
                    // and decays over 200 samples. It is there to bring out medium or short
                    // blocks, which the last check of this test demands.
                    if (frame % 12 == 5 && i > L / 2) v += 12000.0 * gauss(rng) * std::exp(-(i - L / 2) / 200.0);
                    // Frames 9, 26 and 43 drop to a thousandth, 60 dB down, and so stand for the
                    // silent stretches without being exactly zero.
                    if (frame % 17 == 9) v *= 0.001;
                    newest[c * L + i] = static_cast<float>(v * (c ? 0.3 : 1.0));
                }
            FrameRecord record;
            std::memset(&record, 0, sizeof record);
            EncodeFramePipeline(e.arena, e.inputBuffer + K * L, &record, &e);
            std::memmove(e.inputBuffer, e.inputBuffer + K * L, sizeof(float) * 2 * K * L);
            // Both cursors start at zero for each frame, so every frame is written to and read
            // from the start of the ring.
            uint16_t writeByte = 0, readByte = 0;
            uint8_t writeBit = 0, readBit = 0;
            PackFrame(e.arena, &record, ring.data(), &writeByte, &writeBit, 2048, e.frameLayout, &e.config);
            FrameRecord decoded;
            std::memset(&decoded, 0, sizeof decoded);
            ASSERT_EQ(UnpackFrame(d.arena, &decoded, ring.data(), &readByte, &readBit, 2048, d.frameLayout, &d.config),
                      record.words[kRecordFrameType]);
            const int32_t kind = decoded.words[kRecordBlockKind];
            ASSERT_EQ(kind, record.words[kRecordBlockKind]);
            ++kinds[kind];

            // The encoder's work area still holds the values of the frame just encoded, so it has
            // to be compared before the next pass of the pipeline.
            const float *w = e.workArea;
            DecodeHarmonic(d.arena, &decoded, work.data() + kSynthesisHarmonic, &d);
            DecodeBandLevels(&decoded, work.data() + kSynthesisLevels, &d);
            DecodeEnvelope(&decoded, work.data() + kSynthesisEnvelope, lsf.data(), &d);
            const int32_t n = kind == kBlockLong ? L : kind == kBlockMedium ? e.config.mediumBlockLength
                                                                             : e.config.shortBlockLength;
            const int32_t coded = kind == kBlockLong ? e.config.longCodedLength
                                  : kind == kBlockMedium ? e.config.mediumCodedLength : e.config.shortCodedLength;
            for (int32_t c = 0; c < K; ++c) {
                for (int32_t i = 0; i < L; ++i) {
                    // Levels and harmonic part are compared for equality, not closeness: both
                    // sides derive them from the same transmitted indices and must get the same
                    // floats.
                    ASSERT_EQ(work[kSynthesisLevels + c * L + i], w[kWorkLevels + c * L + i]) << frame << " " << i;
                    if (kind == kBlockLong)
                        ASSERT_EQ(work[kSynthesisHarmonic + c * L + i], w[kWorkPeriodic + c * L + i]) << frame;
                    else
                        ASSERT_EQ(work[kSynthesisHarmonic + c * L + i], 0.0f);
                }
                for (int32_t i = 0; i < coded && i < n; ++i) {
                    // The encoder keeps the reciprocal of the decoder's envelope, so the product
                    // is 1 where they agree. Short blocks must meet that to 1e-6. Long and medium
                    // ones are evaluated sparsely in the decoder, so their deviation is only
                    // recorded.
                    const double product = double(work[kSynthesisEnvelope + c * L + i]) * w[kWorkEnvelope + c * L + i];
                    if (kind == kBlockShort) {
                        ASSERT_NEAR(product, 1.0, 1e-6) << frame << " " << i;
                    }
                    worstEnvelopeDb[kind] = std::max(worstEnvelopeDb[kind], std::fabs(10 * std::log10(product)));
                }
                // The predictor memory has to match exactly, because each frame's frequencies are
                // predicted from it and a difference would carry over into later frames. The
                // decoder stores it flat with 21 values per channel.
                for (int32_t j = 0; j < e.config.lsfOrder; ++j)
                    ASSERT_EQ(d.lsfPredictorMemory[21 * c + j], e.lsfPredictorMemory->channel[c][j]) << frame;
            }
        }
        std::printf("variant %05x: %d long, %d medium, %d short frames; envelope vs encoder: long %.2f dB, "
                    "medium %.2f dB, short %.2g dB\n",
                    code, kinds[0], kinds[1], kinds[2], worstEnvelopeDb[0], worstEnvelopeDb[1], worstEnvelopeDb[2]);
        EXPECT_GT(kinds[0], 0);
        EXPECT_GT(kinds[1] + kinds[2], 0);
    }
}

// ---------------------------------------------------------------------------------
// Arbitrary bytes

struct DecoderUnderTest {
    CodecHandle *handle = nullptr;
    DecoderState *state = nullptr;
    explicit DecoderUnderTest(int entry) {
        // The result is not kept: a failed open leaves the handle null, and state then stays null
        // for the caller to check.
        CodecOpenDecoder(static_cast<uint16_t>(2 * entry), &handle);
        if (handle) state = static_cast<DecoderState *>(handle->state);
    }
    ~DecoderUnderTest() {
        if (handle) CodecCloseDecoder(&handle);
    }
    // Decodes one frame and checks the float output and the PCM.
    void Decode(StreamBuffer *stream, std::vector<int16_t> *pcm, const char *what, int frame) {
        stream->pcm = pcm->data();
        // A failing ASSERT in this helper returns from the helper only; the calling test goes on
        // with its next frame.
        ASSERT_EQ(CodecDecodeFrame(handle, stream), QAR_OK);
        const int32_t count = state->config.channelCount * state->config.longBlockLength;
        for (int32_t i = 0; i < count; ++i)
            ASSERT_TRUE(std::isfinite(state->outputBuffer[i])) << what << " frame " << frame << " sample " << i;
        // Runs over both channels' overlap even for a mono variant, so the unused half has to be
        // finite as well.
        for (int32_t i = 0; i < 2 * state->config.longBlockLength; ++i)
            ASSERT_TRUE(std::isfinite(state->overlapBuffer[i])) << what << " frame " << frame;
        // The conversion must clip symmetrically, so -32768 may not occur. The upper end needs no
        // check, as int16_t cannot exceed 32767.
        for (int32_t i = 0; i < count; ++i) ASSERT_GE((*pcm)[i], -32767) << what;
        ASSERT_LE(ScratchHighWaterBytes(state->arena), kDecoderArenaBytes);
    }
};

TEST(DecoderRobustness, ArbitraryBytesDecodeToFiniteBoundedOutput) {
    uint32_t highWater = 0;
    for (int entry = 0; entry < int(QAR_CATALOGUE_SIZE); ++entry) {
        SCOPED_TRACE(entry);
        DecoderUnderTest decoder(entry);
        ASSERT_NE(decoder.state, nullptr);
        std::vector<int16_t> pcm(2 * 2048);
        std::mt19937 rng(entry);
        std::vector<uint8_t> ring(4000);
        for (uint8_t &b : ring) b = static_cast<uint8_t>(rng());
        StreamBuffer stream{};
        stream.packed = ring.data();
        stream.packedSize = static_cast<uint16_t>(ring.size());
        // A continuous stream of random bytes: any FrameType, missing frames included.
        for (int frame = 0; frame < 120; ++frame) decoder.Decode(&stream, &pcm, "random", frame);
        // Every FrameType, 9 .. 14 included, with every field at its largest and its smallest value.
        for (int type = 0; type < 15; ++type)
            for (uint8_t fill : {uint8_t(0xFF), uint8_t(0x00), uint8_t(0x55)}) {
                std::fill(ring.begin(), ring.end(), fill);
                // The FrameType goes into the low four bits of the first byte and the fill keeps
                // the high four: fill 0x55 with type 9 gives 0x59.
                ring[0] = static_cast<uint8_t>((fill & 0xF0) | type);
                stream.readCursor = BitCursor{0, 0};
                // The same frame is decoded three times from the same position, so that extreme
                // values can build up in the prediction and overlap carried between frames.
                for (int repeat = 0; repeat < 3; ++repeat) {
                    stream.readCursor = BitCursor{0, 0};
                    decoder.Decode(&stream, &pcm, "extreme", type);
                }
            }
        highWater = std::max(highWater, ScratchHighWaterBytes(decoder.state->arena));
    }
    std::printf("decoder arena high water over all entries: %u of %u bytes\n", highWater, kDecoderArenaBytes);
}

// Once the transform tables of every size exist, decoding (and concealing) a
// frame touches the heap not at all.
TEST(DecoderRobustness, FramesAllocateNothing) {
    for (int entry : {0, 7, 12}) {
        DecoderUnderTest decoder(entry);
        ASSERT_NE(decoder.state, nullptr);
        std::vector<int16_t> pcm(2 * 2048);
        std::vector<uint8_t> ring(4000);
        std::mt19937 rng(entry + 100);
        StreamBuffer stream{};
        stream.packed = ring.data();
        stream.packedSize = static_cast<uint16_t>(ring.size());
        auto run = [&](int frames) {
            for (int frame = 0; frame < frames; ++frame) {
                for (uint8_t &b : ring) b = static_cast<uint8_t>(rng());
                // Each fourth frame gets FrameType 15 and the others run through 0 to 8. Types 3
                // and 7 first fall on such a fourth frame and so appear only at frames 12 and 16.
                ring[0] = static_cast<uint8_t>((ring[0] & 0xF0) | (frame % 4 == 3 ? 15 : frame % 9));
                stream.readCursor = BitCursor{0, 0};
                decoder.Decode(&stream, &pcm, "allocation", frame);
            }
        };
        // The warm-up must reach all nine types, so that the transform tables for each block size
        // exist before counting starts. The last new type comes at frame 16, so 20 frames are
        // enough and 16 would not be.
        run(20);
        // This counts allocations made, not blocks still live, so a buffer taken and given back
        // within one frame is caught too.
        const long before = ReadHeapCounters().allocations;
        run(60);
        EXPECT_EQ(ReadHeapCounters().allocations, before) << entry;
    }
}

}  // namespace
