/*
 * Gathers weighted statistics about which codebook rows a quantiser chose and turns them into
 * refitted tables, one step of an iterative training loop. Init copies the current tables and
 * clears the accumulators, Add folds in one quantised vector, Merge sums accumulators that were
 * started from the same tables, and Update solves for new rows and writes them out. The Add
 * methods keep only sums, so a least-squares fit with the choices held fixed needs no second look
 * at the data. Update is const and leaves the copied tables alone, so another iteration has to
 * start with Init on the tables just written. TrainStats groups the residual, level, periodic and
 * LSF statistics and maps each to its table.
 */
#include "train_stats.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "tables/codebook_sets.h"

// Both row limits are multiples of the target rms, read by ConstrainRows on each call. With the
// residual target of 1024 a row's rms is scaled into 512 to 2048.
double g_rowRmsMin = 0.5;
double g_rowRmsMax = 2.0;
// At 0 the column floor is off, because no rms is below zero.
double g_columnRmsMin = 0.0;
// Also a multiple of the target rms: for a target of 1024 elements are clamped to plus or minus
// 6451.2.
double g_elementLimit = 6.3;

namespace {

// Add extracts the row number with the mask kSignBit - 1, so the row count and the sign bit have
// to stay the same power of two.
constexpr int kRows = 64;
constexpr int kSignBit = 64;
// Serves both as a guard against log(0) and division by zero in Db and as the weight at or below
// which a cell counts as unseen.
constexpr double kTiny = 1e-30;
// Alternations of the A and B updates for one set of choices.
constexpr int kAlternations = 4;
// A row nobody chose becomes a copy of the most used row, nudged apart by this
// share of the row's magnitude (a fixed pattern, so the run is deterministic).
constexpr double kSplitNudge = 0.04;
// The stable range of the one-tap envelope predictor (docs/training.md).
constexpr double kPredictorMax = 0.45;
// In radians. It takes effect only when the starting table already has a narrower gap than this;
// otherwise the table's own narrowest gap sets the limit.
constexpr float kLsfRowGap = 0.005f;
// Pair rows stay near the scale the tables are stored at (a row's rms between
// half and twice the target) and no element exceeds kElementLimit of that
// target: the 16-bit search multiplies weights of up to 32767 with rows and
// sums products in 32 bits, which rows with spikes above about 6.5 times the
// residual scale overflow; and near-zero rows of the least-squares solution
// would be chosen for their small energy rather than their shape.
// Regularisation of the per-element normal equations toward the current row,
// as a share of the element's mean weight: a cell seen only with negligible
// weight keeps its old value instead of jumping.
constexpr double kRidge = 1e-3;

// Divides by the storage step, rounds to the nearest integer and saturates. With a step of 1/4096,
// 1.5 becomes 6144, while 8.0 would be 32768 and is stored as 32767 instead of wrapping negative.
int16_t ToStored(double v, float scale) {
    const double s = std::nearbyint(v / scale);
    return int16_t(s > 32767 ? 32767 : (s < -32768 ? -32768 : s));
}

// Signal-to-distortion ratio in decibels: energy 100 with distortion 1 gives "20.00". With no
// energy and no distortion the two guards cancel and the result is "0.00".
std::string Db(double energy, double distortion) {
    char text[48];
    std::snprintf(text, sizeof text, "%.2f", 10.0 * std::log10((energy + kTiny) / (distortion + kTiny)));
    return text;
}

// Vectors of different size are left unadded as a whole, so the loop cannot read past the end of
// the shorter one.
void AddVectors(std::vector<double> *a, const std::vector<double> &b) {
    if (a->size() != b.size()) return;
    for (size_t i = 0; i < b.size(); ++i) (*a)[i] += b[i];
}
void AddCounts(std::vector<int64_t> *a, const std::vector<int64_t> &b) {
    if (a->size() != b.size()) return;
    for (size_t i = 0; i < b.size(); ++i) (*a)[i] += b[i];
}

// Rows with no use copy the most used row, nudged (all but the held zero row).
void FillEmptyRows(std::vector<double> *rows, int stride, const std::vector<int64_t> &uses, int count,
                   int zeroRow = -1) {
    for (int r = 0; r < count; ++r) {
        if (uses[r] > 0 || r == zeroRow) continue;
        // The search for the most used row starts at row 1 when row 0 is held at zero, and skips
        // the held row elsewhere, so an unused row is never filled from the zero row. On equal use
        // the lowest row number wins.
        int most = zeroRow == 0 ? 1 : 0;
        for (int q = most + 1; q < count; ++q)
            if (q != zeroRow && uses[q] > uses[most]) most = q;
        for (int k = 0; k < stride; ++k) {
            const double v = (*rows)[size_t(most) * stride + k];
            const double sign = ((r * 7 + k * 3) % 2) ? 1.0 : -1.0;
            (*rows)[size_t(r) * stride + k] = v * (1.0 + sign * kSplitNudge) + sign * kSplitNudge * std::fabs(v);
        }
    }
}

}  // namespace

