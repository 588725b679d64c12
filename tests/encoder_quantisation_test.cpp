// The encoder's quantisation stages one at a time: the 16-bit correlation and
// padded codebooks, the conjugate codebook search in both arithmetic forms,
// the periodic component, band levels, gains and the residual stage.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

#include "api/heap.h"
#include "api/variant_catalogue.h"
#include "dsp/batch_math.h"
#include "dsp/companding.h"
#include "dsp/dequantisers.h"
#include "dsp/harmonics.h"
#include "dsp/vector_math.h"
#include "dsp/vq_kernels.h"
#include "encoder/band_levels.h"
#include "encoder/codebook_pair_search.h"
#include "encoder/coefficient_weights.h"
#include "encoder/encoder_state.h"
#include "encoder/gains.h"
#include "encoder/periodic_component.h"
#include "encoder/processor_check.h"
#include "encoder/residual_quantiser.h"
#include "tables/codebook_sets.h"
#include "tables/codec_constants.h"

namespace {

// --- Helpers ------------------------------------------------------------------

// An encoder state of catalogue entry `entry` on the chosen path, closed on scope exit.
// Residual codebooks of independent Gaussian rows (rms 1448, so that half the
// sum of two has the residual scale of 1024) in place of the library's; the
// other tables stay the library's. Tests of the search arithmetic that need
// rows of similar norm and little mutual correlation open their encoders with
// them (State with a third argument), so they do not depend on what training
// made of the library's rows.
struct IndependentResidualRows {
    // A copy of the library's set in which just the residual pointers are replaced. They lead into
    // `rows`, and For returns the address of this member, so the object must outlive the use of
    // that pointer, and a second call of For writes over the set of the first.
    CodebookSet set{};
    std::vector<int16_t> rows[kResidualTableCount];

    // The set an encoder of the catalogue entry opens with.
    const CodebookSet *For(int entry) {
        // The variant's sample rate, bit rate and generation choose the library's set, and the
        // same three values seed the generator below.
        const VariantLookup *v = FindVariant(CatalogueEntry(static_cast<uint32_t>(entry))->variantCode);
        const CodebookSet *library = SelectCodebookSet(v->sampleRateKhz, v->bitRateKbps, v->generation);
        // Without a library set there are no table sizes to follow, so the caller gets null in
        // place of a set.
        if (!library) return nullptr;
        set = *library;
        // The seed depends on the variant alone. Two states opened for the same entry through one
        // holder therefore get the same numbers, and as the sizes are the same too, resize leaves
        // the storage in place and the pointers of the first open still lead to the same rows.
        std::mt19937 rng(static_cast<unsigned>(v->sampleRateKhz * 1000 + v->bitRateKbps * 10 + v->generation));
        // For two independent rows of rms 1448, half the sum has an rms of 0.5 x sqrt(2) x 1448,
        // which is about 1024.
        std::normal_distribution<double> gauss(0.0, 1448.0);
        for (int t = 0; t < kResidualTableCount; ++t) {
            rows[t].resize(library->counts[t]);
            // The limits come before the rounding so that the cast to 16 bits cannot wrap. They
            // lie more than 22 standard deviations out (32767 / 1448), so in practice they do not
            // change the distribution.
            for (int16_t &value : rows[t])
                value = static_cast<int16_t>(std::lround(std::max(-32767.0, std::min(32767.0, gauss(rng)))));
            set.residual[t] = rows[t].data();
        }
        return &set;
    }
};

// Owns one encoder state and closes it on scope exit, so it must not be copied: both copies would
// release the same state. Tests compare `state` with null before they use it, since a constructor
// has no other way to report a failed open. With the default path of 0 a test runs on the float
// path whatever the processor is.
struct State {
    EncoderState *state = nullptr;
    explicit State(int entry, int path = 0, IndependentResidualRows *rows = nullptr) {
        const uint32_t code = CatalogueEntry(static_cast<uint32_t>(entry))->variantCode;
        EncoderTrainingSetup setup{};  // the trainer's open, with `rows` in place of the library's residual rows
        if (rows) setup.codebookSet = rows->For(entry);
        // The path is decided while the state opens and is then kept in the state, so the
        // process-wide override is needed just around the open. It goes back to -1, the
        // processor's own choice, before anything else can open an encoder.
        OverrideIntegerPath(path);
        const int failed = rows ? InitEncoderStateForTraining(&state, code, &setup) : InitEncoderState(&state, code);
        OverrideIntegerPath(-1);
        // A failed open is released at once; the tests then find out by the null check on `state`.
        if (failed) ReleaseEncoderState(&state);
    }
    ~State() {
        if (state) ReleaseEncoderState(&state);
    }
    EncoderState *operator->() const { return state; }
};

// Values at the end of a page whose successor is inaccessible: reading past
// the last element faults.
template <typename T>
struct GuardedArray {
    // Null means that no pages were mapped and `data` points into `fallback`; the destructor
    // unmaps by this field.
    uint8_t *base = nullptr;
    size_t mapped = 0;
    T *data = nullptr;
    std::vector<T> fallback;
    explicit GuardedArray(size_t n) {
#if defined(__linux__)
        const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        // The size in whole pages, with one more page behind it as the guard. With 4096-byte
        // pages, 100 values of 16 bits take 200 bytes: `bytes` is 4096, the guard starts there and
        // `data` starts at byte 3896. For n = 0 `bytes` is 0 and `data` is the start of the guard
        // page itself, so even a single read faults.
        const size_t bytes = ((n * sizeof(T) + page - 1) / page) * page;
        mapped = bytes + page;
        void *p = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p != MAP_FAILED) {
            base = static_cast<uint8_t *>(p);
            mprotect(base + bytes, page, PROT_NONE);
            // Counting back from the guard puts the last element right against it. The start is
            // then aligned to the element and no further: three 16-bit values begin 6 bytes before
            // the page end, so a kernel that loads 8 bytes at a time is also tried on unaligned
            // addresses.
            data = reinterpret_cast<T *>(base + bytes) - n;
            return;
        }
#endif
        // The extra element keeps data() a usable pointer when n is 0. Here a read past the end
        // does not fault, so the tests check values alone.
        fallback.resize(n + 1);
        data = fallback.data();
    }
    ~GuardedArray() {
#if defined(__linux__)
        if (base) munmap(base, mapped);
#endif
    }
};

int32_t PlainDot16(int32_t n, const int16_t *a, const int16_t *b) {
    // The largest product, -32768 squared, is 2^30 and fits in 32 signed bits, but the sum may
    // not. Unsigned addition wraps modulo 2^32, where signed overflow would be undefined
    // behaviour.
    uint32_t sum = 0;
    for (int32_t i = 0; i < n; ++i) sum += static_cast<uint32_t>(int32_t(a[i]) * int32_t(b[i]));
    return static_cast<int32_t>(sum);
}

// Weighted squared error of a pair against the target tau = x / w.
double PairError(int32_t length, const float *x, const float *w, const float *rowA, const float *rowB, float sA,
                 float sB) {
    double e = 0.0;
    for (int32_t k = 0; k < length; ++k) {
        // A zero weight would divide by zero below, and such a coefficient adds nothing to the
        // weighted error.
        if (w[k] == 0.0f) continue;
        // With x = w tau the error w (tau - y)^2 expands to w tau^2 - 2 x y + w y^2. The first
        // term is the same for all pairs, so ranking pairs by 2 x y - w y^2, which needs no
        // division, gives the same order as this plain form.
        const double tau = double(x[k]) / w[k];
        const double y = 0.5 * sA * rowA[k] + 0.5 * sB * rowB[k];
        e += w[k] * (tau - y) * (tau - y);
    }
    return e;
}

// Lends the search functions an arena without opening an encoder. Declare it before anything that
// works on the arena, as it is released with the scope.
struct ScratchHolder {
    ScratchArena *arena = nullptr;
    ScratchHolder() { CreateScratchArena(&arena, kEncoderArenaBytes, nullptr); }
    ~ScratchHolder() { ReleaseScratchArena(&arena); }
};

// --- Processor check and 16-bit correlation ---------------------------------

TEST(ProcessorCheck, DotProduct16IsThePlainWrappedSumAndReadsNothingPastItsEnd) {
    std::mt19937 rng(1);
    std::uniform_int_distribution<int> value(-32768, 32767);
    // The lengths lie on, just below and just above multiples of 8 and 16, where a kernel that
    // works in blocks has to handle its remainder. Length 0 must read nothing at all.
    for (int32_t n : {0, 1, 3, 7, 8, 15, 16, 17, 24, 31, 33, 96, 100}) {
        GuardedArray<int16_t> a(static_cast<size_t>(n) + 0), b(static_cast<size_t>(n) + 0);
        for (int32_t i = 0; i < n; ++i) {
            a.data[i] = static_cast<int16_t>(value(rng));
            b.data[i] = static_cast<int16_t>(value(rng));
        }
        EXPECT_EQ(DotProduct16(n, a.data, b.data), PlainDot16(n, a.data, b.data)) << "n = " << n;
        // All -32768: 2^30 a product, which wraps in 32 bits from the second pair on.
        for (int32_t i = 0; i < n; ++i) a.data[i] = b.data[i] = -32768;
        // The expected value is n x 2^30 modulo 2^32. For n = 1 that is 1073741824, for n = 3 it
        // is 0xC0000000 or -1073741824, and for n = 8 the sum wraps round to exactly 0.
        const int32_t expected = static_cast<int32_t>(static_cast<uint32_t>(n) * (1u << 30));
        EXPECT_EQ(DotProduct16(n, a.data, b.data), expected) << "n = " << n;
    }
}

