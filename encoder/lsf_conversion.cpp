// Line spectral frequencies of a prediction polynomial: the roots of its sum
// and difference polynomials on the unit circle, found either by Newton steps
// on their Chebyshev-domain forms or by sign changes on a cosine grid.
#include <cmath>

#include "encoder/analysis.h"

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr int32_t kGridSize = 512;
constexpr float kGridStep = static_cast<float>(2.0 * kPi / kGridSize);  // Delta

// --- Root search ------------------------------------------------------------------
constexpr double kFirstTolerance = 1e-5;
// Each retry accepts a four times coarser root; the sixth (1e-2 in the cosine) is
// still finer than one step of the grid search.
constexpr double kToleranceFactor = 4.0;
constexpr int32_t kRootAttempts = 6;
constexpr double kLowerRootBound = -1.0;     // a cosine: every root must lie strictly inside (-1, 1)
// Newton from above the largest root of a real-rooted polynomial converges
// monotonically in a few steps; the cap only stops a wandering search on a
// polynomial whose roots are not all real, which then fails its attempt.
constexpr int32_t kNewtonStepCap = 64;
constexpr int32_t kHalfListSize = 50;
constexpr int32_t kMaxRoots = 21;        // doubles per working list (1600 bytes for four)

// --- Grid search -------------------------------------------------------------------
constexpr float kSeriesHalf = 0.5f;          // kappa_G: the middle coefficient counts once in a cosine series
constexpr double kSignThreshold = 0.0;       // a product below zero is a sign change
// kappa_P: roots kept to 2^-16 of a grid step (2e-7 rad), as fine as a float holds
// positions up to 256 exactly, so even the closest pair stays apart.
constexpr float kPositionScale = 65536.0f;
constexpr float kOutputScale = kGridStep / kPositionScale;  // kappa_O, so kappa_P kappa_O is the grid step
constexpr float kSeriesStart = 100.0f;       // the last value before the first point: positive
constexpr uint32_t kGridScratchBytes = 248;

// Sum (P) and difference (Q) half lists with their trivial roots divided out; P0 = Q0 = 1.
void FormSumAndDifference(const float *a, int32_t p, double *P, double *Q) {
    const int32_t h = p / 2, m = p - h;
    P[0] = Q[0] = 1.0;
    if (p % 2 == 0) {
        P[1] = a[1] + a[p] - 1.0;
        Q[1] = a[1] - a[p] + 1.0;
        for (int32_t k = 2; k <= m; ++k) {
            P[k] = static_cast<double>(a[k]) + a[p + 1 - k] - P[k - 1];
            Q[k] = static_cast<double>(a[k]) - a[p + 1 - k] + Q[k - 1];
        }
    } else {
        for (int32_t k = 1; k <= m; ++k) P[k] = static_cast<double>(a[k]) + a[p + 1 - k];
        if (h >= 1) Q[1] = static_cast<double>(a[1]) - a[p];
        if (h >= 2) Q[2] = static_cast<double>(a[2]) - a[p - 1] + 1.0;
        for (int32_t k = 3; k <= h; ++k) Q[k] = static_cast<double>(a[k]) - a[p + 1 - k] + Q[k - 2];
    }
}

// The positions from `from` on were never found: spread them evenly between the
// last one found (or 0) and pi, so the quantiser still sees an ascending set.
void SpreadMissing(float *lsf, int32_t from, int32_t p) {
    if (from > p) return;
    const double low = from > 1 ? lsf[from - 1] : 0.0;
    const double step = (kPi - low) / (p - from + 2);
    for (int32_t k = from; k <= p; ++k) lsf[k] = static_cast<float>(low + step * (k - from + 1));
}

float Series(const float *list, int32_t h, const float *grid, int32_t g) {
    float sum = kSeriesHalf * list[0];
    for (int32_t k = 1; k <= h; ++k) sum += list[k] * grid[(k * g) % kGridSize];
    return sum;
}