// ---------------------------------------------------------------------------

void PairStats::Init(int rowStride, float unit, const int16_t *a, const int16_t *b, double rms, int heldZeroRow) {
    // The tables arrive as integers and are kept multiplied by unit, so all sums, the target rms
    // and the limits are in real units; Update divides by the same unit again. Both a and b must
    // hold 64 rows of rowStride elements. The running totals energy, distortion and count are not
    // reset here.
    stride = rowStride;
    zeroRow = heldZeroRow;
    targetRms = rms;
    scale = unit;
    rowsA.resize(size_t(kRows) * stride);
    rowsB.resize(size_t(kRows) * stride);
    for (size_t i = 0; i < rowsA.size(); ++i) {
        rowsA[i] = unit * a[i];
        rowsB[i] = unit * b[i];
    }
    wA.assign(rowsA.size(), 0.0);
    rA = wB = rB = wA;
    // One cell for each combination of A row, B row and element, 4096 per element position. This
    // is what lets Update separate the contribution of A from that of B without the original
    // vectors.
    cross.assign(size_t(kRows) * kRows * stride, 0.0);
    usesA.assign(kRows, 0);
    usesB.assign(kRows, 0);
}

// Models the target r as half the sum of two signed rows and adds one vector to the normal
// equations. Each index carries the row in its low six bits and the sign in the next: 70 is row 6,
// negated. Elements beyond the stride are ignored.
void PairStats::Add(int length, const float *x, const float *w, int32_t indexA, int32_t indexB) {
    if (stride == 0) return;
    const int a = indexA & (kSignBit - 1), b = indexB & (kSignBit - 1);
    const double sA = (indexA & kSignBit) ? -1.0 : 1.0, sB = (indexB & kSignBit) ? -1.0 : 1.0;
    const int n = length < stride ? length : stride;
    for (int k = 0; k < n; ++k) {
        const double wk = w[k];
        // The negated comparison also rejects NaN, and a zero weight would make the division below
        // undefined.
        if (!(wk > 0.0) || !std::isfinite(wk)) continue;
        // x arrives already multiplied by the weight, so the division recovers the plain target: x
        // = 6 with w = 4 means r = 1.5.
        const double r = x[k] / wk;
        const size_t ia = size_t(a) * stride + k, ib = size_t(b) * stride + k;
        wA[ia] += wk;
        // The sign moves from the row to the target, since the squared sign is 1. For the same
        // reason wA needs no sign, while the cross term keeps the product of both.
        rA[ia] += wk * sA * r;
        wB[ib] += wk;
        rB[ib] += wk * sB * r;
        cross[(size_t(a) * kRows + b) * stride + k] += wk * sA * sB;
        // Measured against the rows copied by Init, so distortion describes the old tables and
        // becomes the "before" figure in Update.
        const double y = 0.5 * (sA * rowsA[ia] + sB * rowsB[ib]);
        energy += wk * r * r;
        distortion += wk * (r - y) * (r - y);
    }
    ++usesA[a];
    ++usesB[b];
    ++count;
}

