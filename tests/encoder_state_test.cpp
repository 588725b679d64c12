// Encoder set-up: every variant opens and closes cleanly, a failed allocation
// at any point leaves nothing behind, and the tables built at open hold what
// the stages expect.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "api/heap.h"
#include "api/variant_catalogue.h"
#include "dsp/fft.h"
#include "encoder/encoder_state.h"
#include "encoder/processor_check.h"

namespace {

const double kPi = 3.14159265358979323846;

std::vector<uint32_t> EveryVariantCode() {
    int count = 0;
    const VariantLookup *rows = VariantCodeTable(&count);
    std::vector<uint32_t> codes;
    for (int i = 0; i < count; ++i) codes.push_back(rows[i].variantCode);
    return codes;
}

// The heap as a test sees it once no table is cached.
long LiveBlocks() {
    // Tables cached by an earlier open would otherwise be counted as live, so two counts could
    // differ with nothing leaked.
    ReleaseFftTables();
    return ReadHeapCounters().live;
}

TEST(EncoderState, EveryCatalogueEntryOpensAndClosesOnBothPaths) {
    for (int32_t path = 0; path <= 1; ++path) {
        // The forced path is global state, not an argument of the open, so it has to be set before
        // InitEncoderState, which records it in integerPath.
        OverrideIntegerPath(path);
        // The catalogue has no separate count here: the walk ends at the first index for which
        // CatalogueEntry returns null.
        for (uint32_t entry = 0; CatalogueEntry(entry); ++entry) {
            const uint32_t code = CatalogueEntry(entry)->variantCode;
            SCOPED_TRACE(testing::Message() << "entry " << entry << " code " << std::hex << code << " path " << path);
            const long before = LiveBlocks();
            EncoderState *state = nullptr;
            ASSERT_EQ(InitEncoderState(&state, code), 0);
            ASSERT_NE(state, nullptr);
            EXPECT_EQ(state->integerPath, path);
            EXPECT_EQ(ReleaseEncoderState(&state), 0);
            EXPECT_EQ(state, nullptr);
            // Reads the counter directly on purpose. LiveBlocks would first drop the cached FFT
            // tables and so hide a table that closing the last state had left behind.
            EXPECT_EQ(ReadHeapCounters().live, before);
        }
    }
    // Ends the override, so that later tests do not inherit path 1 from the last round.
    OverrideIntegerPath(-1);
}

TEST(EncoderState, AFailedAllocationAnywhereLeavesNothingBehind) {
    // Two variants of different shape (mono low rate, stereo 44.1 kHz), on both arithmetic paths.
    for (uint32_t code : {0x8080u, 0x34448u}) {
        for (int32_t path = 0; path <= 1; ++path) {
            OverrideIntegerPath(path);
            SCOPED_TRACE(testing::Message() << std::hex << code << " path " << path);
            const long before = LiveBlocks();
            // The allocation counter is a running total, so the difference across one successful
            // open tells how many failure points there are. The LiveBlocks call above has emptied
            // the table cache, so this open also pays for its FFT tables.
            const long allocationsBefore = ReadHeapCounters().allocations;
            EncoderState *state = nullptr;
            ASSERT_EQ(InitEncoderState(&state, code), 0);
            const long needed = ReadHeapCounters().allocations - allocationsBefore;
            ReleaseEncoderState(&state);
            // Guards the loop below: with a count near zero it would pass having tried almost
            // nothing.
            ASSERT_GT(needed, 10);
            // Every one of the open's allocations, made to fail in turn, fails the open.
            for (long n = 1; n <= needed; ++n) {
                // LiveBlocks also empties the table cache again, which makes each attempt start as
                // cold as the measured one. With a table still cached the open would need fewer
                // blocks, and the highest values of n would never be reached.
                ASSERT_EQ(LiveBlocks(), before);
                FailAllocationAfter(n);
                const int result = InitEncoderState(&state, code);
                // Disarmed straight after the open, so that a pending failure cannot reach the
                // release or the next round.
                FailAllocationAfter(0);
                EXPECT_EQ(result, 1) << "allocation " << n << " failed unnoticed";
                // Called although the open failed: the release has to cope with whatever the
                // failed open left in the pointer, and must leave it null.
                ReleaseEncoderState(&state);
                EXPECT_EQ(state, nullptr);
                EXPECT_EQ(LiveBlocks(), before) << "allocation " << n;
            }
        }
    }
    OverrideIntegerPath(-1);
}

TEST(EncoderState, UnknownCodesFailWithoutAllocating) {
    const long before = LiveBlocks();
    // 0x44448 differs from the valid 0x34448 only in its leading digit, so a lookup that ignored
    // that digit would wrongly accept it.
    for (uint32_t code : {0u, 0x1111u, 0x44448u}) {
        // A non-null start value proves that the failing open writes null itself; the pointer is
        // never dereferenced.
        EncoderState *state = reinterpret_cast<EncoderState *>(1);
        EXPECT_EQ(InitEncoderState(&state, code), 1);
        EXPECT_EQ(state, nullptr);
    }
    EXPECT_EQ(ReadHeapCounters().live, before);
    EncoderState *empty = nullptr;
    EXPECT_EQ(ReleaseEncoderState(&empty), 0);
}

TEST(EncoderState, StageRecordsStartAsTheStagesExpect) {
    for (uint32_t code : EveryVariantCode()) {
        SCOPED_TRACE(testing::Message() << std::hex << code);
        EncoderState *s = nullptr;
        ASSERT_EQ(InitEncoderState(&s, code), 0);
        const VariantConfig &c = s->config;
        EXPECT_EQ(s->exhaustiveSearch, 0);
        // Depth -1 stands for no frame quantised yet. The first frame raises it to 0, which codes
        // without prediction, and the second to 1.
        EXPECT_EQ(s->lsfQuantiser->predictionDepth, -1);
        // Order 0 marks the Chebyshev table as not built; the first root search fills it for the
        // order it is given.
        EXPECT_EQ(s->lsfSearchTables->builtOrder, 0);
        // The grid runs over half a turn in 256 steps, so entry 128 is cos(pi / 2) and entry 256
        // is cos(pi). The middle one needs an absolute tolerance, because a relative comparison
        // with zero allows no rounding.
        EXPECT_NEAR(s->lsfSearchTables->cosineGrid[128], 0.0f, 1e-6f);
        EXPECT_FLOAT_EQ(s->lsfSearchTables->cosineGrid[256], -1.0f);
        for (int i = 0; i < kWorkAreaFloats; ++i)
            ASSERT_EQ(s->workArea[i], i < c.frameSampleCount ? 1.0f : 0.0f) << i;
        for (int i = 0; i < kInputBufferFloats; ++i) ASSERT_EQ(s->inputBuffer[i], 0.0f);
        const BandLevelMemory &m = *s->bandLevelMemory;
        EXPECT_EQ(m.lastMediumLevels[2047], 1.0f);
        EXPECT_EQ(m.lastShortLevels[0], 1.0f);
        EXPECT_EQ(m.longPreviousLevels[127], 0.1f);
        EXPECT_EQ(m.mediumPreviousLevels[39], 0.1f);
        EXPECT_EQ(m.shortPreviousLevels[19], 0.1f);
        EXPECT_EQ(m.longEnergy[0], 0.0f);
        EXPECT_EQ(m.previousFrameType, 0);
        const HarmonicConfig &h = s->harmonic;
        EXPECT_EQ(h.dimension, c.periodicDimension);
        EXPECT_EQ(h.logGrid, c.lowRateMono);
        EXPECT_EQ(h.codebookRows, 64);
        EXPECT_EQ(h.subvectorCount, c.periodicSubvectorCount);
        EXPECT_EQ(h.channelCount, c.channelCount);
        // The quantiser's codebook rows are the source rows, each padded to 20.
        const float *source = s->codebooks.lsfSourceTable;
        const int32_t p = c.lsfOrder;
        const int32_t rows = c.lsfFirstStageSize + c.lsfSecondStageSize;
        // The source packs its rows p floats apart, the quantiser 20 apart. With p = 16 the last
        // value of row r moves from source[16 r + 15] to codebook[20 r + 15], and codebook[20 r +
        // 16] is the first padding zero.
        EXPECT_EQ(s->lsfQuantiser->codebook[20 * (rows - 1) + p - 1], source[rows * p - 1]);
        EXPECT_EQ(s->lsfQuantiser->codebook[20 * (rows - 1) + p], 0.0f);
        // In the source the two predictor sets follow directly after the codebook rows, so the
        // last coefficient of set 1 ends row rows + 1. In the quantiser they have their own array,
        // again with 20 floats a set.
        EXPECT_EQ(s->lsfQuantiser->predictor[20 + p - 1], source[(rows + 2) * p - 1]);
        // The cepstral window is built for 2L, the detector's for its own length.
        EXPECT_FLOAT_EQ(s->cepstrumAnalysis->window[0], 0.08f);
        // The window has an even length, so its peak lies between samples L - 1 and L, and this
        // sample falls just short of 1.
        EXPECT_NEAR(s->cepstrumAnalysis->window[c.longBlockLength - 1], 1.0f, 1e-3f);
        EXPECT_NEAR(s->cepstrumAnalysis->window[2 * c.longBlockLength - 1], 0.08f, 1e-4f);
        const TransientDetectorState &d = *s->transientDetector;
        EXPECT_GT(d.windowLength, 0);
        // Both the window and the long block have to be whole numbers of hops, or the hops would
        // drift against the block boundaries.
        EXPECT_EQ(d.windowLength % d.hop, 0);
        EXPECT_EQ(c.longBlockLength % d.hop, 0);
        EXPECT_GT(d.decay, 0.5f);
        EXPECT_LT(d.decay, 1.0f);
        EXPECT_GT(d.lagWeight, 0.99);
        EXPECT_LT(d.lagWeight, 1.0);
        ReleaseEncoderState(&s);
    }
}

TEST(EncoderState, DetectorFollowsTheRateAndLowRateFlag) {
    struct Case {
        uint32_t code;
        float pa, pd;
        int32_t w, g;
    };
    const Case cases[] = {
        {0x8080, 1.05f, 1.45f, 512, 256},     // 8 kHz low-rate mono
        {0x38080, 1.3f, 1.8f, 512, 256},      // 8 kHz stereo
        {0x1110, 1.03f, 1.1f, 1024, 1024},    // 11 kHz low-rate mono
        {0x31110, 1.5f, 1.7f, 512, 512},
        {0x1616, 1.52f, 1.75f, 1024, 1024},   // 16 kHz with L = 1024
        {0x2224, 1.02f, 1.5f, 1024, 1024},
        {0x32224, 1.3f, 2.5f, 1024, 1024},    // 22 kHz, L = 1024
        {0x14448, 1.3f, 2.5f, 2048, 1024},
    };
    // The peak decay per hop is one time constant at every rate and hop: the
    // seconds it implies agree across the cases, within the span of forward masking.
    double firstSeconds = 0.0;
    for (const Case &k : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << k.code);
        EncoderState *s = nullptr;
        ASSERT_EQ(InitEncoderState(&s, k.code), 0);
        const TransientDetectorState &d = *s->transientDetector;
        EXPECT_EQ(d.thresholds[0], k.pa);
        EXPECT_EQ(d.thresholds[3], k.pd);
        EXPECT_EQ(d.windowLength, k.w);
        EXPECT_EQ(d.levelSpan, k.g);
        // These two bounds stop the case before the logarithm below: a decay of 1 would divide by
        // zero, and one of 0 or less has no finite logarithm.
        ASSERT_GT(d.decay, 0.0f);
        ASSERT_LT(d.decay, 1.0f);
        // Solves decay = exp(-hop / (rate * T)) for T. A hop of 256 at 8000 Hz with a decay of
        // 0.5, for example, would give 0.032 / 0.693, about 0.046 s.
        const double seconds = -double(d.hop) / (s->config.sampleRate * std::log(double(d.decay)));
        if (firstSeconds == 0.0) firstSeconds = seconds;
        EXPECT_NEAR(seconds, firstSeconds, 1e-5 * firstSeconds);
        EXPECT_GT(seconds, 0.01);
        EXPECT_LT(seconds, 0.2);
        ReleaseEncoderState(&s);
    }
}