// Walks the grid from *g for the next sign change of one series and places
// the root by one linear interpolation against the last value this series
// took. Returns the root's grid position, or -1 when a whole period passes
// without a sign change.
float NextGridRoot(const float *list, int32_t h, const float *grid, int32_t *g, float *last) {
    // Past one full period the series only repeats itself: a series without a
    // sign change (a predictor far from minimum phase) would otherwise hold
    // the search for ever.
    for (const int32_t end = *g + kGridSize; *g < end; ++*g) {
        const float v = Series(list, h, grid, *g);
        if (static_cast<double>(v) * *last < kSignThreshold) {
            const float position = static_cast<float>(*g) - v / (v - *last);
            *last = v;
            return position;
        }
        *last = v;
    }
    return -1.0f;
}

}  // namespace

void FillLsfCosineGrid(LsfSearchTables *tables) {
    for (int32_t q = 0; q < kGridSize; ++q)
        tables->cosineGrid[q] = static_cast<float>(std::cos(static_cast<double>(q) * kGridStep));
}

void BuildChebyshevTable(LsfSearchTables *tables, int32_t m) {
    double *out = tables->chebyshev;
    double leading = 0.5;
    for (int32_t i = 0; i <= m; ++i) {
        out[0] = leading;
        for (int32_t j = 0; j < i / 2; ++j)
            out[j + 1] = out[j] * static_cast<double>(i - 2 * j - 1) * static_cast<double>(2 * j - i) /
                         (4.0 * static_cast<double>(i - j - 1) * static_cast<double>(j + 1));
        out += i / 2 + 1;
        leading = i == 0 ? 1.0 : leading * 2.0;
    }
}

void ConvertToChebyshevPolynomial(int32_t n, double *s, const LsfSearchTables *tables) {
    // Start of the list of T_i.
    const double *lists[kHalfListSize];
    const double *at = tables->chebyshev;
    for (int32_t i = 0; i <= n; ++i) {
        lists[i] = at;
        at += i / 2 + 1;
    }
    for (int32_t k = n; k >= 1; --k) {
        const double h = s[k];
        s[k] = 0.0;
        const int32_t i = n - k;
        for (int32_t j = 0; j <= i / 2; ++j) s[k + 2 * j] += h * lists[i][j];
    }
    for (int32_t j = 1; j <= n / 2; ++j) s[2 * j] += lists[n][j];
    for (int32_t k = 1; k <= n; ++k) s[k] /= lists[n][0];
}

void FindNextRootNewton(double *s, int32_t n, double tolerance, double *root) {
    if (n < 2) {
        *root = -s[1];
        return;
    }
    double x = *root, step = 0.0;
    int32_t steps = 0;
    do {
        double v = x + s[1], d = 1.0;
        for (int32_t k = 2; k <= n; ++k) {
            d = v + x * d;
            v = x * v + s[k];
        }
        step = v / d;
        x -= step;
    } while (step > tolerance && ++steps < kNewtonStepCap);
    s[1] += x;
    for (int32_t k = 2; k < n; ++k) s[k] += x * s[k - 1];
    *root = x;
}