// Both sides must have been initialised from the same rows, as only this object's copy is used in
// Update. An object without Init is skipped on either side, so merging into an empty one does not
// copy the other.
void PairStats::Merge(const PairStats &o) {
    if (stride == 0 || o.stride != stride) return;
    AddVectors(&wA, o.wA);
    AddVectors(&rA, o.rA);
    AddVectors(&wB, o.wB);
    AddVectors(&rB, o.rB);
    AddVectors(&cross, o.cross);
    AddCounts(&usesA, o.usesA);
    AddCounts(&usesB, o.usesB);
    energy += o.energy;
    distortion += o.distortion;
    count += o.count;
}

namespace {

// A negative row number means no row is held at zero.
void ClearRow(std::vector<double> *rows, int stride, int row) {
    if (row >= 0) std::fill(rows->begin() + size_t(row) * stride, rows->begin() + size_t(row + 1) * stride, 0.0);
}

// Applies the limits in a fixed order: column floor, row rms, then the element clamp. The clamp
// comes last because scaling a row up can push single elements over the limit; it may in turn
// lower a row's rms a little.
void ConstrainRows(std::vector<double> *rows, int stride, double target) {
    // Every element position (a region of the spectrum, through the interleave)
    // keeps a column rms of at least g_columnRmsMin times that of independent rows
    // whose half-sums have the target rms (sqrt 2 target).
    const double columnFloor = g_columnRmsMin * std::sqrt(2.0) * target;
    for (int k = 0; k < stride; ++k) {
        double sum = 0;
        for (int r = 0; r < kRows; ++r) sum += (*rows)[size_t(r) * stride + k] * (*rows)[size_t(r) * stride + k];
        const double rms = std::sqrt(sum / kRows);
        if (rms > 0 && rms < columnFloor)
            for (int r = 0; r < kRows; ++r) (*rows)[size_t(r) * stride + k] *= columnFloor / rms;
    }
    for (int r = 0; r < kRows; ++r) {
        double *row = rows->data() + size_t(r) * stride;
        double sum = 0;
        for (int k = 0; k < stride; ++k) sum += row[k] * row[k];
        const double rms = std::sqrt(sum / stride);
        double f = 1.0;
        // An all-zero row cannot be scaled up to the floor, so it keeps factor 1 and stays zero.
        // With target 1024, a row of rms 256 gets factor 2.
        if (rms < g_rowRmsMin * target) f = rms > 0 ? g_rowRmsMin * target / rms : 1.0;
        if (rms > g_rowRmsMax * target) f = g_rowRmsMax * target / rms;
        for (int k = 0; k < stride; ++k) row[k] *= f;
    }
    const double limit = g_elementLimit * target;
    for (double &v : *rows) v = std::max(-limit, std::min(limit, v));
}

}  // namespace