TEST(ProcessorCheck, PaddedCodebooksRoundRowsUpToMultiplesOfEight) {
    // A zeroed state that was never opened. The test fills in by hand the fields the padding works
    // from, which lets it choose row lengths freely: 17 and 21 need padding, 16 does not.
    EncoderState *state = static_cast<EncoderState *>(AllocateZeroed(sizeof(EncoderState)));
    ASSERT_NE(state, nullptr);
    VariantParameters parameters{};
    const int32_t strides[3] = {17, 16, 21};  // long, short, medium
    // Table sizes and strides are ordered long, short, medium here. The block kinds passed to the
    // quantising stages elsewhere in these tests are ordered long 0, medium 1, short 2, so the two
    // indices must not be exchanged.
    for (int kind = 0; kind < 3; ++kind) parameters.tableSizes.count[kind] = static_cast<uint16_t>(64 * strides[kind]);
    state->config.parameters = &parameters;
    state->config.longRowStride = strides[0];
    state->config.shortRowStride = strides[1];
    state->config.mediumRowStride = strides[2];
    std::vector<std::vector<float>> books(6);
    // The A and B tables of one block length stand next to each other, so t / 2 gives the index
    // into `strides` and `padded`.
    float **fields[6] = {&state->codebooks.longCodebookA,  &state->codebooks.longCodebookB,
                         &state->codebooks.shortCodebookA, &state->codebooks.shortCodebookB,
                         &state->codebooks.mediumCodebookA, &state->codebooks.mediumCodebookB};
    std::mt19937 rng(2);
    std::uniform_int_distribution<int> value(-9000, 9000);
    for (int t = 0; t < 6; ++t) {
        books[t].resize(64 * strides[t / 2]);
        for (float &v : books[t]) v = static_cast<float>(value(rng));
        // The random values stay within 9000 of zero, so the two ends of the 16-bit range are
        // planted by hand. They must be converted without wrapping, and their energies are the
        // ones that can reach the saturation tested below.
        books[t][5] = 32767.0f;
        books[t][6] = -32768.0f;
        *fields[t] = books[t].data();
    }
    state->codebooks.energyScale = kCodebookEnergyScale;  // what the float conversion sets at open
    // Counted after the state is allocated and compared again before it is released, so the
    // difference covers the padded tables alone.
    const long liveBefore = ReadHeapCounters().live;
    ASSERT_EQ(BuildPaddedCodebooks(state), 0);
    const PaddedCodebooks &p = state->padded;
    // A stride goes up to the next multiple of eight: 17 to 24, 21 to 24, while 16 is one already
    // and stays.
    EXPECT_EQ(p.longRowStride, 24);
    EXPECT_EQ(p.shortRowStride, 16);
    EXPECT_EQ(p.mediumRowStride, 24);
    const int32_t padded[3] = {p.longRowStride, p.shortRowStride, p.mediumRowStride};
    // Twelve blocks in all: six codebooks and then their six energy tables, in the same order.
    for (int t = 0; t < 12; ++t) {
        const int16_t *table = t < 6 ? p.codebook[t] : p.energy[t - 6];
        const uint8_t *start = static_cast<const uint8_t *>(p.allocation[t]);
        const uint8_t *at = reinterpret_cast<const uint8_t *>(table);
        // Together the three conditions allow one address for a given block: the first multiple of
        // 8 strictly after its start. A block that starts at a multiple of 8 has its table 8 bytes
        // in, one that starts 3 past a multiple has it 5 bytes in. The table pointer is thus not
        // the block's start, which is kept in `allocation`.
        EXPECT_EQ(reinterpret_cast<uintptr_t>(at) % 8, 0u);
        EXPECT_GT(at, start);
        EXPECT_LE(at, start + 8);
    }
    for (int t = 0; t < 6; ++t) {
        const int32_t s = strides[t / 2], tp = padded[t / 2];
        for (int32_t r = 0; r < 64; ++r) {
            for (int32_t k = 0; k < tp; ++k) {
                const int16_t v = p.codebook[t][r * tp + k];
                const int16_t e = p.energy[t][r * tp + k];
                // The padding must be zero in both tables, so that a sum over the padded stride
                // equals the sum over the row's real length.
                if (k >= s) {
                    ASSERT_EQ(v, 0);
                    ASSERT_EQ(e, 0);
                    continue;
                }
                // The source values are whole numbers within 16 bits, so the cast is exact and the
                // comparison needs no tolerance.
                const int32_t source = static_cast<int32_t>(books[t][r * s + k]);
                ASSERT_EQ(v, source);
                // v^2 times the float search's energy share at the scale of the 16-bit
                // correlations: (v x trunc(v s)) >> 13, saturated (only values near full scale reach 2^15).
                const int32_t w = static_cast<int16_t>(static_cast<int32_t>(v * kCodebookEnergyScale));
                ASSERT_EQ(e, std::min<int32_t>((int32_t(v) * w) >> 13, 32767));
            }
        }
    }
    ReleasePaddedCodebooks(&state->padded);
    EXPECT_EQ(ReadHeapCounters().live, liveBefore);
    // `p` refers to state->padded itself, so this reads the pointers as the release left them.
    // Cleared pointers are what lets the release be repeated on the next line.
    for (int t = 0; t < 6; ++t) EXPECT_EQ(p.codebook[t], nullptr);
    ReleasePaddedCodebooks(&state->padded);  // releasing an empty set is harmless
    ReleaseMemory(state);
}

TEST(ProcessorCheck, TheOverrideDecidesThePathAndInstancesKeepTheirs) {
    const int32_t type = QueryProcessorType();
    EXPECT_TRUE(type == 0 || type == 386 || type == 486 || type == 586);
    EXPECT_TRUE(HasMmx() == 0 || HasMmx() == 1);
#if defined(__x86_64__) && defined(__linux__)
    // A 64-bit process sees a 64-bit processor type: float path by default.
    EXPECT_EQ(type, 0);
    EXPECT_EQ(HasMmx(), 1);
#endif
    OverrideIntegerPath(0);
    EXPECT_EQ(DecideIntegerPath(), 0);
    OverrideIntegerPath(1);
    EXPECT_EQ(DecideIntegerPath(), 1);
    OverrideIntegerPath(-1);
    // Without an override the 16-bit path is taken for type 586 together with MMX and for nothing
    // else. With type 0 the result is 0 even though HasMmx() may be 1.
    EXPECT_EQ(DecideIntegerPath(), (type == 586 && HasMmx() == 1) ? 1 : 0);

    // The states live in an inner block so that their destructors have run when the counter is
    // compared.
    const long liveBefore = ReadHeapCounters().live;
    {
        // The float state has to be opened first: the test is whether opening a 16-bit state
        // afterwards changes it. Both are used side by side below, each by the choice stored in
        // its integerPath.
        State floatPath(4, 0);
        ASSERT_NE(floatPath.state, nullptr);
        State integerPath(4, 1);  // opened later: the process flag now says 16-bit
        ASSERT_NE(integerPath.state, nullptr);
        EXPECT_EQ(floatPath->integerPath, 0);
        EXPECT_EQ(floatPath->padded.codebook[0], nullptr);
        EXPECT_EQ(integerPath->integerPath, 1);
        EXPECT_NE(integerPath->padded.codebook[0], nullptr);
        // The float instance still searches in float: its residual stage runs on float tables.
        std::vector<float> residual(4096, 0.0f), weights(4096, 1.0f), gains(34, 1.0f);
        for (int k = 0; k < 2048; ++k) residual[k] = 1000.0f * std::sin(0.1f * k);
        FrameRecord record{};
        QuantiseSpectralResidual(floatPath->arena, residual.data(), weights.data(), &record, gains.data(),
                                 record.words + kRecordGainIndices, 0, floatPath.state);
        // Two zero words would mean row 0 without a sign in both places, the same as a record that
        // was not written.
        EXPECT_NE(record.words[0] + record.words[1], 0);
    }
    EXPECT_EQ(ReadHeapCounters().live, liveBefore);
}

// The 256-bit kernels: taken only where built and supported, the override
// forcing either form at open; an instance keeps its choice, and one taking
// them holds every residual codebook and energy table in columns.
TEST(ProcessorCheck, WideKernelsFollowTheCheckAndTheOverride) {
    const int32_t available = WideKernelsBuilt() && HasWideVectors() ? 1 : 0;
    EXPECT_TRUE(HasWideVectors() == 0 || HasWideVectors() == 1);
    EXPECT_EQ(DecideWideKernels(), available);
    OverrideWideKernels(0);
    EXPECT_EQ(DecideWideKernels(), 0);
    // Forcing the wide kernels on cannot go beyond what the build and the processor offer, so the
    // answer is still `available`; the override can take them away but not create them.
    OverrideWideKernels(1);
    EXPECT_EQ(DecideWideKernels(), available);
    const long liveBefore = ReadHeapCounters().live;
    {
        // Both states open while the wide kernels are forced on. The second must still report 0,
        // since the 16-bit path does not take them.
        State wide(12, 0);
        State integer(12, 1);
        OverrideWideKernels(0);
        State narrow(12, 0);
        // Put back before the first ASSERT, which returns from the test on failure and would
        // otherwise leave the override set for the tests that run later.
        OverrideWideKernels(-1);
        ASSERT_NE(wide.state, nullptr);
        ASSERT_NE(integer.state, nullptr);
        ASSERT_NE(narrow.state, nullptr);
        EXPECT_EQ(wide->wideKernels, available);
        EXPECT_EQ(integer->wideKernels, 0);
        EXPECT_EQ(narrow->wideKernels, 0);
        for (int t = 0; t < 6; ++t) {
            EXPECT_EQ(integer->columns.codebook[t], nullptr);
            EXPECT_EQ(narrow->columns.energy[t], nullptr);
        }
        if (available) {
            const VariantConfig &c = wide->config;
            const int32_t strides[3] = {c.longRowStride, c.shortRowStride, c.mediumRowStride};
            const float *rows[6] = {wide->codebooks.longCodebookA,  wide->codebooks.longCodebookB,
                                    wide->codebooks.shortCodebookA, wide->codebooks.shortCodebookB,
                                    wide->codebooks.mediumCodebookA, wide->codebooks.mediumCodebookB};
            const float *energies[6] = {wide->codebooks.longEnergyA,  wide->codebooks.longEnergyB,
                                        wide->codebooks.shortEnergyA, wide->codebooks.shortEnergyB,
                                        wide->codebooks.mediumEnergyA, wide->codebooks.mediumEnergyB};
            for (int t = 0; t < 6; ++t) {
                // `count` is the table's number of values, not of rows.
                const int32_t stride = strides[t / 2], count = c.parameters->tableSizes.count[t / 2];
                for (int32_t j = 0; j < 64; ++j)
                    for (int32_t k = 0; k < stride; ++k) {
                        // The columns are the transposed rows: coordinate k of all 64 rows stands
                        // together. With a stride of 17, coordinate 5 of row 2 moves from index 39
                        // to index 5 x 64 + 2 = 322. Where a table holds fewer than 64 full rows,
                        // the cells beyond its end must read 0 and not whatever follows the table.
                        const int32_t at = j * stride + k;
                        ASSERT_EQ(wide->columns.codebook[t][k * 64 + j], at < count ? rows[t][at] : 0.0f);
                        ASSERT_EQ(wide->columns.energy[t][k * 64 + j], at < count ? energies[t][at] : 0.0f);
                    }
            }
        }
    }
    EXPECT_EQ(ReadHeapCounters().live, liveBefore);
}

// --- Conjugate codebook search -------------------------------------------------

// Gaussian rows with energies of a quarter of their squares: with that share the
// search kernels' scores are exactly the weighted squared error of the pair
// (rows enter the reconstruction at 1/2), whatever share the library's tables use.
constexpr float kExactEnergyShare = 0.25f;

// A random codebook of 64 rows with its energy table, laid out as the search functions take them:
// row j starts at j x stride. The same seed gives the same rows. A test that changes a row must
// change its energies to match, as the searches take the two tables separately.
struct Codebook {
    int32_t stride;
    std::vector<float> rows, energy;
    Codebook(int32_t s, unsigned seed, float rms = 1448.0f) : stride(s), rows(64 * s), energy(64 * s) {
        std::mt19937 rng(seed);
        std::normal_distribution<float> g(0.0f, rms);
        for (size_t i = 0; i < rows.size(); ++i) {
            rows[i] = std::round(g(rng));
            // A value of 1000 enters the reconstruction as 500, so its energy is 250000, a quarter
            // of its square.
            energy[i] = rows[i] * rows[i] * kExactEnergyShare;
        }
    }
    const float *Row(int32_t j) const { return rows.data() + j * stride; }
};

// Keeping all 64 rows is a case of its own: there is nothing to select, so the list is not ranked
// and position m holds row m. Other tests here rely on that when they use a list position as a row
// number, for instance to look up a row's sign.
TEST(ConjugateSearch, KeepingEveryRowListsThemInRowOrder) {
    ScratchHolder scratch;
    const Codebook book(12, 3);
    std::vector<float> x(12, 100.0f), w(12, 1.0f);
    CandidateList list;
    PreselectCodebookCandidates(scratch.arena, 12, 1, 64, 64, x.data(), book.rows.data(), book.energy.data(), 12,
                                w.data(), &list);
    ASSERT_EQ(list.count, 64);
    for (int32_t j = 0; j < 64; ++j) EXPECT_EQ(list.rows[j], j);
}

// The shortlist is compared with a plain ranking computed in double. The numbers kept run from a
// single row to 63, the largest number that still needs ranking.
TEST(ConjugateSearch, PreselectionKeepsTheBestRowsBestFirst) {
    ScratchHolder scratch;
    std::mt19937 rng(4);
    std::normal_distribution<float> g(0.0f, 1.0f);
    for (int32_t keep : {1, 4, 10, 32, 63}) {
        for (int32_t option : {0, 1}) {
            const int32_t length = 19;
            const Codebook book(length, 5 + keep);
            std::vector<float> x(length), w(length);
            for (int32_t k = 0; k < length; ++k) {
                w[k] = 0.5f + std::fabs(g(rng));
                // The target handed to the search is already multiplied by the weight. The weights
                // are at least 0.5, so all coefficients take part.
                x[k] = 1000.0f * g(rng) * w[k];
            }
            std::vector<std::pair<double, int32_t>> reference;
            for (int32_t j = 0; j < 64; ++j) {
                double c = 0.0, e = 0.0;
                for (int32_t k = 0; k < length; ++k) {
                    c += double(x[k]) * book.Row(j)[k];
                    e += double(w[k]) * book.Row(j)[k] * book.Row(j)[k] / 4.0;
                }
                // The score of a row on its own. The error w (tau - r/2)^2 is a constant minus x r
                // plus w r^2 / 4, so the largest c - e has the smallest error. With the sign
                // option a row may be negated, which turns a negative correlation into a gain of
                // the same size, hence the absolute value.
                reference.push_back({(option ? std::fabs(c) : c) - e, j});
            }
            std::sort(reference.begin(), reference.end(), [](auto a, auto b) { return a.first > b.first; });
            CandidateList list;
            PreselectCodebookCandidates(scratch.arena, length, option, 64, keep, x.data(), book.rows.data(),
                                        book.energy.data(), length, w.data(), &list);
            ASSERT_EQ(list.count, keep);
            for (int32_t m = 0; m < keep; ++m) EXPECT_EQ(list.rows[m], reference[m].second) << keep << " " << m;
        }
    }
}