void ComputeLsfByRootSearch(ScratchArena *arena, const float *a, float *lsf, int32_t p, EncoderState *state) {
    LsfSearchTables *tables = state->lsfSearchTables;
    const int32_t h = p / 2, m = p - h;
    if (tables->builtOrder < p) {
        tables->builtOrder = p;
        BuildChebyshevTable(tables, (p + 1) / 2);
    }
    double *P = PushScratchArray<double>(arena, kHalfListSize);
    double *Q = PushScratchArray<double>(arena, kHalfListSize);
    double *workP = PushScratchArray<double>(arena, kHalfListSize);
    double *workQ = PushScratchArray<double>(arena, kHalfListSize);
    FormSumAndDifference(a, p, P, Q);
    if (m >= 1) ConvertToChebyshevPolynomial(m, P, tables);
    if (h >= 1) ConvertToChebyshevPolynomial(h, Q, tables);

    // The roots are kept in double: as floats, a cosine within 6e-8 of -1 or 1
    // would lose the frequency's distance from pi or 0 (up to 3.5e-4 rad).
    double *roots = PushScratchArray<double>(arena, kMaxRoots);
    int32_t found = 0;
    if (p <= 2) {
        if (p >= 1) roots[1] = -P[1];
        if (p == 2) roots[2] = -Q[1];
        found = p;
    } else {
        double tolerance = kFirstTolerance;
        for (int32_t attempt = 0; attempt < kRootAttempts; ++attempt) {
            for (int32_t k = 0; k <= m; ++k) workP[k] = P[k];
            for (int32_t k = 0; k <= h; ++k) workQ[k] = Q[k];
            int32_t degreeP = m, degreeQ = h;
            double x = 1.0, previous = 1.0;
            found = 0;
            for (int32_t k = 1; k <= p; ++k) {
                const bool fromP = k % 2 == 1;
                int32_t &degree = fromP ? degreeP : degreeQ;
                if (degree < 1) break;
                FindNextRootNewton(fromP ? workP : workQ, degree, tolerance, &x);
                --degree;
                if (!(x < previous && x > kLowerRootBound)) break;
                roots[k] = x;
                previous = x;
                found = k;
            }
            if (found == p) break;
            tolerance *= kToleranceFactor;
        }
    }
    for (int32_t k = 1; k <= found; ++k) {
        const double x = roots[k] > 1.0 ? 1.0 : (roots[k] < -1.0 ? -1.0 : roots[k]);
        lsf[k] = static_cast<float>(std::acos(x));
    }
    SpreadMissing(lsf, found + 1, p);

    PopScratchArray<double>(arena, kMaxRoots);
    PopScratchArray<double>(arena, kHalfListSize);
    PopScratchArray<double>(arena, kHalfListSize);
    PopScratchArray<double>(arena, kHalfListSize);
    PopScratchArray<double>(arena, kHalfListSize);
}

void ComputeLsfByGridSearch(ScratchArena *arena, const float *a, float *lsf, int32_t p, EncoderState *state) {
    const float *grid = state->lsfSearchTables->cosineGrid;
    const int32_t h = p / 2;
    float *B = PushScratchArray<float>(arena, kGridScratchBytes / sizeof(float));
    float *D = B + 31;
    B[h] = D[h] = 1.0f;
    for (int32_t j = 1; j <= h; ++j) {
        D[h - j] = D[h - j + 1] + a[j] - a[p + 1 - j];
        B[h - j] = a[j] + a[p + 1 - j] - B[h - j + 1];
    }
    // One grid index serves both series; each keeps its own last value.
    int32_t g = 0;
    float uB = kSeriesStart, uD = kSeriesStart;
    int32_t found = 0;  // output positions 1 .. found hold roots
    for (int32_t j = 0; j < h; ++j) {
        const float rootP = NextGridRoot(B, h, grid, &g, &uB);
        if (rootP < 0.0f) break;
        lsf[2 * j + 1] = std::trunc(kPositionScale * rootP);
        found = 2 * j + 1;
        const float rootQ = NextGridRoot(D, h, grid, &g, &uD);
        if (rootQ < 0.0f) break;
        lsf[2 * j + 2] = std::trunc(kPositionScale * rootQ);
        if (lsf[2 * j + 1] > lsf[2 * j + 2]) lsf[2 * j + 1] = lsf[2 * j + 2] - kSeriesHalf;
        found = 2 * j + 2;
    }
    for (int32_t k = 1; k <= found; ++k) lsf[k] *= kOutputScale;
    SpreadMissing(lsf, found + 1, p);
    PopScratchArray<float>(arena, kGridScratchBytes / sizeof(float));
}