// Alternates exact solutions for A with B fixed and for B with A fixed, applying the row limits
// after each half step. The destinations must already be large enough; a and b may be the same
// vector when the offsets keep the two tables apart. Returns the decibel ratio before and after,
// the latter taken before rounding to integers.
std::string PairStats::Update(std::vector<int16_t> *a, std::vector<int16_t> *b, size_t offsetA,
                              size_t offsetB) const {
    if (stride == 0 || count == 0) return "(no data)";
    std::vector<double> A(rowsA.begin(), rowsA.end()), B(rowsB.begin(), rowsB.end());
    // The ridge pulls toward these starting rows in every pass, not toward the result of the
    // previous pass.
    const std::vector<double> oldA = A, oldB = B;
    double meanWeight = 0;
    // Add puts every weight into both wA and wB, so their means agree and one ridge serves both
    // tables. Tying it to the mean keeps the fit independent of the overall scale of the weights.
    for (size_t i = 0; i < wA.size(); ++i) meanWeight += wA[i] / double(wA.size());
    const double ridge = kRidge * meanWeight;
    for (int pass = 0; pass < kAlternations; ++pass) {
        // A for fixed B: 1/2 sA A = weighted mean of (r - 1/2 sB B).
        for (int ra = 0; ra < kRows; ++ra)
            for (int k = 0; k < stride; ++k) {
                const size_t i = size_t(ra) * stride + k;
                if (wA[i] <= kTiny) continue;
                double s = rA[i];
                for (int rb = 0; rb < kRows; ++rb)
                    s -= 0.5 * cross[(size_t(ra) * kRows + rb) * stride + k] * B[size_t(rb) * stride + k];
                // The factor 2 undoes the half in the model. Leaving out the ridge, wA = 4, rA = 6
                // and a single B partner of value 1 with cross 4 give s = 6 - 2 = 4 and A = 2;
                // indeed half of 2 + 1 is the target 1.5. A cell whose weight equals the ridge
                // lands halfway between the fit and its old value.
                A[i] = (2.0 * s + ridge * oldA[i]) / (wA[i] + ridge);
            }
        ConstrainRows(&A, stride, targetRms);
        // Cleared before B is solved, so that B is fitted to the zero row as it will really be
        // stored.
        ClearRow(&A, stride, zeroRow);
        for (int rb = 0; rb < kRows; ++rb)
            for (int k = 0; k < stride; ++k) {
                const size_t i = size_t(rb) * stride + k;
                if (wB[i] <= kTiny) continue;
                double s = rB[i];
                for (int ra = 0; ra < kRows; ++ra)
                    s -= 0.5 * cross[(size_t(ra) * kRows + rb) * stride + k] * A[size_t(ra) * stride + k];
                B[i] = (2.0 * s + ridge * oldB[i]) / (wB[i] + ridge);
            }
        ConstrainRows(&B, stride, targetRms);
        ClearRow(&B, stride, zeroRow);
    }
    // The distortion of the new rows for the same choices, from the sums:
    // sum w r^2 - sum A rA - sum B rB + 1/4 sum A^2 wA + 1/4 sum B^2 wB + 1/2 sum C A B.
    double d = energy;
    for (size_t i = 0; i < A.size(); ++i) d += -A[i] * rA[i] - B[i] * rB[i] + 0.25 * (A[i] * A[i] * wA[i] + B[i] * B[i] * wB[i]);
    for (int ra = 0; ra < kRows; ++ra)
        for (int rb = 0; rb < kRows; ++rb)
            for (int k = 0; k < stride; ++k)
                d += 0.5 * cross[(size_t(ra) * kRows + rb) * stride + k] * A[size_t(ra) * stride + k] *
                     B[size_t(rb) * stride + k];
    // Done after the distortion sum: a row without uses has no weight in any of the sums, so
    // filling it cannot change d.
    FillEmptyRows(&A, stride, usesA, kRows, zeroRow);
    FillEmptyRows(&B, stride, usesB, kRows, zeroRow);
    for (size_t i = 0; i < A.size(); ++i) {
        (*a)[offsetA + i] = ToStored(A[i], scale);
        (*b)[offsetB + i] = ToStored(B[i], scale);
    }
    return Db(energy, distortion) + "->" + Db(energy, d);
}

// ---------------------------------------------------------------------------

void LevelStats::Init(int codewords, int dim, const int16_t *q12) {
    rows = codewords;
    dimension = dim;
    codebook.resize(size_t(rows) * dim);
    for (size_t i = 0; i < codebook.size(); ++i) codebook[i] = q12[i] / 4096.0f;
    w.assign(codebook.size(), 0.0);
    t = w;
    uses.assign(rows, 0);
}

// The scale multiplies the weights, not the target. Unlike the pair statistics, an index out of
// range is dropped rather than masked.
void LevelStats::Add(int dim, const float *target, const float *weights, int32_t index, float scale) {
    if (dim != dimension || index < 0 || index >= rows) return;
    for (int k = 0; k < dim; ++k) {
        const double wk = double(weights[k]) * scale;
        if (!(wk > 0.0) || !std::isfinite(wk) || !std::isfinite(target[k])) continue;
        const size_t i = size_t(index) * dimension + k;
        w[i] += wk;
        t[i] += wk * target[k];
        const double e = target[k] - codebook[i];
        energy += wk * double(target[k]) * target[k];
        distortion += wk * e * e;
    }
    ++uses[index];
    ++count;
}