// The order among equal scores is part of the result, because it decides which candidates the
// later pair search meets first. It follows from how rows are inserted, so a different sort that
// ranks scores just as well could still change the coded stream.
TEST(ConjugateSearch, EqualScoresGoBeforeListedOnesUnlessTheyTieTheLast) {
    ScratchHolder scratch;
    // Target along element 0 with zero weights: each row's score is its element 0.
    const int32_t length = 4;
    std::vector<float> rows(64 * length, 0.0f), energy(64 * length, 0.0f);
    const float first[] = {5, 7, 5, 7, 3};
    // Rows 5 to 63 score 1 and so cannot enter the list of four, whose lowest score is 5.
    for (int32_t j = 0; j < 64; ++j) rows[j * length] = j < 5 ? first[j] : 1.0f;
    std::vector<float> x = {1, 0, 0, 0}, w(length, 0.0f);
    CandidateList list;
    PreselectCodebookCandidates(scratch.arena, length, 0, 64, 4, x.data(), rows.data(), energy.data(), length,
                                w.data(), &list);
    // 0; 1 goes in front; 2 ties the last and is appended; 3 goes in front of the equal 1; 4 is skipped.
    const int32_t expected[] = {3, 1, 0, 2};
    ASSERT_EQ(list.count, 4);
    for (int m = 0; m < 4; ++m) EXPECT_EQ(list.rows[m], expected[m]);
}

TEST(ConjugateSearch, OnlyASignedCodebookNegatesItsRow) {
    ScratchHolder scratch;
    const int32_t length = 8;
    const Codebook a(length, 7), b(length, 8);
    // The target is minus row 9 of A plus row 20 of B: only A needs its sign.
    std::vector<float> x(length), w(length, 1.0f), y(length);
    // With weights of 1 the target equals the signal, and the planted pair rebuilds it with no
    // error. Row 9 comes in negated, which codebook A can express just with its sign option.
    for (int32_t k = 0; k < length; ++k) x[k] = -0.5f * a.Row(9)[k] + 0.5f * b.Row(20)[k];
    for (int32_t optionA : {0, 1}) {
        CandidateList la, lb;
        PreselectCodebookCandidates(scratch.arena, length, optionA, 64, 64, x.data(), a.rows.data(), a.energy.data(),
                                    length, w.data(), &la);
        PreselectCodebookCandidates(scratch.arena, length, 0, 64, 64, x.data(), b.rows.data(), b.energy.data(),
                                    length, w.data(), &lb);
        int32_t words[2] = {-1, -1};
        SearchCodebookPair(scratch.arena, 0, length, optionA, 0, &la, &lb, words, 1, w.data(), a.rows.data(),
                           b.rows.data(), length, y.data());
        EXPECT_LT(words[1], 64) << "a codebook without the sign option never sets bit 64";
        if (optionA) {
            // A word holds the row in its low six bits and the sign in bit 64, so the negated row
            // 9 is 9 + 64 = 73 and the plain row 20 stays 20.
            EXPECT_EQ(words[0], 9 + 64);
            EXPECT_EQ(words[1], 20);
            for (int32_t k = 0; k < length; ++k) EXPECT_FLOAT_EQ(y[k], x[k]);
        } else {
            // Without the sign option the planted pair cannot be expressed, so the test does not
            // say which row comes out, just that no sign bit does.
            EXPECT_LT(words[0], 64);
        }
    }
}

// Builds a ranked list straight from scores, with list positions as row numbers and all signs
// positive. A caller that wants a list in row order clears `sorted` afterwards.
CandidateList ListOf(std::initializer_list<float> scores) {
    CandidateList list{};
    int32_t m = 0;
    for (float s : scores) {
        list.rows[m] = m;
        list.scores[m] = s;
        list.signs[m] = 1.0f;
        ++m;
    }
    list.count = m;
    list.sorted = 1;
    return list;
}

// Pruning works on the ends of two ranked lists: entries of one list that score below the last
// entry of the other are dropped from its tail, down to eight entries at the least. The cases take
// both directions, the lower limit and a tie.
TEST(ConjugateSearch, PruningDropsTheWeakerListButNeverBelowEight) {
    struct Case {
        std::vector<float> a, b;
        int32_t keptA, keptB;
    };
    auto descending = [](float top, int n, float step) {
        std::vector<float> v;
        for (int i = 0; i < n; ++i) v.push_back(top - i * step);
        return v;
    };
    // In the second case A runs from 100 to 89 and B from 50 to 39, so all of B lies below 89 and
    // it is cut to the limit of 8. In the fourth B runs from 99 to 88: its 88 lies below 89 and
    // goes, while the next, 89, is equal and stays, which leaves 11.
    const Case cases[] = {
        {descending(100, 8, 1), descending(50, 8, 1), 8, 8},      // eight or fewer: no pruning
        {descending(100, 12, 1), descending(50, 12, 1), 12, 8},   // B clearly weaker
        {descending(50, 12, 1), descending(100, 12, 1), 8, 12},   // A clearly weaker
        {descending(100, 12, 1), descending(99, 12, 1), 12, 11},  // B's last one below A's last
        {descending(99, 12, 1), descending(100, 12, 1), 11, 12},  // A's last one below B's last
        {descending(100, 12, 1), descending(100, 12, 1), 12, 12}, // even: nothing dropped
    };
    for (const Case &c : cases) {
        // The row numbers and signs stay zero, as the expected result depends on scores, counts
        // and the `sorted` mark alone.
        CandidateList a{}, b{};
        a.count = static_cast<int32_t>(c.a.size());
        b.count = static_cast<int32_t>(c.b.size());
        a.sorted = b.sorted = 1;
        for (int32_t m = 0; m < a.count; ++m) a.scores[m] = c.a[m];
        for (int32_t m = 0; m < b.count; ++m) b.scores[m] = c.b[m];
        PruneCandidateLists(&a, &b);
        EXPECT_EQ(a.count, c.keptA);
        EXPECT_EQ(b.count, c.keptB);
    }
    // Lists in row order (every row kept) are left whole: the rule assumes ranked lists.
    CandidateList a = ListOf({1, 2, 3, 4, 5, 6, 7, 8, 9, 10}), b = ListOf({20, 1, 1, 1, 1, 1, 1, 1, 1, 0});
    // With the mark set, the trailing entries of B, all below A's last score of 10, would be cut
    // down to the limit of eight.
    a.sorted = b.sorted = 0;
    PruneCandidateLists(&a, &b);
    EXPECT_EQ(a.count, 10);
    EXPECT_EQ(b.count, 10);
}

// The 16-bit targets: the reference rounds to an integer and then shifts (a
// floor at the target scale), the tuned profile rounds at the target scale.
// Either way a target beyond the 16-bit range saturates: wrapped, 2^28 would
// become -32768 and turn the search to the negated rows.
TEST(ResidualTargets, SixteenBitTargetsRoundThenShiftAndSaturate) {
    // `target` is in the units of the float search. One step of the 16-bit target is 8192 of
    // these, a shift of 13 bits.
    struct Case {
        double target;
        bool tuned;
        int16_t expected;
    };
    // Reference: 8191.6 rounds to 8192 and shifts to 1, while -0.6 rounds to -1 and shifts to -1,
    // since the shift goes towards minus infinity. Tuned: 4096 is half a step and goes up to 1,
    // -4096 goes up to 0, and 12288 is 1.5 steps and gives 2. At the limits, 268427264 is 32767 x
    // 8192 and still fits; 2^28 would be 32768 and is held at 32767; -268443648 would be -32769
    // and is held at -32768.
    const Case cases[] = {
        {8191.4, false, 0},       {8191.6, false, 1},       {8192.0, false, 1},      {-0.6, false, -1},
        {-8192.6, false, -2},     {4095.0, true, 0},        {4096.0, true, 1},       {-4096.0, true, 0},
        {-4097.0, true, -1},      {12288.0, true, 2},       {268427264.0, false, 32767},
        {268435456.0, false, 32767}, {268435456.0, true, 32767}, {-268443648.0, false, -32768},
        {-268443648.0, true, -32768}, {1e20, false, 32767}, {-1e20, true, -32768},
    };
    for (const Case &c : cases)
        EXPECT_EQ(TargetToInt16(c.target, c.tuned), c.expected) << c.target << (c.tuned ? " tuned" : " reference");
}

// With every row kept the lists are in row order, so the pruning rule would
// drop rows by their position, not their score: a target made of A's last row
// (made loud) and a middle row of B makes B's whole tail look weaker than A's
// last entry, and the rule would cut B down to rows 0..7, losing the exact
// pair. The lists are left whole and the search finds it.
TEST(ConjugateSearch, ListsInRowOrderAreNotPrunedByPosition) {
    ScratchHolder scratch;
    const int32_t length = 16;
    Codebook a(length, 41);
    const Codebook b(length, 42);
    const int32_t rowA = 63, rowB = 20;
    for (int32_t k = 0; k < length; ++k) {
        // The energy goes with the square of the row, so a row made 3 times as loud has 9 times
        // the energy. Otherwise the scores would no longer be the weighted error.
        a.rows[size_t(rowA * length + k)] *= 3.0f;
        a.energy[size_t(rowA * length + k)] *= 9.0f;
    }
    std::vector<float> x(length), w(length, 1.0f), y(length);
    for (int32_t k = 0; k < length; ++k) x[k] = 0.5f * a.Row(rowA)[k] + 0.5f * b.Row(rowB)[k];
    CandidateList la, lb;
    PreselectCodebookCandidates(scratch.arena, length, 0, 64, 64, x.data(), a.rows.data(), a.energy.data(), length,
                                w.data(), &la);
    PreselectCodebookCandidates(scratch.arena, length, 0, 64, 64, x.data(), b.rows.data(), b.energy.data(), length,
                                w.data(), &lb);
    // Precondition of the whole test: a list with all rows kept must be marked as not ranked.
    ASSERT_EQ(la.sorted, 0);

    // The rule taken as if the lists were ranked: B loses its planted row.
    CandidateList ranA = la, ranB = lb;
    // Copies are marked as ranked by hand to show what pruning by position would do. The originals
    // stay untouched for the second half.
    ranA.sorted = ranB.sorted = 1;
    PruneCandidateLists(&ranA, &ranB);
    // The list is in row order, so a count of 20 or less means that row 20 is gone. If a change of
    // the random rows leaves it in, the second half would pass without showing anything, so the
    // test stops here.
    ASSERT_LE(ranB.count, rowB) << "the planted target no longer shows the fault";
    int32_t words[2];
    SearchCodebookPair(scratch.arena, 0, length, 0, 0, &ranA, &ranB, words, 1, w.data(), a.rows.data(),
                       b.rows.data(), length, y.data());
    EXPECT_NE(words[1], rowB);

    // The same scores with the mark left at 0: nothing may be dropped, and the search then finds
    // the planted pair.
    PruneCandidateLists(&la, &lb);
    EXPECT_EQ(la.count, 64);
    EXPECT_EQ(lb.count, 64);
    SearchCodebookPair(scratch.arena, 0, length, 0, 0, &la, &lb, words, 1, w.data(), a.rows.data(), b.rows.data(),
                       length, y.data());
    EXPECT_EQ(words[0], rowA);
    EXPECT_EQ(words[1], rowB);
}

