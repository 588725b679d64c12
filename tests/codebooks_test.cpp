// Codebook table sets: selection, shapes, contents and the float working form.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <set>
#include <vector>

#include "api/heap.h"
#include "api/variant_catalogue.h"
#include "dsp/working_codebooks.h"
#include "tables/codebook_sets.h"

namespace {

// Walks the rows of the variant table, checks the codebook set each one selects, then checks the
// float working copies built from such sets. The selection and contents tests mostly loop over the
// row and set pairs that EveryVariantSet gathers, and read the tables with sizes taken from the
// row's parameter record. The float tests instead look up single variant codes, select a set,
// build a WorkingCodebooks record from it and release that record. The heap counters and the armed
// allocation failure are state outside any one record, so the failure test compares against a
// baseline and disarms the failure after each build.
const double kPi = 3.14159265358979323846;

// Both pointers are borrowed from the library's tables. The set is null when the selection refuses
// a combination, which the first selection test rules out for the catalogue rows.
struct VariantSet {
    const VariantLookup *row;
    const CodebookSet *set;
};

std::vector<VariantSet> EveryVariantSet() {
    int count = 0;
    const VariantLookup *rows = VariantCodeTable(&count);
    std::vector<VariantSet> out;
    for (int i = 0; i < count; ++i)
        out.push_back({&rows[i], SelectCodebookSet(rows[i].sampleRateKhz, rows[i].bitRateKbps, rows[i].generation)});
    return out;
}

// The LSF source stacks three blocks of rows: first stage, second stage, predictor sets. With bits
// of 5, 4 and 1 that is 32 + 16 + 2 = 50 rows, and the caller multiplies by the order to get a
// count of values.
int LsfRows(const VariantParameters &p) {
    return (1 << p.lsfFirstStageBits) + (1 << p.lsfSecondStageBits) + (1 << p.lsfSetBits);
}

TEST(CodebookSelection, EveryVariantHasTablesOfItsExactSizes) {
    for (const VariantSet &v : EveryVariantSet()) {
        // Hex output matches the way variant codes are written in these tests, so a failing row
        // can be looked up directly.
        SCOPED_TRACE(testing::Message() << std::hex << v.row->variantCode);
        ASSERT_NE(v.set, nullptr);
        const TableSizes &sizes = v.row->parameters->tableSizes;
        // Residual tables come as A and B pairs of equal size, so t / 2 picks the shared count:
        // tables 0 and 1 use count[0], 2 and 3 use count[1], 4 and 5 use count[2]. The pairs run
        // long, short, medium, while the level counts from index 3 run long, medium, short.
        for (int t = 0; t < kResidualTableCount; ++t) {
            ASSERT_NE(v.set->residual[t], nullptr);
            EXPECT_EQ(v.set->counts[t], sizes.count[t / 2]) << "residual table " << t;
            EXPECT_EQ(sizes.count[t / 2] % 64, 0) << "64 whole rows";
        }
        EXPECT_NE(v.set->longLevel, nullptr);
        EXPECT_NE(v.set->mediumLevel, nullptr);
        EXPECT_NE(v.set->shortLevel, nullptr);
        EXPECT_NE(v.set->periodic, nullptr);
        EXPECT_NE(v.set->lsfSource, nullptr);
        EXPECT_EQ(v.set->counts[kCountLongLevel], sizes.count[3]);
        EXPECT_EQ(v.set->counts[kCountMediumLevel], sizes.count[4]);
        EXPECT_EQ(v.set->counts[kCountShortLevel], sizes.count[5]);
        EXPECT_EQ(v.set->counts[kCountPeriodic], sizes.count[6]);
        // TableSizes is not consulted for the LSF source; its expected size follows from the bit
        // widths and the order in the parameter record.
        EXPECT_EQ(v.set->counts[kCountLsfSource], LsfRows(*v.row->parameters) * v.row->parameters->lsfOrder);
    }
}

TEST(CodebookSelection, VariantsOfOneParameterRecordShareOneSet) {
    const VariantLookup *a = FindVariant(0x32224);
    const VariantLookup *b = FindVariant(0x32232);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(SelectCodebookSet(a->sampleRateKhz, a->bitRateKbps, a->generation),
              SelectCodebookSet(b->sampleRateKhz, b->bitRateKbps, b->generation));
    // The converse: different records never share residual tables, and one set
    // per record: twelve in all.
    std::set<const CodebookSet *> sets;
    std::set<const VariantParameters *> records;
    for (const VariantSet &v : EveryVariantSet()) {
        sets.insert(v.set);
        records.insert(v.row->parameters);
    }
    // Equal totals alone would not prove a one-to-one match. Together with the loop below, which
    // shows that different records have different residual tables and hence different sets, they
    // leave exactly one set for each record.
    EXPECT_EQ(sets.size(), records.size());
    EXPECT_EQ(sets.size(), 12u);
    for (const VariantSet &x : EveryVariantSet())
        for (const VariantSet &y : EveryVariantSet())
            if (x.row->parameters != y.row->parameters) {
                // This compares addresses, not contents, and one table of the six stands for the
                // rest.
                EXPECT_NE(x.set->residual[kLongA], y.set->residual[kLongA]);
            }
}

TEST(CodebookSelection, BitRatesOfOneRateShareTheLevelAndEnvelopeTables) {
    struct Case { int32_t khz, kbpsA, kbpsB; };
    const Case cases[] = {{8, 6, 8}, {44, 32, 40}, {44, 40, 48}};
    for (const Case &c : cases) {
        const CodebookSet *a = SelectCodebookSet(c.khz, c.kbpsA, 1);
        const CodebookSet *b = SelectCodebookSet(c.khz, c.kbpsB, 1);
        ASSERT_TRUE(a && b) << c.khz;
        EXPECT_NE(a, b);
        EXPECT_NE(a->residual[kLongA], b->residual[kLongA]);
        // Equal pointers mean the same storage, not merely equal values, from here to the LSF
        // source.
        EXPECT_EQ(a->longLevel, b->longLevel);
        EXPECT_EQ(a->mediumLevel, b->mediumLevel);
        EXPECT_EQ(a->shortLevel, b->shortLevel);
        EXPECT_EQ(a->periodic, b->periodic);
        EXPECT_EQ(a->lsfSource, b->lsfSource);
    }
    // The two generations keep tables of their own.
    EXPECT_NE(SelectCodebookSet(8, 8, 0)->lsfSource, SelectCodebookSet(8, 8, 1)->lsfSource);
}

TEST(CodebookSelection, CombinationsWithoutASetAreRefused) {
    struct Case { int32_t khz, kbps, generation; };
    // Some refusals hinge on one argument: 44 kHz at 32 kbps has a set in generation 1 but not in
    // generation 0.
    const Case cases[] = {{44, 32, 0}, {44, 24, 1}, {8, 10, 1}, {12, 10, 0}, {22, 24, 2}, {0, 0, 0}};
    for (const Case &c : cases)
        EXPECT_EQ(SelectCodebookSet(c.khz, c.kbps, c.generation), nullptr) << c.khz << " " << c.kbps;
}

// Unpredicted first-stage rows are envelope frequencies themselves.
TEST(CodebookContents, LsfFirstStageRowsAreAscendingFrequencies) {
    for (const VariantSet &v : EveryVariantSet()) {
        SCOPED_TRACE(testing::Message() << std::hex << v.row->variantCode);
        const VariantParameters &p = *v.row->parameters;
        const int order = p.lsfOrder, first = 1 << p.lsfFirstStageBits, second = 1 << p.lsfSecondStageBits;
        // The blocks lie end to end: first * order values, then second * order, then the predictor
        // sets. The three loops below index them by those offsets.
        const float *src = v.set->lsfSource;
        for (int r = 0; r < first; ++r) {
            const float *row = src + r * order;
            EXPECT_GT(row[0], 0.0f) << "row " << r;
            EXPECT_LT(row[order - 1], float(kPi)) << "row " << r;
            // The comparison is strict, so two equal neighbouring frequencies fail as well as
            // swapped ones.
            for (int j = 1; j < order; ++j) EXPECT_GT(row[j], row[j - 1]) << "row " << r << " column " << j;
        }
        // Second-stage rows are corrections of a fraction of the mean spacing.
        for (int i = 0; i < second * order; ++i)
            EXPECT_LT(std::fabs(src[first * order + i]), kPi / (order + 1)) << "second stage " << i;
        // Predictor coefficients are moving-average weights: 1 - c must stay well away from 0.
        for (int i = 0; i < (1 << p.lsfSetBits) * order; ++i) {
            // With order 10, 32 first-stage rows and 16 second-stage rows, the predictors would
            // start at value 480. The 0.9 ceiling below keeps 1 - c at 0.1 or more.
            const float c = src[(first + second) * order + i];
            EXPECT_GE(c, 0.0f);
            EXPECT_LE(c, 0.9f);
        }
    }
}

// Each product is formed in double, so large samples cannot overflow an integer sum. n must be
// positive: zero would give NaN, which fails every bound tested on it.
double Rms(const int16_t *v, int n) {
    double s = 0;
    for (int i = 0; i < n; ++i) s += double(v[i]) * v[i];
    return std::sqrt(s / n);
}

TEST(CodebookContents, ResidualAndPeriodicRowsCarryEnergyAtTheCodebookScale) {
    for (const VariantSet &v : EveryVariantSet()) {
        SCOPED_TRACE(testing::Message() << std::hex << v.row->variantCode);
        for (int t = 0; t < kResidualTableCount; ++t) {
            const int count = v.set->counts[t], stride = count / 64;
            // Half the sum of two rows must be able to reach targets of rms 1024.
            const double rms = Rms(v.set->residual[t], count);
            // The figure covers the whole table, including the zero row. One silent row in 64
            // lowers it only by the square root of 63/64, to about 0.992 of the value the other
            // rows give.
            EXPECT_GT(rms, 700.0) << "table " << t;
            EXPECT_LT(rms, 3000.0) << "table " << t;
            // Every row carries energy but the zero row, which codes silence as silence.
            for (int r = 0; r < 64; ++r) {
                const double rowRms = Rms(v.set->residual[t] + r * stride, stride);
                // Comparing with exactly 0.0 is sound because a sum of squared integers is zero
                // only when every sample is zero.
                if (r == kZeroResidualRow)
                    EXPECT_EQ(rowRms, 0.0) << "table " << t;
                else
                    EXPECT_GT(rowRms, 0.0) << "table " << t << " row " << r;
            }
        }
        // Dividing by 4096 gives the scale of the float periodic codebook, so the bounds of 0.5
        // and 2 correspond to raw values of rms 2048 and 8192.
        const double periodic = Rms(v.set->periodic, v.set->counts[kCountPeriodic]) / 4096.0;
        EXPECT_GT(periodic, 0.5);
        EXPECT_LT(periodic, 2.0);
    }
}

// Compares every pair of rows once, 2016 pairs for 64 rows. Comparing bytes is the same as
// comparing values here, since int16_t has no padding.
bool HasDuplicateRows(const int16_t *table, int rows, int dim) {
    for (int i = 0; i < rows; ++i)
        for (int j = i + 1; j < rows; ++j)
            if (std::memcmp(table + i * dim, table + j * dim, sizeof(int16_t) * dim) == 0) return true;
    return false;
}

// Level codewords are residuals around a mean level of 1 (so they average
// near 0), and a codeword that repeats another wastes an index.
TEST(CodebookContents, LevelCodewordsAreDistinctResidualsAroundTheMean) {
    for (const VariantSet &v : EveryVariantSet()) {
        SCOPED_TRACE(testing::Message() << std::hex << v.row->variantCode);
        const VariantParameters &p = *v.row->parameters;
        const int16_t *tables[3] = {v.set->longLevel, v.set->mediumLevel, v.set->shortLevel};
        const int rows[3] = {1 << p.longLevelBits, 1 << p.mediumLevelBits, 1 << p.shortLevelBits};
        const int counts[3] = {v.set->counts[kCountLongLevel], v.set->counts[kCountMediumLevel],
                               v.set->counts[kCountShortLevel]};
        for (int k = 0; k < 3; ++k) {
            // The row width used below is counts / rows, so a remainder would leave values at the
            // end of the table unchecked.
            ASSERT_EQ(counts[k] % rows[k], 0);
            double mean = 0;
            // Each term is scaled and divided by the count as it is added, so the sum ends as the
            // mean in units where the mean level is 1.
            for (int i = 0; i < counts[k]; ++i) mean += tables[k][i] * double(kLevelCodebookScale) / counts[k];
            EXPECT_GT(mean, -0.5) << "kind " << k;
            EXPECT_LT(mean, 0.5) << "kind " << k;
            EXPECT_FALSE(HasDuplicateRows(tables[k], rows[k], counts[k] / rows[k])) << "kind " << k;
        }
        // Since the rows must differ, this also limits each residual table to a single all-zero
        // row.
        for (int t = 0; t < kResidualTableCount; ++t)
            EXPECT_FALSE(HasDuplicateRows(v.set->residual[t], 64, v.set->counts[t] / 64)) << "residual " << t;
    }
}

// Vectors let EXPECT_EQ compare contents where raw pointers would compare addresses.
std::vector<float> Copy(const float *v, int n) { return std::vector<float>(v, v + n); }

TEST(FloatCodebooks, ConversionScalesAndEnergies) {
    const VariantLookup *row = FindVariant(0x14440);
    ASSERT_NE(row, nullptr);
    const TableSizes &sizes = row->parameters->tableSizes;
    const CodebookSet *set = SelectCodebookSet(row->sampleRateKhz, row->bitRateKbps, row->generation);
    ASSERT_NE(set, nullptr);
    WorkingCodebooks cb = {};
    ASSERT_EQ(BuildFloatCodebooks(&cb, set, &sizes, kCodebookEnergyScale), 0);
    float *residual[6] = {cb.longCodebookA, cb.longCodebookB, cb.shortCodebookA,
                          cb.shortCodebookB, cb.mediumCodebookA, cb.mediumCodebookB};
    float *energy[6] = {cb.longEnergyA, cb.longEnergyB, cb.shortEnergyA,
                        cb.shortEnergyB, cb.mediumEnergyA, cb.mediumEnergyB};
    for (int t = 0; t < 6; ++t)
        for (int i = 0; i < sizes.count[t / 2]; ++i) {
            ASSERT_EQ(residual[t][i], float(set->residual[t][i])) << t << " " << i;
            // Exact equality depends on the order of operations: the square can exceed a float's
            // 24-bit precision and round, so the sample is squared first and then scaled, as
            // written here. The sample conversion itself is exact for every int16_t.
            ASSERT_EQ(energy[t][i], residual[t][i] * residual[t][i] * kCodebookEnergyScale) << t << " " << i;
        }
    const int16_t *levelSources[4] = {set->longLevel, set->mediumLevel, set->shortLevel, set->periodic};
    // The order must follow count[3] to count[6]: long, medium, short, periodic. Dividing by 4096,
    // a power of two, is exact, so a raw 6144 must become precisely 1.5.
    float *levels[4] = {cb.longLevelCodebook, cb.mediumLevelCodebook, cb.shortLevelCodebook, cb.periodicCodebook};
    for (int k = 0; k < 4; ++k)
        for (int i = 0; i < sizes.count[3 + k]; ++i)
            ASSERT_EQ(levels[k][i], levelSources[k][i] / 4096.0f) << k << " " << i;
    // The LSF source is not copied: the working record points into the set's own table, so that
    // table must outlive the record.
    EXPECT_EQ(cb.lsfSourceTable, set->lsfSource);
    ReleaseCodebooks(&cb);
}

TEST(FloatCodebooks, TwoInstancesOwnEqualCopies) {
    for (uint32_t code : {0x8080u, 0x1616u, 0x38060u, 0x34448u}) {
        const VariantLookup *row = FindVariant(code);
        ASSERT_NE(row, nullptr);
        const TableSizes &sizes = row->parameters->tableSizes;
        const CodebookSet *set = SelectCodebookSet(row->sampleRateKhz, row->bitRateKbps, row->generation);
        WorkingCodebooks a = {}, b = {};
        ASSERT_EQ(BuildFloatCodebooks(&a, set, &sizes, kCodebookEnergyScale), 0);
        ASSERT_EQ(BuildFloatCodebooks(&b, set, &sizes, kCodebookEnergyScale), 0);
        // Member pointers let one loop visit the same field in both records. The order is six
        // residual codebooks, four level and periodic codebooks, then six energy tables.
        float *WorkingCodebooks::*fields[] = {
            &WorkingCodebooks::longCodebookA,  &WorkingCodebooks::longCodebookB,  &WorkingCodebooks::shortCodebookA,
            &WorkingCodebooks::shortCodebookB, &WorkingCodebooks::mediumCodebookA, &WorkingCodebooks::mediumCodebookB,
            &WorkingCodebooks::longLevelCodebook, &WorkingCodebooks::mediumLevelCodebook,
            &WorkingCodebooks::shortLevelCodebook, &WorkingCodebooks::periodicCodebook,
            &WorkingCodebooks::longEnergyA,    &WorkingCodebooks::longEnergyB,    &WorkingCodebooks::shortEnergyA,
            &WorkingCodebooks::shortEnergyB,   &WorkingCodebooks::mediumEnergyA,  &WorkingCodebooks::mediumEnergyB};
        // Runs parallel to fields and must change with it. Energy tables hold one value per
        // codebook sample, so they reuse the residual sizes: field 10, longEnergyA, takes count[0]
        // just as longCodebookA does.
        const int sizeIndex[] = {0, 0, 1, 1, 2, 2, 3, 4, 5, 6, 0, 0, 1, 1, 2, 2};
        for (int f = 0; f < 16; ++f) {
            ASSERT_NE(a.*fields[f], nullptr);
            ASSERT_NE(a.*fields[f], b.*fields[f]) << "field " << f << " separately owned";
            const int n = sizes.count[sizeIndex[f]];
            EXPECT_EQ(Copy(a.*fields[f], n), Copy(b.*fields[f], n)) << "field " << f;
        }
        // Writing into one copy leaves the other untouched.
        a.longCodebookA[0] += 1.0f;
        // A converted int16_t is small enough for adding 1 to be exact in float, so the written
        // value is certain to differ from the other copy.
        EXPECT_NE(a.longCodebookA[0], b.longCodebookA[0]);
        ReleaseCodebooks(&a);
        ReleaseCodebooks(&b);
    }
}

// Makes each allocation of the build fail in turn. A failed build returns 1 and keeps what it had
// already obtained in the record, so the caller has to call ReleaseCodebooks after a failure too.
TEST(FloatCodebooks, AllocationFailureAtEveryStepLeavesNothingBehind) {
    const VariantLookup *row = FindVariant(0x31616);
    ASSERT_NE(row, nullptr);
    const TableSizes &sizes = row->parameters->tableSizes;
    const CodebookSet *set = SelectCodebookSet(row->sampleRateKhz, row->bitRateKbps, row->generation);
    // Blocks may already be live when the test starts, so later counts are taken relative to this
    // one.
    const long baseline = ReadHeapCounters().live;
    for (long failAt = 1; failAt <= 16; ++failAt) {
        WorkingCodebooks cb = {};
        FailAllocationAfter(failAt);
        EXPECT_EQ(BuildFloatCodebooks(&cb, set, &sizes, kCodebookEnergyScale), 1) << failAt;
        // Zero disarms the failure, so it cannot carry over into later allocations.
        FailAllocationAfter(0);
        // With failAt at 5, four allocations succeed and the fifth fails, leaving four live
        // blocks.
        EXPECT_EQ(ReadHeapCounters().live - baseline, failAt - 1) << "allocations stop at the first failure";
        ReleaseCodebooks(&cb);
        EXPECT_EQ(ReadHeapCounters().live, baseline) << failAt;
        EXPECT_EQ(cb.longCodebookA, nullptr);
        EXPECT_EQ(cb.mediumEnergyB, nullptr);
    }
    // Sixteen allocations in all: the seventeenth is never asked for.
    WorkingCodebooks cb = {};
    // Armed one past the expected total, a seventeenth request would fail the build. Success
    // therefore shows at most sixteen requests, and the live count below shows that there were
    // sixteen.
    FailAllocationAfter(17);
    EXPECT_EQ(BuildFloatCodebooks(&cb, set, &sizes, kCodebookEnergyScale), 0);
    FailAllocationAfter(0);
    EXPECT_EQ(ReadHeapCounters().live - baseline, 16);
    ReleaseCodebooks(&cb);
    EXPECT_EQ(ReadHeapCounters().live, baseline);
}

TEST(FloatCodebooks, ReleaseClearsEveryFieldAndMayRepeat) {
    const VariantLookup *row = FindVariant(0x1110);
    const CodebookSet *set = SelectCodebookSet(row->sampleRateKhz, row->bitRateKbps, row->generation);
    WorkingCodebooks cb = {};
    ASSERT_EQ(BuildFloatCodebooks(&cb, set, &row->parameters->tableSizes, kCodebookEnergyScale), 0);
    ReleaseCodebooks(&cb);
    const WorkingCodebooks empty = {};
    // Comparing the whole record also covers the borrowed LSF pointer, which has to be cleared
    // although it owns nothing.
    EXPECT_EQ(std::memcmp(&cb, &empty, sizeof cb), 0);
    // Taken after the first release, so a second free of the same blocks would show as a changed
    // count.
    const long live = ReadHeapCounters().live;
    ReleaseCodebooks(&cb);  // releasing an empty record is harmless
    EXPECT_EQ(ReadHeapCounters().live, live);
}

}  // namespace