void LevelStats::Merge(const LevelStats &o) {
    if (dimension == 0 || o.dimension != dimension) return;
    AddVectors(&w, o.w);
    AddVectors(&t, o.t);
    AddCounts(&uses, o.uses);
    energy += o.energy;
    distortion += o.distortion;
    count += o.count;
}

// Each element becomes the weighted mean of the targets that chose its row: targets 1 and 2 with
// weights 1 and 3 give 7 / 4 = 1.75, stored as 7168. Elements without weight keep their old value.
// The returned ratio is that of the old codebook.
std::string LevelStats::Update(std::vector<int16_t> *q12) const {
    if (dimension == 0 || count == 0) return "(no data)";
    std::vector<double> c(codebook.begin(), codebook.end());
    for (size_t i = 0; i < c.size(); ++i)
        if (w[i] > kTiny) c[i] = t[i] / w[i];
    FillEmptyRows(&c, dimension, uses, rows);
    for (size_t i = 0; i < c.size(); ++i) (*q12)[i] = ToStored(c[i], 1.0f / 4096.0f);
    return Db(energy, distortion);
}

// ---------------------------------------------------------------------------

void LsfStats::Init(int order, int firstRows, int secondRows, int splitCount, const int *splitBounds, int setRows,
                    const std::vector<float> &table) {
    p = order;
    n1 = firstRows;
    n2 = secondRows;
    splits = splitCount;
    predictorRows = setRows;
    for (int k = 0; k <= splits && k < 6; ++k) bounds[k] = splitBounds[k];
    source = table;
    rowGap = M_PI;
    // Finds the narrowest spacing in the first-stage rows, counting the distances to 0 and to pi
    // as well.
    for (int c = 0; c < n1; ++c) {
        const float *row = &table[size_t(c) * p];
        rowGap = std::min(rowGap, double(row[0]));
        rowGap = std::min(rowGap, M_PI - row[p - 1]);
        for (int j = 1; j < p; ++j) rowGap = std::min(rowGap, double(row[j] - row[j - 1]));
    }
    // Rounding to float must not shrink the guard from one iteration to the next.
    rowGap = std::max(double(kLsfRowGap), rowGap - 1e-6);
    w1.assign(size_t(n1) * p, 0.0);
    t1 = w1;
    w2.assign(size_t(n2) * p, 0.0);
    t2 = w2;
    cross.assign(size_t(n1) * n2 * p, 0.0);
    pNum.assign(p, 0.0);
    pDen = pNum;
    uses1.assign(n1, 0);
    uses2.assign(n2, 0);
}

// The record holds the predictor set, the first-stage row and then one second-stage row per split.
// The model is a plain sum of the two stages, with no signs or halves, and each split touches only
// its own range of elements.
void LsfStats::Add(int order, const float *target, const float *weights, const int32_t *record,
                   const float *normaliser, const float *lsf, const float *memory, int32_t predicted) {
    if (order != p || p == 0) return;
    const int set = record[0], c1 = record[1];
    if (c1 < 0 || c1 >= n1) return;
    for (int k = 0; k < splits; ++k) {
        const int r = record[2 + k];
        if (r < 0 || r >= n2) return;
        for (int j = bounds[k]; j < bounds[k + 1]; ++j) {
            const double n = normaliser[j];
            // The normaliser scales the error before squaring, so a normaliser of 0.5 gives an
            // error a quarter of the weight.
            const double wk = n * n * weights[j];
            const double K1 = source[size_t(c1) * p + j], K2 = source[size_t(n1 + r) * p + j];
            w1[size_t(c1) * p + j] += wk;
            t1[size_t(c1) * p + j] += wk * target[j];
            w2[size_t(r) * p + j] += wk;
            t2[size_t(r) * p + j] += wk * target[j];
            cross[(size_t(c1) * n2 + r) * p + j] += wk;
            const double e = target[j] - K1 - K2;
            distortion += wk * e * e;
            // Predictor of set 0: q = (1 - c) y + c m, fitted to l.
            if (set == 0 && predicted) {
                const double y = K1 + K2;
                // Least squares for l - y = c (m - y). With y = 1.0, m = 1.4 and l = 1.1 the sums
                // are 0.04 and 0.16, so c = 0.25. The normaliser is left out because this error is
                // taken on the frequencies themselves.
                pNum[j] += weights[j] * (lsf[j] - y) * (memory[j] - y);
                pDen[j] += weights[j] * (memory[j] - y) * (memory[j] - y);
            }
        }
        ++uses2[r];
    }
    ++uses1[c1];
    ++count;
}