// Compares the pair search with a plain search over all 4096 pairs, computed in double. Both lists
// keep all rows, so shortlisting cannot be the cause of a difference.
TEST(ConjugateSearch, PairSearchFindsTheSmallestWeightedError) {
    ScratchHolder scratch;
    std::mt19937 rng(9);
    std::normal_distribution<float> g(0.0f, 1.0f);
    for (int trial = 0; trial < 24; ++trial) {
        // Lengths run from 4 to 24, and the next line takes all four combinations of the sign
        // options in turn.
        const int32_t length = 4 + trial % 21;
        const int32_t optionA = trial % 2, optionB = (trial / 2) % 2;
        const Codebook a(length, 100 + trial), b(length, 200 + trial);
        std::vector<float> x(length), w(length), y(length);
        for (int32_t k = 0; k < length; ++k) {
            w[k] = 0.2f + std::fabs(g(rng));
            x[k] = 1200.0f * g(rng) * w[k];
        }
        CandidateList la, lb;
        PreselectCodebookCandidates(scratch.arena, length, optionA, 64, 64, x.data(), a.rows.data(), a.energy.data(),
                                    length, w.data(), &la);
        PreselectCodebookCandidates(scratch.arena, length, optionB, 64, 64, x.data(), b.rows.data(), b.energy.data(),
                                    length, w.data(), &lb);
        int32_t words[2];
        SearchCodebookPair(scratch.arena, 0, length, optionA, optionB, &la, &lb, words, 1, w.data(), a.rows.data(),
                           b.rows.data(), length, y.data());
        double best = 1e300;
        // Position i in the list is row i here, so la.signs[i] is the sign that row i got from its
        // own correlation. The plain search keeps to these signs, as the pair search does, and
        // does not try the opposite ones.
        for (int32_t i = 0; i < 64; ++i)
            for (int32_t j = 0; j < 64; ++j)
                best = std::min(best, PairError(length, x.data(), w.data(), a.Row(i), b.Row(j), la.signs[i],
                                                lb.signs[j]));
        const float sA = (words[0] & 64) ? -1.0f : 1.0f, sB = (words[1] & 64) ? -1.0f : 1.0f;
        const double chosen = PairError(length, x.data(), w.data(), a.Row(words[0] & 63), b.Row(words[1] & 63), sA, sB);
        // The test compares errors and not indices. The search sums in single precision, so
        // between two nearly equal pairs it may take the other one; the tolerance allows for that.
        EXPECT_LE(chosen, best * (1.0 + 1e-4) + 1e-3) << "trial " << trial;
        // The rebuilt values must be those that the two words describe, since later steps work on
        // them in place of decoding the words again.
        for (int32_t k = 0; k < length; ++k)
            EXPECT_FLOAT_EQ(y[k], ConjugateValue(a.Row(words[0] & 63), b.Row(words[1] & 63), words[0], words[1], k));
    }
}

// The alternating refinement after a search over few candidates: the pair it
// leaves is never worse than the one it got, never better than the best of all
// rows and signs, and on random subvectors it closes part of the gap between them.
TEST(ConjugateSearch, RefinementOnlyLowersThePairError) {
    ScratchHolder scratch;
    std::mt19937 rng(21);
    std::normal_distribution<float> g(0.0f, 1.0f);
    // Summed over all trials, because in a single trial the first search may already have found
    // the best pair, leaving no gap to close.
    double gapBefore = 0.0, gapAfter = 0.0;
    for (int trial = 0; trial < 40; ++trial) {
        const int32_t length = 6 + trial % 17;
        const int32_t optionA = trial % 2, optionB = (trial / 2) % 2;
        const Codebook a(length, 300 + trial), b(length, 400 + trial);
        std::vector<float> x(length), w(length), y(length);
        for (int32_t k = 0; k < length; ++k) {
            w[k] = 0.2f + std::fabs(g(rng));
            x[k] = 1200.0f * g(rng) * w[k];
        }
        auto error = [&](const int32_t *words) {
            return PairError(length, x.data(), w.data(), a.Row(words[0] & 63), b.Row(words[1] & 63),
                             (words[0] & 64) ? -1.0f : 1.0f, (words[1] & 64) ? -1.0f : 1.0f);
        };
        CandidateList la, lb;
        // Four candidates of 64 on each side, so the pair search often misses the best pair and
        // leaves the refinement something to do.
        PreselectCodebookCandidates(scratch.arena, length, optionA, 64, 4, x.data(), a.rows.data(), a.energy.data(),
                                    length, w.data(), &la);
        PreselectCodebookCandidates(scratch.arena, length, optionB, 64, 4, x.data(), b.rows.data(), b.energy.data(),
                                    length, w.data(), &lb);
        int32_t words[2];
        SearchCodebookPair(scratch.arena, 0, length, optionA, optionB, &la, &lb, words, 1, w.data(), a.rows.data(),
                           b.rows.data(), length, y.data());
        // Measured now, because the refinement writes its pair over `words`.
        const double before = error(words);
        // The empty RowColumns offer no transposed tables, so the refinement has the row tables to
        // work from, with no need for the wide kernels.
        RefineCodebookPair(scratch.arena, 0, length, optionA, optionB, 4, x.data(), w.data(), a.rows.data(),
                           a.energy.data(), b.rows.data(), b.energy.data(), length,
                           RowColumns{nullptr, nullptr, nullptr}, RowColumns{nullptr, nullptr, nullptr}, words, 1,
                           y.data());
        const double after = error(words);
        // Every row with every sign its codebook allows (the pair search itself
        // keeps each row at the sign of its correlation; a re-pick against the
        // other row's remainder may choose the other sign).
        double best = 1e300;
        for (int32_t i = 0; i < 64; ++i)
            for (int32_t j = 0; j < 64; ++j)
                for (int sa = 0; sa <= optionA; ++sa)
                    for (int sb = 0; sb <= optionB; ++sb)
                        best = std::min(best, PairError(length, x.data(), w.data(), a.Row(i), b.Row(j),
                                                        sa ? -1.0f : 1.0f, sb ? -1.0f : 1.0f));
        // The same margin serves both bounds. It covers the difference between sums in single
        // precision and the double sums of PairError.
        const double slack = 1e-4 * std::fabs(before) + 1e-3;
        EXPECT_LE(after, before + slack) << "trial " << trial;
        EXPECT_GE(after, best - slack) << "trial " << trial;
        for (int32_t k = 0; k < length; ++k)
            EXPECT_FLOAT_EQ(y[k], ConjugateValue(a.Row(words[0] & 63), b.Row(words[1] & 63), words[0], words[1], k));
        gapBefore += before - best;
        gapAfter += after - best;
    }
    // At least a fifth of the summed gap must be closed. A refinement that did nothing would pass
    // the bounds in the loop and fail here.
    EXPECT_LT(gapAfter, 0.8 * gapBefore);
}

// Which of several equal pairs is chosen affects the coded bytes, so the tie rule is fixed: the
// first pair in list order stays, and a later one has to be strictly better.
TEST(ConjugateSearch, EqualPairValuesKeepTheFirstPair) {
    ScratchHolder scratch;
    const int32_t length = 6;
    Codebook a(length, 11), b(length, 12);
    // Rows 0 and 1 of each codebook are equal, so pairs (0,0), (0,1), (1,0), (1,1) tie.
    for (int32_t k = 0; k < length; ++k) {
        // Index length + k is coordinate k of row 1. The energies are copied along with the rows,
        // as a difference there would break the tie.
        a.rows[length + k] = a.rows[k];
        a.energy[length + k] = a.energy[k];
        b.rows[length + k] = b.rows[k];
        b.energy[length + k] = b.energy[k];
    }
    std::vector<float> x(length), w(length, 1.0f), y(length);
    // Half the sum of the two rows 0, with weights of 1, so the four tied pairs all have an error
    // of zero and nothing else can come in front of them.
    for (int32_t k = 0; k < length; ++k) x[k] = 0.5f * a.rows[k] + 0.5f * b.rows[k];
    CandidateList la, lb;
    PreselectCodebookCandidates(scratch.arena, length, 0, 64, 64, x.data(), a.rows.data(), a.energy.data(), length,
                                w.data(), &la);
    PreselectCodebookCandidates(scratch.arena, length, 0, 64, 64, x.data(), b.rows.data(), b.energy.data(), length,
                                w.data(), &lb);
    int32_t words[2];
    SearchCodebookPair(scratch.arena, 0, length, 0, 0, &la, &lb, words, 1, w.data(), a.rows.data(), b.rows.data(),
                       length, y.data());
    EXPECT_EQ(words[0], 0);
    EXPECT_EQ(words[1], 0);
}

