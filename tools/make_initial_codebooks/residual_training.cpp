// Residual codebook pairs, trained for the reconstruction 1/2 (+-A_a) + 1/2 (+-B_b)
// that the encoder searches: each iteration assigns every training sub-vector
// its best pair (preselecting eight rows of each codebook, as the encoder
// does), then re-estimates A with B fixed and B with the new A, row by row in
// the least-squares sense. Training vectors are interleaved sub-vectors of
// envelope-flattened, level-normalised coefficients at the residual scale.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "deterministic_random.h"
#include "tables/codebook_sets.h"
#include "tables/codec_constants.h"
#include "trainers.h"

namespace {

// Fixes the layout: a table of N values holds 64 rows of N / 64 elements.
constexpr int kRows = 64;
constexpr int kPreselected = 8;
constexpr int kIterations = 8;
constexpr size_t kMaxVectors = 40000;

// The pair picked for one sub-vector: row a of codebook A and row b of codebook B with their
// signs, decoded as half the sum of the two signed rows.
struct Choice {
    int a, b;
    float signA, signB;
};

struct Scored {
    double score;
    int row;
    float sign;
};

// The rows of one codebook with the best |c| - e, best first.
void Preselect(const float *x, const float *w, const std::vector<float> &book, int stride, Scored *out) {
    int count = 0;
    for (int r = 0; r < kRows; ++r) {
        const float *row = &book[size_t(r) * stride];
        double c = 0, e = 0;
        for (int k = 0; k < stride; ++k) {
            c += double(x[k]) * w[k] * row[k];
            e += double(w[k]) * row[k] * row[k];
        }
        // Half a signed row lowers the squared error of x by |c| - e / 4 when the sign follows c.
        // With one element, x = 3, weight 1 and row -4: c = -12 and e = 16, so the score is 8 with
        // sign -1; the error indeed drops from 9 to 1.
        const Scored s = {std::fabs(c) - 0.25 * e, r, c < 0 ? -1.0f : 1.0f};
        if (count < kPreselected) {
            out[count++] = s;
        } else if (s.score > out[kPreselected - 1].score) {
            out[kPreselected - 1] = s;
        } else {
            continue;
        }
        // Moves the new entry up to its place, so the last slot is the weakest of the kept rows
        // and the only one a newcomer has to beat. The strict comparison leaves the lower row
        // number first on a tie.
        for (int i = count - 1; i > 0 && out[i].score > out[i - 1].score; --i) std::swap(out[i], out[i - 1]);
    }
}

// Tries the 8 x 8 combinations of preselected rows. The signs stay as each row's own correlation
// with x set them; they are not tried again for the pair.
Choice SearchPair(const float *x, const float *w, const std::vector<float> &a, const std::vector<float> &b,
                  int stride) {
    Scored sa[kPreselected], sb[kPreselected];
    Preselect(x, w, a, stride, sa);
    Preselect(x, w, b, stride, sb);
    Choice best = {0, 0, 1.0f, 1.0f};
    double bestValue = -1e300;
    for (const Scored &i : sa)
        for (const Scored &j : sb) {
            const float *ra = &a[size_t(i.row) * stride], *rb = &b[size_t(j.row) * stride];
            double cross = 0;
            for (int k = 0; k < stride; ++k) cross += double(w[k]) * ra[k] * rb[k];
            // Expanding the squared error of the half sum leaves the two single scores minus half
            // the signed cross product of the rows. The value is therefore the energy of x minus
            // the pair's error, and the largest value means the smallest error.
            const double value = i.score + j.score - 0.5 * i.sign * j.sign * cross;
            if (value > bestValue) {
                bestValue = value;
                best = {i.row, j.row, i.sign, j.sign};
            }
        }
    return best;
}

double Error(const float *x, const float *w, const Choice &c, const std::vector<float> &a,
             const std::vector<float> &b, int stride) {
    double e = 0;
    for (int k = 0; k < stride; ++k) {
        const double y = 0.5 * (c.signA * a[size_t(c.a) * stride + k] + c.signB * b[size_t(c.b) * stride + k]);
        e += w[k] * (x[k] - y) * (x[k] - y);
    }
    return e;
}

// Least-squares rows of `update` given the other codebook and the assignments:
// 1/2 s_u u + 1/2 s_o o = x gives u = s_u (2 x - s_o o).
void Reestimate(const std::vector<float> &xs, const std::vector<float> &ws, const std::vector<Choice> &choices,
                bool updateA, std::vector<float> &update, const std::vector<float> &other, int stride) {
    std::vector<double> sum(update.size(), 0.0), mass(update.size(), 0.0);
    for (size_t v = 0; v < choices.size(); ++v) {
        const Choice &c = choices[v];
        const int u = updateA ? c.a : c.b, o = updateA ? c.b : c.a;
        const float su = updateA ? c.signA : c.signB, so = updateA ? c.signB : c.signA;
        for (int k = 0; k < stride; ++k) {
            const double w = ws[v * stride + k];
            // Accumulates the weighted target for each element; dividing by the mass gives the
            // least-squares value. For x = 3, o = 2, so = 1 and su = -1 the target is -(6 - 2) =
            // -4, and 1/2 (4 + 2) gives back 3.
            sum[size_t(u) * stride + k] += w * su * (2.0 * xs[v * stride + k] - so * other[size_t(o) * stride + k]);
            mass[size_t(u) * stride + k] += w;
        }
    }
    // An element without mass, because its row was never chosen or only at zero weight, keeps its
    // old value and avoids a division by zero.
    for (size_t e = 0; e < update.size(); ++e)
        if (mass[e] > 0) update[e] = float(sum[e] / mass[e]);
}

// Table sizes are stored in the order long, short, medium, while kinds run long, medium, short, so
// the last two swap.
int SizeIndexOf(int kind) { return kind == 0 ? 0 : (kind == 1 ? 2 : 1); }


// Interleaved sub-vectors of every kept block at rms kResidualScale; the
// positions a short sub-vector lacks get weight 0.
struct ResidualVectors {
    int stride = 0;
    size_t count = 0;
    std::vector<float> xs, ws;
};

ResidualVectors BuildResidualVectors(const ResidualSetPlan &set, const GroupFeatures &features, int kind) {
    const BlockKindFeatures &data = features.kinds[kind];
    const int n = data.blockLength;
    // At 6 kbps only the lower three quarters of a block take part: 240 of 320 coefficients, for
    // instance. The energy and the scale below cover the same range.
    const int coded = set.bitRateKbps == 6 ? 3 * n / 4 : n;
    ResidualVectors v;
    v.stride = set.parameters->tableSizes.count[SizeIndexOf(kind)] / kRows;
    const int stride = v.stride;
    const int subvectors = (coded + stride - 1) / stride;
    const size_t blocks = data.residual.size() / n;
    for (size_t blk = 0; blk < blocks; ++blk) {
        const float *r = &data.residual[blk * n];
        double energy = 0;
        for (int i = 0; i < coded; ++i) energy += double(r[i]) * r[i];
        // Skips silent blocks, whose scale would divide by zero. Written as a negation, the test
        // also drops a NaN energy.
        if (!(energy > 0)) continue;
        const double scale = kResidualScale / std::sqrt(energy / coded);
        for (int s = 0; s < subvectors; ++s)
            for (int k = 0; k < stride; ++k) {
                // Each sub-vector steps through the whole coded range. With 10 coded values and
                // stride 4 there are 3 sub-vectors: the first takes 0, 3, 6, 9 and the second 1,
                // 4, 7 plus position 10, which is past the end and gets weight 0.
                const int position = s + k * subvectors;
                v.xs.push_back(position < coded ? float(r[position] * scale) : 0.0f);
                v.ws.push_back(position < coded ? 1.0f : 0.0f);
            }
    }
    v.count = v.xs.size() / stride;
    if (v.count > kMaxVectors) {
        std::vector<float> tx, tw;
        for (size_t i = 0; i < kMaxVectors; ++i) {
            // Takes the middle of equal slices, so the kept vectors span all blocks in order: of
            // 80000 vectors it keeps 1, 3, 5 and so on. The index stays below count.
            const size_t p = size_t((double(i) + 0.5) * v.count / kMaxVectors);
            tx.insert(tx.end(), v.xs.begin() + p * stride, v.xs.begin() + (p + 1) * stride);
            tw.insert(tw.end(), v.ws.begin() + p * stride, v.ws.begin() + (p + 1) * stride);
        }
        v.xs.swap(tx);
        v.ws.swap(tw);
        v.count = kMaxVectors;
    }
    return v;
}

// Uses the same weights as Error, so padded positions count in neither term of the SNR.
double SignalEnergy(const ResidualVectors &v) {
    double signal = 0;
    for (size_t i = 0; i < v.xs.size(); ++i) signal += double(v.ws[i]) * v.xs[i] * v.xs[i];
    return signal;
}

double ToDb(double signal, double error) { return 10 * std::log10(signal / std::max(error, 1e-30)); }

}  // namespace