// Only the order is compared, so both sides must also share the row counts and the starting table.
void LsfStats::Merge(const LsfStats &o) {
    if (p == 0 || o.p != p) return;
    AddVectors(&w1, o.w1);
    AddVectors(&t1, o.t1);
    AddVectors(&w2, o.w2);
    AddVectors(&t2, o.t2);
    AddVectors(&cross, o.cross);
    AddVectors(&pNum, o.pNum);
    AddVectors(&pDen, o.pDen);
    AddCounts(&uses1, o.uses1);
    AddCounts(&uses2, o.uses2);
    distortion += o.distortion;
    count += o.count;
}

// Alternates between the two stages like the pair fit, but without a ridge or rms limits. Unchosen
// first-stage rows are refilled, whereas second-stage elements without weight keep their source
// value.
std::string LsfStats::Update(std::vector<float> *table) const {
    if (p == 0 || count == 0) return "(no data)";
    std::vector<double> K1(size_t(n1) * p), K2(size_t(n2) * p);
    for (size_t i = 0; i < K1.size(); ++i) K1[i] = source[i];
    for (size_t i = 0; i < K2.size(); ++i) K2[i] = source[size_t(n1) * p + i];
    for (int pass = 0; pass < kAlternations; ++pass) {
        for (int c = 0; c < n1; ++c)
            for (int j = 0; j < p; ++j) {
                const size_t i = size_t(c) * p + j;
                if (w1[i] <= kTiny) continue;
                double s = t1[i];
                for (int r = 0; r < n2; ++r) s -= cross[(size_t(c) * n2 + r) * p + j] * K2[size_t(r) * p + j];
                K1[i] = s / w1[i];
            }
        for (int r = 0; r < n2; ++r)
            for (int j = 0; j < p; ++j) {
                const size_t i = size_t(r) * p + j;
                if (w2[i] <= kTiny) continue;
                double s = t2[i];
                for (int c = 0; c < n1; ++c) s -= cross[(size_t(c) * n2 + r) * p + j] * K1[size_t(c) * p + j];
                K2[i] = s / w2[i];
            }
    }
    FillEmptyRows(&K1, p, uses1, n1);
    // First-stage rows stay ordered frequencies inside (0, pi), no two closer
    // than the tables the run started from had them.
    for (int c = 0; c < n1; ++c) {
        double *row = &K1[size_t(c) * p];
        std::sort(row, row + p);
        for (int j = 0; j < p; ++j) {
            const double lo = j == 0 ? rowGap : row[j - 1] + rowGap;
            if (row[j] < lo) row[j] = lo;
        }
        // The upward pass can push the last values too close to pi, so this pass pushes them back
        // down. Both can be met together as long as p + 1 gaps fit into pi, which a gap taken from
        // an ordered row ensures. With a gap of 0.02, 0.50 and 0.51 become 0.50 and 0.52.
        for (int j = p - 1; j >= 0; --j) {
            const double hi = j == p - 1 ? M_PI - rowGap : row[j + 1] - rowGap;
            if (row[j] > hi) row[j] = hi;
        }
    }
    for (size_t i = 0; i < K1.size(); ++i) (*table)[i] = float(K1[i]);
    for (size_t i = 0; i < K2.size(); ++i) (*table)[size_t(n1) * p + i] = float(K2[i]);
    // Predictor set 0 (the others stay: set 1 is the unpredicted quantiser).
    const size_t pred = size_t(n1 + n2) * p;
    double mean = 0;
    for (int j = 0; j < p; ++j) {
        double c = source[pred + j];
        // The sums were taken with the old rows, so the coefficient lags the new ones by one
        // iteration. A negative fit becomes 0, and an element without data keeps its source value.
        if (pDen[j] > kTiny) c = std::min(kPredictorMax, std::max(0.0, pNum[j] / pDen[j]));
        (*table)[pred + j] = float(c);
        mean += c / p;
    }
    char text[80];
    std::snprintf(text, sizeof text, "wD %.3g/frame, predictor mean %.2f", distortion / double(count), mean);
    return text;
}