// Both arithmetic forms of the residual stage on planted subvectors: wherever
// the planted pair wins by a wide margin, 16-bit rounding cannot change it.
// The margin needs rows of similar norm and little mutual correlation, which
// trained rows need not have: the states open with independent rows.
TEST(ConjugateSearch, FloatAndIntegerSearchesPickTheSamePairs) {
    // Declared before the states and so destroyed after them: their codebook set points into this
    // object's rows. Both states get the same rows, because the seed depends on the entry alone.
    IndependentResidualRows independentRows;
    struct Case {
        int entry;
        int32_t blockKind;
        const char *weights;  // "flat", "ramp", "steps"
        int exhaustive;
    };
    const Case cases[] = {
        {4, 0, "flat", 1}, {4, 0, "ramp", 1}, {4, 0, "steps", 0}, {0, 0, "flat", 0},  {0, 2, "ramp", 1},
        {8, 1, "steps", 1}, {12, 0, "ramp", 0}, {12, 2, "flat", 1}, {15, 1, "flat", 0}, {7, 0, "steps", 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("entry " + std::to_string(c.entry) + " kind " + std::to_string(c.blockKind) + " " + c.weights);
        State f(c.entry, 0, &independentRows), i(c.entry, 1, &independentRows);
        ASSERT_NE(f.state, nullptr);
        ASSERT_NE(i.state, nullptr);
        const VariantConfig &cfg = f->config;
        // Block kind 0 is long, 1 medium and 2 short, for this and the tables picked below.
        const int32_t n = c.blockKind == 0 ? cfg.longSubvectorCount
                          : c.blockKind == 1 ? cfg.mediumSubvectorCount
                                             : cfg.shortSubvectorCount;
        const int32_t stride = c.blockKind == 0 ? cfg.longRowStride
                               : c.blockKind == 1 ? cfg.mediumRowStride
                                                  : cfg.shortRowStride;
        const WorkingCodebooks &b = f->codebooks;
        const float *A = c.blockKind == 0 ? b.longCodebookA : c.blockKind == 1 ? b.mediumCodebookA : b.shortCodebookA;
        const float *B = c.blockKind == 0 ? b.longCodebookB : c.blockKind == 1 ? b.mediumCodebookB : b.shortCodebookB;
        // The interleave gives the spectrum position of each subvector coordinate. The coordinates
        // of all subvectors follow one another in this table, which is why `cursor` runs on across
        // subvectors and is not reset.
        const int32_t *positions = c.blockKind == 0 ? f->interleave.longPositions
                                   : c.blockKind == 1 ? f->interleave.mediumPositions
                                                      : f->interleave.shortPositions;
        const SubvectorLayout &layout = f->subvectorLayout[c.blockKind];
        std::mt19937 rng(static_cast<unsigned>(c.entry * 7 + c.blockKind));
        std::uniform_int_distribution<int> row(0, 63), coin(0, 1);
        std::vector<float> residual(4096, 0.0f), weights(4096, 1.0f);
        std::vector<int32_t> planted(2 * n);
        int32_t cursor = 0;
        for (int32_t s = 0; s < n; ++s) {
            const int32_t bits = layout.bitCounts[s];
            // A subvector's bits are split between the two words with the odd bit going to A, and
            // six bits of each word number the row. What is left is the sign option: 12 bits give
            // 0 and 0, 13 give 1 and 0, 14 give 1 and 1.
            const int32_t optionA = ((bits + 1) >> 1) - 6, optionB = (bits >> 1) - 6;
            planted[s] = row(rng) + (optionA == 1 && coin(rng) ? 64 : 0);
            // Words of codebook B follow the n words of codebook A, the same order as in the frame
            // record.
            planted[n + s] = row(rng) + (optionB == 1 && coin(rng) ? 64 : 0);
            for (int32_t k = 0; k < layout.lengths[s]; ++k) {
                const int32_t p = positions[cursor++];
                // The residual is exactly what the planted words reproduce, so the planted pair
                // has an error of zero under all three weight shapes.
                residual[p] = ConjugateValue(A + (planted[s] & 63) * stride, B + (planted[n + s] & 63) * stride,
                                             planted[s], planted[n + s], k);
                const std::string profile = c.weights;
                // The ramp runs from 0.5 to almost 1.5 over 512 positions and starts again; the
                // steps change between 0.4 and 1 after 64 positions.
                weights[p] = profile == "flat" ? 1.0f : profile == "ramp" ? 0.5f + (p % 512) / 512.0f
                                                                         : ((p / 64) % 2 ? 1.0f : 0.4f);
            }
        }
        std::vector<float> gains(34, 1.0f);
        f->exhaustiveSearch = i->exhaustiveSearch = c.exhaustive;
        FrameRecord rf{}, ri{};
        // Each run gets its own copy, because the stage squares the weights in place and the
        // 16-bit form also rescales them.
        std::vector<float> wf = weights, wi = weights;
        QuantiseSpectralResidual(f->arena, residual.data(), wf.data(), &rf, gains.data(),
                                 rf.words + kRecordGainIndices, c.blockKind, f.state);
        QuantiseSpectralResidual(i->arena, residual.data(), wi.data(), &ri, gains.data(),
                                 ri.words + kRecordGainIndices, c.blockKind, i.state);
        int32_t same = 0, found = 0;
        for (int32_t s = 0; s < 2 * n; ++s) {
            same += rf.words[s] == ri.words[s];
            found += rf.words[s] == planted[s];
        }
        // The two forms must agree on all words, also in the cases with shortlists, where the
        // planted pair itself may be missed.
        EXPECT_EQ(same, 2 * n);
        // The search fixes each row's sign by its own correlation, so a planted
        // sign that the other row outweighs is out of reach; nearly all are found.
        if (c.exhaustive) {
            // One word in twenty may differ from the planted one: with n = 40 at least 76 of the
            // 80 must match.
            EXPECT_GE(found, 2 * n - 2 * n / 20);
        }
    }
}

// --- Periodic component ----------------------------------------------------------

HarmonicConfig HarmonicOf(int entry, int logGrid) {
    // Derives the pitch parameters from the variant alone, with no encoder opened. A `logGrid` of
    // 0 or 1 forces that grid on the entry, and a negative value takes the variant's own choice.
    VariantConfig c;
    DeriveVariantConfig(CatalogueEntry(static_cast<uint32_t>(entry))->variantCode, &c);
    HarmonicConfig h{};
    h.sampleRateKhz = c.sampleRateKhz;
    h.bitRateKbps = c.bitRateKbps;
    h.longBlockLength = c.longBlockLength;
    h.dimension = c.periodicDimension;
    h.pitchMaxIndex = c.pitchMaxIndex;
    h.logGrid = logGrid < 0 ? c.lowRateMono : logGrid;
    h.codebookRows = c.periodicCodebookRows;
    h.subvectorCount = c.periodicSubvectorCount;
    h.rowStride = c.periodicRowStride;
    h.channelCount = c.channelCount;
    return h;
}

TEST(PeriodicComponent, PitchGridsGiveEveryCandidateTheDecodersFundamental) {
    for (int entry = 0; entry < int(QAR_CATALOGUE_SIZE); ++entry) {
        for (int logGrid : {0, 1}) {
            const HarmonicConfig h = HarmonicOf(entry, logGrid);
            // The last index is included: pitchMaxIndex is itself a valid pitch.
            for (int32_t k = 0; k <= h.pitchMaxIndex; ++k) {
                float fundamental;
                int32_t width;
                if (logGrid) {
                    // The logarithmic grid is compared with a relative tolerance of 1e-5, the
                    // linear one below for exact equality. If the two sides disagreed on a
                    // spacing, the encoder would sample bins other than those the decoder fills.
                    LogGridCandidate(&h, k, &fundamental, &width);
                    EXPECT_NEAR(fundamental, FundamentalSpacing(&h, k), 1e-5 * FundamentalSpacing(&h, k))
                        << "entry " << entry << " k " << k;
                } else {
                    LinearGridCandidate(&h, k, &fundamental, &width);
                    EXPECT_EQ(fundamental, FundamentalSpacing(&h, k)) << "entry " << entry << " k " << k;
                }
            }
        }
    }
}

// The search and the sampling each have their own window width, and the two differ on purpose at
// this rate. Making them share one function would change which pitch is chosen.
TEST(PeriodicComponent, LogarithmicSearchWidthsIgnoreTheSamplingsSpecialCases) {
    // 44 kHz: the search keeps 4 where the sampling uses 8.
    HarmonicConfig h = HarmonicOf(4, 1);
    for (int32_t k : {0, 60, 127}) {
        float fundamental;
        int32_t width;
        LogGridCandidate(&h, k, &fundamental, &width);
        // The search width is the fundamental scaled by 4 x dimension / block length, to within 1
        // for the rounding to a whole number.
        EXPECT_NEAR(width, 4.0 * h.dimension * fundamental / h.longBlockLength, 1.0) << k;
        EXPECT_LT(width, HarmonicWindowWidth(&h, k) / 2 + 2) << k;
    }
}

TEST(PeriodicComponent, SamplingReadsTheBinsTheDecoderPlacesIn) {
    ScratchHolder scratch;
    std::mt19937 rng(13);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    for (int entry = 0; entry < int(QAR_CATALOGUE_SIZE); ++entry) {
        HarmonicConfig h = HarmonicOf(entry, -1);
        // With one channel PlaceHarmonics takes a single pitch and one set of values, so the
        // address of `pitch` can serve as the array of pitches.
        h.channelCount = 1;
        for (int32_t pitch : {0, 17, h.pitchMaxIndex / 2, h.pitchMaxIndex}) {
            std::vector<float> values(h.dimension), spectrum(h.longBlockLength), back(h.dimension);
            for (float &v : values) v = u(rng);
            PlaceHarmonics(&h, &pitch, values.data(), spectrum.data());
            ExtractHarmonicSamples(scratch.arena, &h, pitch, spectrum.data(), back.data());
            std::vector<int32_t> bins(h.dimension);
            HarmonicBins(&h, pitch, bins.data());
            for (int32_t i = 0; i < h.dimension; ++i) {
                // A bin past the end of the block has no place in the spectrum, so its value is
                // lost and must read back as 0. Where windows overlap, several values share one
                // bin and cannot all come back, so the exact comparison is limited to bins that
                // occur once.
                if (bins[i] >= h.longBlockLength) {
                    EXPECT_EQ(back[i], 0.0f);  // not placed, taken as 0
                } else if (std::count(bins.begin(), bins.end(), bins[i]) == 1) {
                    EXPECT_EQ(back[i], values[i]) << "entry " << entry << " pitch " << pitch << " value " << i;
                }
            }
        }
    }
}

// The search picks the candidate whose sampled positions carry the most energy:
// a planted pitch when its windows are single bins, and otherwise a candidate
// (often a subharmonic with narrower windows) that samples at least as much.
TEST(PeriodicComponent, SearchSamplesTheMostHarmonicEnergy) {
    ScratchHolder scratch;
    for (int entry : {0, 1, 2, 3, 4, 7, 8, 11}) {
        const HarmonicConfig h = HarmonicOf(entry, -1);
        for (int32_t planted : {10, 40, 77, 120}) {
            // The planted harmonics have 9 million times the power of the other bins, so a
            // candidate's score is in effect the number of harmonics it covers. The constant
            // envelope gives all bins the same weight.
            std::vector<float> flat(h.longBlockLength, 1.0f), envelope(h.longBlockLength, 1.0f);
            const float f0 = FundamentalSpacing(&h, planted);
            for (int32_t j = 1; j * f0 < h.longBlockLength - 1; ++j)
                flat[static_cast<int32_t>(std::nearbyint(j * f0))] = 3000.0f;
            // The grid has to be prepared from the same configuration before either search can
            // run.
            PitchSearchGrid grid;
            ASSERT_EQ(PreparePitchSearch(&h, &grid), 0);
            const int32_t found = h.logGrid ? SearchPitchLogGrid(scratch.arena, flat.data(), envelope.data(), &h, &grid)
                                            : SearchPitchLinearGrid(scratch.arena, flat.data(), envelope.data(), &h, &grid);
            // Measures a pitch by the samples the encoder would take for it, not by the score of
            // the search.
            auto captured = [&](int32_t pitch) {
                std::vector<float> samples(h.dimension);
                ExtractHarmonicSamples(scratch.arena, &h, pitch, flat.data(), samples.data());
                double e = 0.0;
                for (float v : samples) e += double(v) * v;
                return e;
            };
            const std::string where = "entry " + std::to_string(entry) + " planted " + std::to_string(planted);
            // The factor of 0.8 leaves room for the search and the sampling using different window
            // widths.
            EXPECT_GE(captured(found), 0.8 * captured(planted)) << where;
            // With windows wider than one bin another pitch can cover the same harmonics, so the
            // planted pitch itself is asked for just when the windows are single bins.
            if (HarmonicWindowWidth(&h, planted) <= 1) {
                EXPECT_NEAR(FundamentalSpacing(&h, found), f0, 0.02 * f0) << where;
            }
        }
    }
}

// The search as first written: power in every bin, then each candidate's
// pattern summed in order. The grid's search forms power only where its
// candidates read and must choose the same index.
template <typename Value>
int32_t PlainPitchSearch(const HarmonicConfig &h, const std::vector<float> &flat, const std::vector<float> &env) {
    const int32_t length = h.longBlockLength, d = h.dimension;
    std::vector<Value> power(length);
    for (int32_t i = 0; i < length; ++i) {
        if (h.logGrid) {
            const double f = flat[i];
            // The power of a bin is lowered slowly where the envelope is high. An envelope of 0
            // gives a factor of (1e-4)^-0.1, about 2.5, and an envelope of 1 a factor of about 1;
            // the added 1e-4 keeps the negative power finite. This branch works in double and the
            // other in float with Power, and the caller has to pick `Value` to match.
            power[i] = static_cast<Value>(f * f * std::pow(double(env[i]) + 1e-4, -0.1));
        } else {
            power[i] = static_cast<Value>(flat[i] * flat[i] * Power(double(env[i]) + 1e-4, -0.1));
        }
    }
    // Powers are not negative, so the first candidate replaces this start value.
    Value best = static_cast<Value>(-1e30);
    int32_t bestIndex = 0;
    for (int32_t k = 0; k <= h.pitchMaxIndex; ++k) {
        float fundamental;
        int32_t width;
        if (h.logGrid) LogGridCandidate(&h, k, &fundamental, &width);
        else LinearGridCandidate(&h, k, &fundamental, &width);
        // At most d - 1 positions are counted. With a width of 3 and a fundamental of 10.4,
        // `below` is 1 and `span` 3: bin 0 comes first, then 9 to 11 around 10.4, then 20 to 22
        // around 20.8. A width of 0 still reads the single bin at the centre.
        const int32_t budget = d - 1, below = width / 2, span = width > 0 ? width : 1;
        Value score = 0;
        int32_t count = 0;
        for (int32_t bin = 0; bin < below && count < budget; ++bin, ++count)
            if (bin < length) score += power[bin];
        double centreSum = 0.0;
        for (int32_t j = 1; j <= d && count < budget; ++j) {
            centreSum += fundamental;
            const int32_t first = static_cast<int32_t>(std::nearbyint(centreSum)) - below;
            // A position outside the block adds no power but does use up the budget, so a
            // candidate that runs off the end gets no other bins in exchange.
            for (int32_t q = 0; q < span && count < budget; ++q, ++count)
                if (first + q >= 0 && first + q < length) score += power[first + q];
        }
        // Strictly greater, so of equal scores the lowest index stays. The test compares indices,
        // so the grid's search has to settle ties in the same way.
        if (score > best) {
            best = score;
            bestIndex = k;
        }
    }
    return bestIndex;
}

TEST(PeriodicComponent, SearchOverItsGridChoosesAsTheSearchOverEveryBin) {
    ScratchHolder scratch;
    std::mt19937 rng(29);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f), e(0.0f, 4.0f);
    for (int entry = 0; entry < int(QAR_CATALOGUE_SIZE); ++entry) {
        // Both grids are forced on all entries, not just the one a variant would use.
        for (int logGrid : {0, 1}) {
            const HarmonicConfig h = HarmonicOf(entry, logGrid);
            PitchSearchGrid grid;
            ASSERT_EQ(PreparePitchSearch(&h, &grid), 0);
            ASSERT_LE(grid.binsRead, h.longBlockLength);
            for (int trial = 0; trial < 6; ++trial) {
                std::vector<float> flat(h.longBlockLength), env(h.longBlockLength);
                for (int32_t i = 0; i < h.longBlockLength; ++i) {
                    // Partials at a random spacing over noise, so that different candidates win.
                    flat[i] = 100.0f * u(rng);
                    env[i] = e(rng) * e(rng);
                }
                // The spacing lies between 3 and 123 bins. The peaks grow with the trial, from
                // 2000 to 12000, over noise of at most 100.
                const float spacing = 3.0f + 60.0f * (u(rng) + 1.0f);
                for (float f = spacing; f < h.longBlockLength - 1; f += spacing)
                    flat[static_cast<int32_t>(f)] = 2000.0f * (trial + 1);
                const int32_t found = logGrid ? SearchPitchLogGrid(scratch.arena, flat.data(), env.data(), &h, &grid)
                                              : SearchPitchLinearGrid(scratch.arena, flat.data(), env.data(), &h, &grid);
                // The element type belongs to the grid: double for the logarithmic one, float for
                // the linear one. The other type would round the sums differently and could choose
                // another index.
                const int32_t plain = logGrid ? PlainPitchSearch<double>(h, flat, env) : PlainPitchSearch<float>(h, flat, env);
                EXPECT_EQ(found, plain) << "entry " << entry << " log grid " << logGrid << " trial " << trial;
            }
        }
    }
}