void TrainResidualPair(const GroupPlan &, const ResidualSetPlan &set, const GroupFeatures &features, int kind,
                       std::vector<int16_t> *tableA, std::vector<int16_t> *tableB, std::string *note) {
    const ResidualVectors v = BuildResidualVectors(set, features, kind);
    const int stride = v.stride;
    // Training works on float copies, so values are narrowed to 16 bits once at the end and not in
    // every iteration.
    std::vector<float> a(tableA->begin(), tableA->end()), b(tableB->begin(), tableB->end());
    // The zero row of both codebooks stays zero: it is how silence is coded.
    auto clearZeroRow = [stride](std::vector<float> &rows) {
        std::fill(rows.begin() + size_t(kZeroResidualRow) * stride, rows.begin() + size_t(kZeroResidualRow + 1) * stride,
                  0.0f);
    };
    clearZeroRow(a);
    clearZeroRow(b);
    std::vector<Choice> choices(v.count);
    double firstError = 0, lastError = 0;
    // Runs nine passes for eight updates: the last one only assigns and measures, so lastError
    // belongs to the final rows, before they are narrowed to 16 bits.
    for (int it = 0; it <= kIterations; ++it) {
        double error = 0;
        for (size_t i = 0; i < v.count; ++i) {
            choices[i] = SearchPair(&v.xs[i * stride], &v.ws[i * stride], a, b, stride);
            error += Error(&v.xs[i * stride], &v.ws[i * stride], choices[i], a, b, stride);
        }
        if (it == 0) firstError = error;
        lastError = error;
        if (it == kIterations) break;
        Reestimate(v.xs, v.ws, choices, true, a, b, stride);
        // Re-estimation moves the zero row whenever a vector chose it. It has to be cleared before
        // B is fitted, since B must be solved against A as the next search will see it.
        clearZeroRow(a);
        Reestimate(v.xs, v.ws, choices, false, b, a, stride);
        clearZeroRow(b);
    }
    // One index runs over both tables, so they must have the same size.
    for (size_t i = 0; i < a.size(); ++i) {
        (*tableA)[i] = ClampToInt16(a[i]);
        (*tableB)[i] = ClampToInt16(b[i]);
    }
    const double signal = SignalEnergy(v);
    char text[200];
    std::snprintf(text, sizeof text, "%s %zu sub-vectors, SNR %.2f -> %.2f dB",
                  kind == 0 ? "long" : (kind == 1 ? "medium" : "short"), v.count, ToDb(signal, firstError),
                  ToDb(signal, lastError));
    *note = text;
}

// Measures the 16-bit tables as given, with the same vectors and search as training but no update,
// so the result can differ slightly from the final SNR in the training note.
double EvaluateResidualPair(const ResidualSetPlan &set, const GroupFeatures &features, int kind,
                            const std::vector<int16_t> &tableA, const std::vector<int16_t> &tableB) {
    const ResidualVectors v = BuildResidualVectors(set, features, kind);
    const std::vector<float> a(tableA.begin(), tableA.end()), b(tableB.begin(), tableB.end());
    double error = 0;
    for (size_t i = 0; i < v.count; ++i) {
        const Choice c = SearchPair(&v.xs[i * v.stride], &v.ws[i * v.stride], a, b, v.stride);
        error += Error(&v.xs[i * v.stride], &v.ws[i * v.stride], c, a, b, v.stride);
    }
    return ToDb(SignalEnergy(v), error);
}