// ---------------------------------------------------------------------------

void TrainStats::Init(const GroupLayout &g, const GroupTables &t, size_t set) {
    const ResidualTables &r = t.residual[set];
    // Table order: long A, long B, short A, short B, medium A, medium B.
    residual[0].Init(int(r.table[0].size() / 64), 1.0f, r.table[0].data(), r.table[1].data(), 1024.0, kZeroResidualRow);
    // Statistics run long, medium, short while the tables run long, short, medium, so index 1
    // belongs to tables 4 and 5. UpdateResidual has to use the same mapping.
    residual[1].Init(int(r.table[4].size() / 64), 1.0f, r.table[4].data(), r.table[5].data(), 1024.0, kZeroResidualRow);
    residual[2].Init(int(r.table[2].size() / 64), 1.0f, r.table[2].data(), r.table[3].data(), 1024.0, kZeroResidualRow);
    level[0].Init(g.levelRows[0], g.levelDimension[0], t.longLevel.data());
    level[1].Init(g.levelRows[1], g.levelDimension[1], t.mediumLevel.data());
    level[2].Init(g.levelRows[2], g.levelDimension[2], t.shortLevel.data());
    // One vector holds both periodic tables, with B starting after the 64 rows of A.
    periodic.Init(g.periodicStride, 1.0f / 4096.0f, t.periodic.data(), t.periodic.data() + 64 * g.periodicStride, 1.0);
    lsf.Init(g.lsfOrder, g.lsfFirst, g.lsfSecond, g.lsfSplits, g.lsfBounds, g.lsfSets, t.lsfSource);
}

// Kept apart from MergeShared so that residual sums can be combined within one set while the
// shared sums are combined across sets.
void TrainStats::MergeResidual(const TrainStats &o) {
    for (int k = 0; k < 3; ++k) residual[k].Merge(o.residual[k]);
}

void TrainStats::MergeShared(const TrainStats &o) {
    for (int k = 0; k < 3; ++k) level[k].Merge(o.level[k]);
    periodic.Merge(o.periodic);
    lsf.Merge(o.lsf);
}

std::string TrainStats::UpdateResidual(ResidualTables *r) const {
    std::string note = "res L " + residual[0].Update(&r->table[0], &r->table[1], 0, 0);
    note += " M " + residual[1].Update(&r->table[4], &r->table[5], 0, 0);
    note += " S " + residual[2].Update(&r->table[2], &r->table[3], 0, 0);
    return note;
}

std::string TrainStats::UpdateShared(GroupTables *t) const {
    std::string note = "lev L " + level[0].Update(&t->longLevel);
    note += " M " + level[1].Update(&t->mediumLevel);
    note += " S " + level[2].Update(&t->shortLevel);
    // The same vector is passed twice; the second offset matches the split made in Init and keeps
    // B from overwriting A.
    note += " per " + periodic.Update(&t->periodic, &t->periodic, 0, size_t(64) * periodic.stride);
    note += " lsf " + lsf.Update(&t->lsfSource);
    return note;
}