// Long-block weights w^alpha l^beta, taken a run of coefficients at a time:
// each coefficient must come out as the per-coefficient formula gives it, for
// any pattern of levels and across the runs' ends, and within a few units in
// the last place of the library functions' result where that is finite.
TEST(CoefficientWeights, LongWeightsEqualThePerCoefficientFormula) {
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> u(0.0f, 3.0f);
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    struct Pattern {
        const char *name;
        std::function<float(int32_t k)> level;
    };
    std::vector<float> bandLevels(64);
    for (float &v : bandLevels) v = u(rng);
    // The patterns differ in how long a level stays the same, which is what a kernel working in
    // runs may exploit. With the square root as index, band b holds 2b + 1 coefficients, from 1 at
    // the start to 63 at the end. The NaN and infinity patterns test that a comparison between
    // neighbours treats such values correctly.
    const Pattern patterns[] = {
        {"bands of 16", [&](int32_t k) { return bandLevels[size_t(k / 16)]; }},
        {"bands of 1 to 40", [&](int32_t k) { return bandLevels[size_t(std::sqrt(float(k)))]; }},
        {"every coefficient its own", [&](int32_t) { return u(rng); }},
        {"zeros of both signs", [&](int32_t k) { return k % 3 == 0 ? 0.0f : (k % 3 == 1 ? -0.0f : 1.0f); }},
        {"NaN runs", [&](int32_t k) { return (k / 8) % 2 ? nan : bandLevels[size_t(k / 32)]; }},
        {"infinities and negatives", [&](int32_t k) { return k % 4 == 0 ? inf : (k % 4 == 1 ? -2.0f : 1e-38f); }},
    };
    const int32_t count = 1024;
    for (const Pattern &p : patterns)
        for (int32_t tonal : {0, 1}) {
            std::vector<float> levels(count), weights(count), want(count);
            for (int32_t k = 0; k < count; ++k) {
                levels[k] = p.level(k);
                // Varying weights, then a constant run as above the coded band, with a NaN in it.
                weights[k] = k < count / 2 ? (k % 97 == 0 ? 0.0f : u(rng)) : (k == 700 ? nan : 0.25f);
            }
            const float alpha = tonal ? 0.6f : 0.5f, beta = tonal ? 0.72f : 0.6f;
            for (int32_t k = 0; k < count; ++k) {
                // Written as a comparison so that NaN, for which it is false, takes the floor as
                // well as zeros and negative values do. Infinity passes through.
                const float w = weights[k] > 1e-30f ? weights[k] : 1e-30f;
                const float l = levels[k] > 1e-30f ? levels[k] : 1e-30f;
                float logW, logL;
                // Computed one value at a time. The bytes must later match those of the run-wise
                // form, so the logarithm must not depend on how many values are handed over at
                // once.
                LogOfEach(1, &w, &logW);
                LogOfEach(1, &l, &logL);
                const float x = alpha * logW + beta * logL;
                ExpOfEach(1, &x, &want[k]);
                const float library = std::exp(alpha * std::log(w) + beta * std::log(l));
                // The logarithms' last-place errors scale with their size, and
                // the exponential turns them into relative errors.
                if (std::isfinite(library) && library > 1e-37f) {
                    // The allowance grows with the exponent: relative to the result it is 1e-6 at
                    // x = 0 and 2.1e-5 at x = -20.
                    ASSERT_NEAR(want[k], library, 1e-6f * (1.0f + std::fabs(x)) * library) << p.name << " at " << k;
                }
            }
            // Works in place, which is why `want` had to be formed from the weights first.
            ShapeLongWeights(weights.data(), levels.data(), tonal, count);
            // Compares bytes, as == would fail on equal NaNs and would take 0 and -0 for the same.
            ASSERT_EQ(std::memcmp(weights.data(), want.data(), sizeof(float) * count), 0) << p.name << " tonal " << tonal;
        }
}

// Checks the two steps of the gain: quantising the fitted value, then comparing that level with
// the one below by the error g^2 E - 2 g C for energy E and correlation C.
TEST(PeriodicComponent, GainQuantiserFloorsAtOffAndRefinesOnlyDownwards) {
    VariantConfig c;
    DeriveVariantConfig(CatalogueEntry(1)->variantCode, &c);
    int32_t index;
    float value;
    QuantisePeriodicGain(0.0f, &c, &index, &value);
    EXPECT_EQ(index, 0);
    EXPECT_EQ(value, 0.0f);  // the lowest level switches the component off
    QuantisePeriodicGain(1e9f, &c, &index, &value);
    EXPECT_EQ(index, c.periodicGainMaxIndex);
    // Refinement: the fit says 2000 with energy 1 and correlation 2000.
    QuantisePeriodicGain(2000.0f, &c, &index, &value);
    const int32_t first = index;
    float gain;
    RefinePeriodicGain(2000.0f, 2000.0f, 1.0f, &c, &index, &gain);
    const float below = DequantisePeriodicGain(first - 1, c.periodicGainStep, c.periodicGainMu, c.periodicGainPeak);
    // With energy 1 and correlation 2000 this is (g - 2000)^2 less a constant, so the better level
    // is the one nearer to 2000.
    const auto error = [](double g) { return (g * 1.0 - 2.0 * 2000.0) * g; };
    EXPECT_EQ(index, error(below) < error(value) ? first - 1 : first);
    // A correlation far below the fitted value makes the level below (or off) better.
    RefinePeriodicGain(2000.0f, 10.0f, 1.0f, &c, &index, &gain);
    EXPECT_EQ(index, first - 1);
    // A larger correlation never moves the index above the first.
    RefinePeriodicGain(2000.0f, 1e6f, 1.0f, &c, &index, &gain);
    EXPECT_EQ(index, first);
}

// W3 is E^-1/2 of the envelope floored at 1e-30 (a NaN or anything at or below
// the floor takes the floor), coefficient by coefficient and channel by channel.
TEST(PeriodicComponent, InverseEnvelopeWeightsFollowTheFlooredEnvelope) {
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> u(0.0f, 5.0f);
    // The list has values on both sides of the floor and the floor itself. At the floor the weight
    // is 1 / sqrt(1e-30), about 1e15; for an infinite envelope it is 0.
    const float specials[] = {0.0f, -0.0f, -1.0f, 1e-30f, 1.5e-30f, 1e-38f, std::numeric_limits<float>::infinity(),
                              std::numeric_limits<float>::quiet_NaN(), 1e30f, 100000.0f};
    for (int entry : {0, 2, 8, 12}) {
        State s(entry);
        ASSERT_NE(s.state, nullptr);
        const VariantConfig &c = s->config;
        const int32_t total = c.longBlockLength * c.channelCount;
        std::vector<float> spectrum(4096, 0.0f), envelope(4096), flat(4096), weights(4096), periodic(4096);
        // One coefficient in seven takes a special value: k = 3 the first of the list, k = 10 the
        // second, and so on round the list. The rest are ordinary values, so special ones stand
        // among normal ones in a vector kernel's block.
        for (int32_t k = 0; k < total; ++k)
            envelope[k] = k % 7 == 3 ? specials[size_t(k / 7) % (sizeof specials / sizeof *specials)] : u(rng) * u(rng);
        FrameRecord record{};
        EstimatePeriodicComponent(s->arena, spectrum.data(), envelope.data(), flat.data(), weights.data(),
                                  record.words + kRecordPitchIndices, record.words + kRecordPeriodicIndices,
                                  record.words + kRecordPeriodicGains, periodic.data(), s.state);
        for (int32_t k = 0; k < total; ++k) {
            // The comparison is false for NaN, which gives it the floor. The result is then
            // compared byte for byte.
            const float want = 1.0f / std::sqrt(envelope[k] > 1e-30f ? envelope[k] : 1e-30f);
            ASSERT_EQ(std::memcmp(&weights[k], &want, sizeof want), 0) << "entry " << entry << " coefficient " << k;
        }
    }
}

TEST(PeriodicComponent, SilenceCodesNoComponentAndAHarmonicSpectrumIsMatched) {
    for (int entry : {0, 2, 8, 12}) {
        State s(entry);
        ASSERT_NE(s.state, nullptr);
        const VariantConfig &c = s->config;
        const int32_t total = c.longBlockLength * c.channelCount;
        // The arena works as a stack, so a stage that has finished must leave its top where it
        // found it, or the space is lost to the stages after it.
        uint8_t *const resting = s->arena->top;
        // `periodic` is filled with 7 so that the zeros expected below must have been written by
        // the stage.
        std::vector<float> spectrum(4096, 0.0f), envelope(4096, 1.0f), flat(4096), weights(4096), periodic(4096, 7.0f);
        FrameRecord record{};
        EstimatePeriodicComponent(s->arena, spectrum.data(), envelope.data(), flat.data(), weights.data(),
                                  record.words + kRecordPitchIndices, record.words + kRecordPeriodicIndices,
                                  record.words + kRecordPeriodicGains, periodic.data(), s.state);
        for (int32_t ch = 0; ch < c.channelCount; ++ch) EXPECT_EQ(record.words[kRecordPeriodicGains + ch], 0);
        for (int32_t k = 0; k < total; ++k) ASSERT_EQ(periodic[k], 0.0f) << "entry " << entry;

        // Harmonics of a pitch in the grid on a flat envelope: the component removes energy.
        const float f0 = FundamentalSpacing(&s->harmonic, 50);
        for (int32_t ch = 0; ch < c.channelCount; ++ch)
            for (int32_t j = 1; j * f0 < c.longBlockLength - 1; ++j)
                spectrum[ch * c.longBlockLength + static_cast<int32_t>(std::nearbyint(j * f0))] = 4000.0f / j;
        EstimatePeriodicComponent(s->arena, spectrum.data(), envelope.data(), flat.data(), weights.data(),
                                  record.words + kRecordPitchIndices, record.words + kRecordPeriodicIndices,
                                  record.words + kRecordPeriodicGains, periodic.data(), s.state);
        double before = 0.0, after = 0.0;
        for (int32_t k = 0; k < total; ++k) {
            before += double(flat[k]) * flat[k];
            after += double(flat[k] - periodic[k]) * (flat[k] - periodic[k]);
        }
        // The component must take away more than a tenth of the flattened energy; one that was
        // placed on the wrong bins would add energy instead.
        EXPECT_LT(after, 0.9 * before) << "entry " << entry;
        EXPECT_EQ(s->arena->top, resting) << "the stage returns its scratch";
    }
}