TEST(EncoderState, LowRateFlagAndPeriodicGainFollowTheCode) {
    struct Case {
        uint32_t code;
        int32_t channels;
        uint16_t lowRateMono;
        float peak;
    };
    // 0x31110 and 0x1110 share their low digits but open as stereo and as low-rate mono. 0x14432
    // is mono without the flag and keeps the higher peak, so the peak goes with the flag and not
    // with the channel count.
    for (const Case &k : {Case{0x31110, 2, 0, 25000.0f}, Case{0x1110, 1, 1, 20000.0f}, Case{0x14432, 1, 0, 25000.0f}}) {
        EncoderState *s = nullptr;
        ASSERT_EQ(InitEncoderState(&s, k.code), 0);
        EXPECT_EQ(s->config.channelCount, k.channels);
        EXPECT_EQ(s->config.lowRateMono, k.lowRateMono);
        EXPECT_EQ(s->config.periodicGainPeak, k.peak);
        ReleaseEncoderState(&s);
    }
}

// The smoothing kernel of the lag window, sum over |k| <= n of w_k cos(k w).
double LagKernel(const std::vector<double> &w, double omega) {
    // w[k] serves both lag k and lag -k and so counts twice; lag 0 exists once.
    double sum = w[0];
    for (size_t k = 1; k < w.size(); ++k) sum += 2.0 * w[k] * std::cos(double(k) * omega);
    return sum;
}

TEST(EncoderState, LagWindowHalvesThePowerKernelAtItsWidth) {
    for (double x : {80.0 / 11025.0, 70.0 / 16000.0, 60.0 / 44100.0, 0.02}) {
        SCOPED_TRACE(x);
        // m from the half-power condition; the window has 2m + 1 non-zero lags in all.
        const double m = std::trunc(0.5 * std::log(0.5) / std::log(std::cos(kPi * x)));
        // Room for lags 0 to m + 1, so that the last entry is the first lag that must vanish.
        std::vector<double> w(size_t(m) + 2);
        ComputeLagWindow(w.data(), int32_t(w.size()) - 1, x);
        EXPECT_EQ(w[0], 1.0);
        EXPECT_EQ(w.back(), 0.0) << "lags beyond m vanish";
        for (size_t k = 1; k < w.size(); ++k) ASSERT_LE(w[k], w[k - 1]);
        // Truncating m leaves the kernel slightly too wide: for x = 0.02 the ratio is about 0.501,
        // which the tolerance of 0.01 allows for.
        const double ratio = LagKernel(w, 2.0 * kPi * x) / LagKernel(w, 0.0);
        EXPECT_NEAR(ratio, 0.5, 0.01);
    }
    // Filled with -1 so that an entry left unwritten shows. A width of zero or less means no
    // smoothing, hence ones throughout.
    std::vector<double> flat(4, -1.0);
    ComputeLagWindow(flat.data(), 3, 0.0);
    for (double v : flat) EXPECT_EQ(v, 1.0);
    ComputeLagWindow(flat.data(), 3, -0.1);
    for (double v : flat) EXPECT_EQ(v, 1.0);
    // Half the rate or more smooths everything away (and stays finite).
    ComputeLagWindow(flat.data(), 3, 0.7);
    EXPECT_EQ(flat[0], 1.0);
    for (int k = 1; k < 4; ++k) EXPECT_EQ(flat[k], 0.0);
}

TEST(EncoderState, LagWindowOfTheStateUsesTheRecordsWidth) {
    EncoderState *s = nullptr;
    ASSERT_EQ(InitEncoderState(&s, 0x1616), 0);
    double expected[21] = {};
    ComputeLagWindow(expected, s->config.lsfOrder,
                     double(s->config.parameters->lagWindowWidth) / s->config.sampleRate);
    for (int k = 0; k <= s->config.lsfOrder; ++k) EXPECT_EQ(s->lagWindow[k], expected[k]) << k;
    // Lags above the order stay zero up to the end of the 21 entries, here 17 to 20.
    for (int k = s->config.lsfOrder + 1; k < 21; ++k) EXPECT_EQ(s->lagWindow[k], 0.0) << k;
    ReleaseEncoderState(&s);
}

}  // namespace