// --- Band levels -------------------------------------------------------------------

TEST(BandLevels, PredictionGainRoundsToTheNearerOfItsTwoLevels) {
    struct Case {
        float rho;
        int32_t index;
    };
    // A negative fit cannot be coded in the one-bit field: it means no prediction.
    const Case cases[] = {{-3.0f, 0}, {-0.3f, 0}, {0.0f, 0}, {0.24f, 0}, {0.25f, 1}, {0.6f, 1}, {5.0f, 1}};
    for (const Case &c : cases) {
        float gain;
        int32_t index;
        // The two levels are 0 and 0.5, which meet at 0.25: 0.24 gives index 0, 0.25 itself goes
        // up to index 1, and 5.0 is held at index 1.
        QuantisePredictionGain(c.rho, &gain, &index);
        EXPECT_EQ(index, c.index) << c.rho;
        EXPECT_EQ(gain, 0.5f * c.index) << c.rho;
    }
}

// Band levels of a frame through the decoder's reconstruction rule, one value per band.
void ExpectLevelsPerBand(const float *levels, const uint16_t *edges, int32_t bands) {
    // An edge is the end of its band, exclusive, and the start of the next: edges 4 and 10 mean
    // the bands 0 to 3 and 4 to 9. A failed ASSERT in here returns from this helper, while the
    // calling test goes on.
    int32_t start = 0;
    for (int32_t b = 0; b < bands; ++b) {
        for (int32_t k = start; k < edges[b]; ++k) {
            ASSERT_EQ(levels[k], levels[start]);
            ASSERT_GE(levels[k], kLevelFloor);
        }
        start = edges[b];
    }
}

// Rebuilds the levels from the coded indices alone, over three frames, so that an error in the
// memory carried from frame to frame would show in a later frame.
TEST(BandLevels, LevelsAreConstantPerBandAndRebuiltAsTheDecoderDoes) {
    for (int entry : {0, 4, 8}) {
        State s(entry);
        ASSERT_NE(s.state, nullptr);
        const VariantConfig &c = s->config;
        std::mt19937 rng(17);
        std::normal_distribution<float> g(0.0f, 1.0f);
        std::vector<float> spectrum(4096), envelope(4096, 1.0f), periodic(4096, 0.0f), weights(4096), values(4096),
            levels(4096);
        for (int frame = 0; frame < 3; ++frame) {
            for (int32_t k = 0; k < 4096; ++k) {
                // The low coefficients are up to 21 times as loud, so neighbouring bands get
                // clearly different levels.
                spectrum[k] = 500.0f * g(rng) * (1.0f + 20.0f * std::exp(-float(k % c.longBlockLength) / 40.0f));
                values[k] = spectrum[k];
            }
            // Copied before the call, which replaces the memory with this frame's residuals.
            const std::vector<float> previous(s->bandLevelMemory->longPreviousLevels,
                                              s->bandLevelMemory->longPreviousLevels + 128);
            FrameRecord record{};
            QuantiseBandLevels(s->arena, spectrum.data(), envelope.data(), periodic.data(), 0, 0,
                               record.words + kRecordLevelIndices, record.words + kRecordLevelChoices,
                               weights.data(), values.data(), levels.data(), s.state);
            for (int32_t ch = 0; ch < c.channelCount; ++ch) {
                const int32_t choice = record.words[kRecordLevelChoices + ch];
                ASSERT_TRUE(choice == 0 || choice == 1);
                const float *l = levels.data() + ch * c.longBlockLength;
                ExpectLevelsPerBand(l, c.longBandEdges, c.longBandCount);
                // Rebuild every band from the coded residuals as the decoder does.
                std::vector<float> residual(c.longBandCount);
                DecodeSubvectors(record.words + kRecordLevelIndices + ch * c.longLevelSplitCount, residual.data(),
                                 c.longLevelSplitCount, c.longLevelDimension, s->codebooks.longLevelCodebook);
                int32_t start = 0;
                for (int32_t b = 0; b < c.longBandCount; ++b) {
                    // The memory holds the decoded residuals of the previous frame, not its
                    // finished levels. Prediction works on the same values in the decoder, so no
                    // error builds up over frames.
                    const float p = previous[ch * c.longBandCount + b];
                    const float expected = c.lowRateMono ? ReconstructLowRateLevel(residual[b], p, choice)
                                                         : ReconstructPredictedLevel(residual[b], p,
                                                                                     choice * kLevelPredictionLong);
                    EXPECT_FLOAT_EQ(l[start], expected) << "entry " << entry << " band " << b;
                    // The residual is stored whether or not this frame used prediction, as the
                    // next frame may predict from it.
                    EXPECT_EQ(s->bandLevelMemory->longPreviousLevels[ch * c.longBandCount + b], residual[b]);
                    start = c.longBandEdges[b];
                }
                for (int32_t i = 0; i < c.longLevelSplitCount; ++i) {
                    ASSERT_GE(record.words[kRecordLevelIndices + ch * c.longLevelSplitCount + i], 0);
                    ASSERT_LT(record.words[kRecordLevelIndices + ch * c.longLevelSplitCount + i],
                              c.longLevelCodebookSize);
                }
                for (int32_t k = 0; k < c.longBlockLength; ++k)
                    ASSERT_EQ(weights[ch * c.longBlockLength + k], 1.0f);
            }
        }
    }
}

TEST(BandLevels, FramesAfterAnotherBlockLengthStartWithoutPrediction) {
    // Entry 1 is a low-rate mono variant, entry 4 one of the fixed-factor design.
    for (int entry : {1, 4}) {
        // A fresh state, so the first frame has no real past; its choice is therefore not tested.
        State s(entry);
        ASSERT_NE(s.state, nullptr);
        std::vector<float> spectrum(4096), envelope(4096, 1.0f), periodic(4096, 0.0f), weights(4096), values(4096),
            levels(4096);
        for (int32_t k = 0; k < 4096; ++k) spectrum[k] = 300.0f * std::sin(0.37f * k) * (1 + k % 7);
        // A steady long signal, then a frame that follows short blocks (type 3).
        int32_t choices[3];
        const int32_t types[3] = {0, 0, 3};
        for (int f = 0; f < 3; ++f) {
            // The stage may change `values`, so each frame starts from the spectrum again and the
            // three frames differ in their type alone.
            std::copy(spectrum.begin(), spectrum.end(), values.begin());
            FrameRecord record{};
            QuantiseBandLevels(s->arena, spectrum.data(), envelope.data(), periodic.data(), types[f], 0,
                               record.words + kRecordLevelIndices, record.words + kRecordLevelChoices,
                               weights.data(), values.data(), levels.data(), s.state);
            choices[f] = record.words[kRecordLevelChoices];
        }
        EXPECT_EQ(choices[1], 1) << "a steady signal predicts from its previous frame";
        // The spectrum is the same as in the frame before, so prediction would pay; it is the
        // frame type that rules it out.
        EXPECT_EQ(choices[2], 0) << "a frame after short blocks codes its levels directly";
        EXPECT_EQ(s->bandLevelMemory->previousFrameType, 3);
    }
}

// The ban on prediction after another block length covers just the first medium block. The later
// blocks have a medium block of the same frame before them.
TEST(BandLevels, LaterMediumBlocksMayPredictAfterAnotherLength) {
    State s(4);
    ASSERT_NE(s.state, nullptr);
    const VariantConfig &c = s->config;
    std::vector<float> spectrum(4096), envelope(4096, 1.0f), periodic(4096, 0.0f), weights(4096), values(4096),
        levels(4096);
    const int32_t M = c.mediumBlockLength;
    // Fills the first channel with copies of one block, so from the second block on the previous
    // levels fit exactly.
    for (int32_t j = 0; j < c.mediumBlocksPerChannel; ++j)
        for (int32_t k = 0; k < M; ++k) spectrum[j * M + k] = 800.0f * std::cos(0.21f * k) * (1.0f + (k % 9));
    FrameRecord record{};
    // Set by hand in place of coding a long frame first.
    s->bandLevelMemory->previousFrameType = 6;  // a long frame before
    QuantiseBandLevels(s->arena, spectrum.data(), envelope.data(), periodic.data(), 8, 1,
                       record.words + kRecordLevelIndices, record.words + kRecordLevelChoices, weights.data(),
                       values.data(), levels.data(), s.state);
    EXPECT_EQ(record.words[kRecordLevelChoices], 0);
    for (int32_t j = 1; j < c.mediumBlocksPerChannel; ++j)
        EXPECT_EQ(record.words[kRecordLevelChoices + j], 1) << "identical blocks predict from each other";
    for (int32_t j = 0; j < c.mediumBlocksPerChannel; ++j) {
        ExpectLevelsPerBand(levels.data() + j * M, c.mediumBandEdges, c.mediumBandCount);
        // `values` was zero before the call, so for medium blocks the stage itself writes the
        // spectrum there, unchanged as the periodic part is zero.
        for (int32_t k = 0; k < M; ++k) ASSERT_EQ(values[j * M + k], spectrum[j * M + k]);
    }
}

// --- Gains -----------------------------------------------------------------------------

TEST(Gains, SilenceTakesTheLowestIndexAndStaysZero) {
    for (int32_t kind : {0, 1, 2}) {
        State s(12);
        ASSERT_NE(s.state, nullptr);
        // The gains, and the indices below, start at -1, so that an entry the stage leaves out is
        // not taken for a coded 0.
        std::vector<float> levels(4096, 1.0f), values(4096, 0.0f), gains(34, -1.0f);
        FrameRecord record{};
        for (int32_t g = 0; g < 34; ++g) record.words[kRecordGainIndices + g] = -1;
        QuantiseGains(s->arena, levels.data(), values.data(), kind, record.words + kRecordGainIndices, gains.data(),
                      s.state);
        const VariantConfig &c = s->config;
        // A long frame has one gain per channel. Medium and short frames have a frame gain and one
        // gain per block for each channel, which for 16 short blocks makes 2 x 17 = 34.
        const int32_t written = kind == 0 ? 2 : kind == 1 ? 2 * (c.mediumBlocksPerChannel + 1)
                                                          : 2 * (c.shortBlocksPerChannel + 1);
        for (int32_t g = 0; g < written; ++g) EXPECT_EQ(record.words[kRecordGainIndices + g], 0) << kind << " " << g;
        if (kind == 2) {
            EXPECT_EQ(written, 34);  // 44.1 kHz stereo short frames fill every gain
        }
        // Values are divided by their gain on the way out, so silence is the case that must not
        // turn into NaN or infinity.
        for (float v : values) ASSERT_EQ(v, 0.0f);
    }
}

TEST(Gains, ValuesLeaveNormalisedToTheResidualScale) {
    std::mt19937 rng(21);
    std::normal_distribution<float> g(0.0f, 1.0f);
    for (int32_t kind : {0, 1, 2}) {
        State s(12);
        ASSERT_NE(s.state, nullptr);
        const VariantConfig &c = s->config;
        std::vector<float> levels(4096), values(4096), gains(34);
        const int32_t blocks = kind == 0 ? 1 : kind == 1 ? c.mediumBlocksPerChannel : c.shortBlocksPerChannel;
        // The length of one block: the frame's coefficients are shared equally among its blocks.
        const int32_t a = c.longBlockLength / blocks;
        for (int32_t k = 0; k < 4096; ++k) {
            levels[k] = 0.5f + (k % 64) / 32.0f;
            // The loudness goes through 30, 930 and 1830 from block to block and drops to 0.3 of
            // that in the upper half, so the gains have real differences to remove. Multiplying by
            // the level gives the stage something to divide out.
            values[k] = g(rng) * levels[k] * (30.0f + 900.0f * ((k / a) % 3)) * (k < 2048 ? 1.0f : 0.3f);
        }
        FrameRecord record{};
        QuantiseGains(s->arena, levels.data(), values.data(), kind, record.words + kRecordGainIndices, gains.data(),
                      s.state);
        for (int32_t block = 0; block < c.channelCount * blocks; ++block) {
            double e = 0.0;
            for (int32_t k = block * a; k < (block + 1) * a; ++k) e += double(values[k]) * values[k];
            const double rms = std::sqrt(e / a);
            // One quantiser step of the frame scale (and of the block scale) from the target.
            // Half a step of the frame scale (about 3 %), and of the coarser block scale (about 23 %).
            EXPECT_NEAR(rms, kResidualScale, (kind == 0 ? 0.03 : 0.25) * kResidualScale) << kind << " block " << block;
        }
    }
}

// --- Residual ------------------------------------------------------------------------

TEST(ResidualGains, NeighbourSearchKeepsTheBestOfThreeLevels) {
    // 128 levels, numbered 0 to 127, companded with `mu` up to `peak`.
    const float step = 60000.0f / 127.0f, peak = 60000.0f, mu = 1000.0f;
    auto level = [&](int32_t i) { return kGainNeighbourScale * DequantiseGainIndex(i, step, peak, mu); };
    struct Case {
        float value, correlation, energy;
    };
    std::mt19937 rng(23);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    // The fixed cases sit at the ends of the scale, where one neighbour does not exist. With value
    // and correlation both 1e9 the index stays at 127. With a correlation of -1 a smaller gain is
    // better, so it goes down one level to 126 and no further. With value 0 and a large
    // correlation it goes from 0 to 1.
    std::vector<Case> cases = {{0.0f, 0.0f, 1.0f}, {0.0f, 1e9f, 1.0f}, {1e9f, 1e9f, 1.0f}, {1e9f, -1.0f, 1.0f}};
    for (int t = 0; t < 40; ++t) {
        const float g = 60.0f * u(rng) * u(rng);  // codebook units: absolute / 1024
        const float energy = 1e6f * (0.5f + u(rng));
        // The best gain, correlation / energy, lies within 20 % of the value first quantised, so
        // sometimes a neighbour wins and sometimes the first level does.
        cases.push_back({g * kResidualScale, g * energy * (0.8f + 0.4f * u(rng)), energy});
    }
    for (const Case &c : cases) {
        int32_t first;
        float ignored, reciprocal;
        QuantiseCompanded(c.value, &first, &ignored, &reciprocal, peak, mu, step);
        // The companding quantiser is not bound to 128 levels, so its index is limited before the
        // neighbours are taken.
        first = std::min(first, 127);
        int32_t index;
        float gain;
        QuantiseGainWithNeighbours(c.value, c.correlation, c.energy, step, peak, mu, 128, &index, &gain);
        auto error = [&](int32_t i) { return (double(level(i)) * c.energy - 2.0 * c.correlation) * level(i); };
        // Starts from the first index and moves for a strictly smaller error, so a tie leaves the
        // gain where it was.
        int32_t best = first;
        for (int32_t i = std::max(0, first - 1); i <= std::min(127, first + 1); ++i)
            if (error(i) < error(best)) best = i;
        EXPECT_EQ(index, best) << c.value << " " << c.correlation;
        EXPECT_EQ(gain, level(index));
        EXPECT_LE(std::abs(index - first), 1);
        EXPECT_GE(index, 0);
        EXPECT_LE(index, 127);
    }
}

// The residual stage re-chooses gains against what its rows reproduce: with a
// residual that is the planted rows scaled by r, the best new absolute gain is
// the old one times the least-squares ratio of the target to the rows chosen
// (r where the search finds the planted rows, which needs rows of similar norm
// and little mutual correlation: the states open with independent rows), and
// the stage must pick the level closest to it (the error of a gain a is
// (a - 20 ratio)^2 times the rows' energy).
TEST(ResidualGains, ReChosenGainsAreTheLevelsClosestToWhatTheRowsNeed) {
    // Outlives the states opened below, whose codebooks were set up from its rows.
    IndependentResidualRows independentRows;
    for (int path : {0, 1}) {
        for (int32_t kind : {0, 1, 2}) {
            for (float scale : {0.7f, 1.0f, 1.3f, 1.6f}) {
                State s(4, path, &independentRows);
                ASSERT_NE(s.state, nullptr);
                const VariantConfig &c = s->config;
                // Searching all pairs keeps misses by shortlisting out of the result, so the rows
                // found should be the planted ones.
                s->exhaustiveSearch = 1;
                const int32_t n = kind == 0 ? c.longSubvectorCount : kind == 1 ? c.mediumSubvectorCount
                                                                               : c.shortSubvectorCount;
                const int32_t stride = kind == 0 ? c.longRowStride : kind == 1 ? c.mediumRowStride : c.shortRowStride;
                const WorkingCodebooks &b = s->codebooks;
                const float *A = kind == 0 ? b.longCodebookA : kind == 1 ? b.mediumCodebookA : b.shortCodebookA;
                const float *B = kind == 0 ? b.longCodebookB : kind == 1 ? b.mediumCodebookB : b.shortCodebookB;
                const int32_t *positions = kind == 0 ? s->interleave.longPositions
                                           : kind == 1 ? s->interleave.mediumPositions
                                                       : s->interleave.shortPositions;
                const SubvectorLayout &layout = s->subvectorLayout[kind];
                std::vector<float> residual(4096, 0.0f), weights(4096, 1.0f), gains(34);
                int32_t cursor = 0;
                for (int32_t i = 0; i < n; ++i)
                    for (int32_t k = 0; k < layout.lengths[i]; ++k)
                        residual[positions[cursor++]] =
                            scale * ConjugateValue(A + (i % 64) * stride, B + ((3 * i) % 64) * stride, 0, 0, k);
                FrameRecord record{};
                const int32_t blocks = kind == 0 ? 1 : kind == 1 ? c.mediumBlocksPerChannel : c.shortBlocksPerChannel;
                // Old absolute gains of 20 (codebook units) everywhere, under a frame gain
                // that leaves the block gains mid-scale.
                const int32_t frameIndex = 100;
                const double frame = DequantiseGainIndex(frameIndex, c.globalGainStep, c.globalGainPeak, c.globalGainMu);
                for (int32_t j = 0; j < blocks; ++j) gains[j] = 20.0f;
                // For medium and short blocks the frame gain stands first in the record and is an
                // input of the stage: the block gains are coded relative to it.
                if (kind != 0) record.words[kRecordGainIndices] = frameIndex;
                QuantiseSpectralResidual(s->arena, residual.data(), weights.data(), &record, gains.data(),
                                         record.words + kRecordGainIndices, kind, s.state);
                // A gain index in codebook units. A long frame has one gain, divided by the
                // residual scale once. A block gain is multiplied by the frame gain, and as both
                // carry the residual scale it is divided out twice.
                auto absolute = [&](int32_t i) {
                    return kind == 0 ? DequantiseGainIndex(i, c.globalGainStep, c.globalGainPeak, c.globalGainMu) /
                                           kResidualScale
                                     : frame * DequantiseGainIndex(i, c.blockGainStep, c.blockGainPeak, c.globalGainMu) /
                                           (kResidualScale * kResidualScale);
                };
                const int32_t levels = kind == 0 ? c.globalGainLevels : c.blockGainLevels;
                // Per block: sum x y and sum y^2 of the rows the search chose (flat weights).
                const int32_t shift = kind == 0 ? c.longLog2 : kind == 1 ? c.mediumLog2 : c.shortLog2;
                std::vector<double> correlation(blocks, 0.0), energy(blocks, 0.0);
                cursor = 0;
                for (int32_t i = 0; i < n; ++i) {
                    const int32_t a = record.words[i], bIndex = record.words[n + i];
                    for (int32_t k = 0; k < layout.lengths[i]; ++k) {
                        const int32_t p = positions[cursor++];
                        const double y =
                            ConjugateValue(A + (a & 63) * stride, B + (bIndex & 63) * stride, a, bIndex, k);
                        correlation[p >> shift] += residual[p] * y;
                        energy[p >> shift] += y * y;
                    }
                }
                if (kind != 0) {
                    EXPECT_EQ(record.words[kRecordGainIndices], frameIndex) << "the frame gain stays";
                }
                for (int32_t j = 0; j < blocks; ++j) {
                    // The ratio r that minimises the sum of (x - r y)^2 is the sum of x y over the
                    // sum of y^2. With a scale of 1.3 and the planted rows found it is 1.3, so the
                    // gain of 20 should become 26.
                    const double wanted = 20.0 * correlation[j] / energy[j];
                    EXPECT_NEAR(wanted, 20.0 * scale, 0.1 * 20.0 * scale) << "the search finds rows near the planted ones";
                    int32_t closest = 0;
                    // Tries all levels, where the stage may look at fewer, so this also shows that
                    // the stage does not stop short of the closest one.
                    for (int32_t i = 1; i < levels; ++i)
                        if (std::fabs(absolute(i) - wanted) < std::fabs(absolute(closest) - wanted)) closest = i;
                    // A long frame's gain is the first word. For the other kinds the frame gain
                    // takes that place and block j follows at 1 + j.
                    EXPECT_EQ(record.words[kRecordGainIndices + (kind == 0 ? 0 : 1 + j)], closest)
                        << "path " << path << " kind " << kind << " scale " << scale << " block " << j;
                }
            }
        }
    }
}

// The search derives each sign option from the bit count as the word's bits less six. A count
// below 12 would make an option negative, and one above 14 would ask for more than a row and a
// sign.
TEST(ResidualStage, SubvectorLayoutsGiveEveryIndexItsSignBitAndRowsOnly) {
    // Every subvector of every variant carries 12 to 14 bits: 6-bit rows plus sign bits.
    for (int entry = 0; entry < int(QAR_CATALOGUE_SIZE); ++entry) {
        State s(entry);
        ASSERT_NE(s.state, nullptr);
        const VariantConfig &c = s->config;
        const int32_t counts[3] = {c.longSubvectorCount, c.mediumSubvectorCount, c.shortSubvectorCount};
        for (int kind = 0; kind < 3; ++kind)
            for (int32_t i = 0; i < counts[kind]; ++i) {
                EXPECT_GE(s->subvectorLayout[kind].bitCounts[i], 12) << entry;
                EXPECT_LE(s->subvectorLayout[kind].bitCounts[i], 14) << entry;
                EXPECT_LE(s->subvectorLayout[kind].lengths[i], 96) << entry;
            }
        // The periodic component has its own layout but the same split into 6-bit rows, so the
        // same lower limit holds.
        for (int32_t i = 0; i < c.periodicSubvectorCount; ++i) {
            EXPECT_GE(s->periodicLayout->bitCounts[i], 12);
            EXPECT_LE(s->periodicLayout->lengths[i], 24);
        }
    }
}

// Callers must know two side effects: the stage overwrites the weights with their squares, and on
// the 16-bit path it also scales them to fit 16 bits.
TEST(ResidualStage, ReturnsItsScratchAndSquaresTheWeights) {
    for (int path : {0, 1}) {
        State s(8, path);
        ASSERT_NE(s.state, nullptr);
        std::vector<float> residual(4096), weights(4096), gains(34, 1.0f);
        for (int32_t k = 0; k < 4096; ++k) {
            residual[k] = 1000.0f * std::sin(0.05f * k);
            weights[k] = 0.5f + (k % 13) / 13.0f;
        }
        // Kept because the call below changes `weights` in place.
        const std::vector<float> original = weights;
        FrameRecord record{};
        uint8_t *const resting = s->arena->top;
        QuantiseSpectralResidual(s->arena, residual.data(), weights.data(), &record, gains.data(),
                                 record.words + kRecordGainIndices, 0, s.state);
        EXPECT_EQ(s->arena->top, resting);
        const int32_t values = s->config.frameSampleCount;
        const float peak = *std::max_element(original.begin(), original.begin() + values);
        // On the 16-bit path the largest squared weight becomes 32767. The weights here peak at
        // 0.5 + 12/13, about 1.42, whose square is about 2.03, so the scale is about 16180 and a
        // weight of 0.5 comes out near 4045. The float path leaves the squares as they are.
        const double scale = path ? 32767.0 / (double(peak) * peak) : 1.0;
        // A step of 7 has no factor in common with the pattern's period of 13, so the samples
        // still reach all 13 different weights.
        for (int32_t k = 0; k < values; k += 7)
            EXPECT_NEAR(weights[k], scale * original[k] * original[k], 1e-4 * weights[k]) << k;
        EXPECT_EQ(weights[values], original[values]) << "only the frame's values are touched";
    }
}

}  // namespace
