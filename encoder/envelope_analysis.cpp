// The frame's spectral envelope: a windowed linear-prediction analysis per
// channel, refitted so that the model's power response follows the square
// root of the analysed envelope, carried as quantised line spectral
// frequencies and evaluated from those, as the decoder does.
#include <cmath>

#if defined(__SSE2__) && defined(__x86_64__)
#include <emmintrin.h>
#endif

#include "dsp/lsf_power.h"
#include "dsp/vector_math.h"
#include "encoder/analysis_kernels_wide.h"
#include "encoder/analysis.h"
#include "encoder/lsf_quantiser.h"
#include "tables/codec_constants.h"

namespace {

// --- Analysis constants ---------------------------------------------------------
// r[k] scaled by 0.9999 against r[0] = 1 adds a white floor 40 dB down, which keeps
// the normal equations of pure tones and band-limited input well conditioned.
constexpr double kAutocorrelationScale = 0.9999;     // sigma
constexpr double kEnergyGuard = 1.0;                  // epsilon_r: one LSB^2; silence gives r = 0 (flat)
constexpr double kLevinsonUnit = 1.0;                 // kappa_L: the textbook recursion
constexpr float kStepDownUnit = 1.0f;                 // kappa_S: the textbook step-down
constexpr float kCholeskyScale = 1.0f;                // kappa_C: the refit is the cepstral recursion itself
// A^T A of the unit lower-triangular refit matrix is positive definite with
// determinant 1, so it needs no diagonal loading.
constexpr float kCholeskyLoading = 0.0f;              // epsilon_C
constexpr float kPivotFloor = 1e-12f;                 // never the square root of a non-positive pivot
// |k| >= 0.999 is a resonance whose analysis is dominated by rounding; a 1 % lag
// correction (a white floor 20 dB down) is enough to move it off the unit circle.
constexpr double kReflectionLimit = 0.999;
constexpr double kLagCorrection = 0.99;
// The refitted model must stay clearly minimum phase for the frequency searches.
constexpr double kStabilityLower = -0.999;
constexpr double kStabilityUpper = 0.999;
constexpr float kExpansionFirst = 0.95f;              // g_1
constexpr float kExpansionRatio = 0.95f;              // g_(i+1) / g_i: each pass is a bandwidth expansion by 0.95
// 0.95^100 < 0.006: any predictor with finite coefficients is stable long before;
// reaching the cap means the coefficients are not finite, and a flat model is safe.
constexpr int32_t kMaxRepairPasses = 100;

// The regions lie end to end: 8192 floats for two windowed blocks of 2n samples (so n is at most
// 2048), two 21-float predictors, one LSF vector, two quantised vectors and 20 floats of grid
// work: 8297 + 20 = 8317. Resizing one region moves every offset after it and the total.
constexpr uint32_t kEnvelopeScratchFloats = 8317;     // 33268 bytes
constexpr int32_t kBlocksOffset = 0;
constexpr int32_t kPredictorOffset = 8192;
constexpr int32_t kLsfOffset = 8234;
constexpr int32_t kQuantisedOffset = 8255;
constexpr int32_t kGridWorkOffset = 8297;
// Coefficient arrays are indexed from 1, with index 0 for the leading term, so order 20 needs 21
// places.
constexpr int32_t kSlot = 21;
constexpr int32_t kMaxOrder = 20;

}  // namespace

namespace {

// LagSums spells out its eight sums by hand, so this value cannot change without rewriting it.
constexpr int32_t kLagGroup = 8;

// The sums of x[i] x[i + k + g] for g = 0 .. 7 (length > k + 7), each added up
// in increasing i exactly as DotProduct does; the eight run side by side, which
// the processor overlaps, where one sum alone waits on every addition.
void LagSums(const float *x, int32_t length, int32_t k, double *out) {
    double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0, s4 = 0.0, s5 = 0.0, s6 = 0.0, s7 = 0.0;
    // The number of positions at which all eight products stay inside the block. With length 20
    // and k = 0 it is 13: lag 7 has exactly 13 terms, while lag 0 still lacks i = 13 .. 19, which
    // the tail loop adds.
    const int32_t common = length - (k + kLagGroup - 1);
    const float *y = x + k;
    int32_t i = 0;
#if defined(__SSE2__) && defined(__x86_64__)
    // Two sums a register, lane by lane the same double operations.
    __m128d a01 = _mm_setzero_pd(), a23 = a01, a45 = a01, a67 = a01;
    for (; i < common; ++i) {
        const __m128d xi = _mm_set1_pd(double(x[i]));
        // At the last i the second load ends at x[length - 1], so nothing past the block is read.
        // The conversion to double takes only the low two floats of a register, hence the movehl
        // for the upper two.
        const __m128 lo = _mm_loadu_ps(y + i), hi = _mm_loadu_ps(y + i + 4);
        a01 = _mm_add_pd(a01, _mm_mul_pd(xi, _mm_cvtps_pd(lo)));
        a23 = _mm_add_pd(a23, _mm_mul_pd(xi, _mm_cvtps_pd(_mm_movehl_ps(lo, lo))));
        a45 = _mm_add_pd(a45, _mm_mul_pd(xi, _mm_cvtps_pd(hi)));
        a67 = _mm_add_pd(a67, _mm_mul_pd(xi, _mm_cvtps_pd(_mm_movehl_ps(hi, hi))));
    }
    alignas(16) double lanes[kLagGroup];
    _mm_store_pd(lanes, a01);
    _mm_store_pd(lanes + 2, a23);
    _mm_store_pd(lanes + 4, a45);
    _mm_store_pd(lanes + 6, a67);
    s0 = lanes[0], s1 = lanes[1], s2 = lanes[2], s3 = lanes[3];
    s4 = lanes[4], s5 = lanes[5], s6 = lanes[6], s7 = lanes[7];
#endif
    // After the SSE2 loop i already equals common and this loop does nothing; it does the whole
    // work in builds without SSE2.
    for (; i < common; ++i) {
        const double xi = x[i];
        s0 += xi * y[i];
        s1 += xi * y[i + 1];
        s2 += xi * y[i + 2];
        s3 += xi * y[i + 3];
        s4 += xi * y[i + 4];
        s5 += xi * y[i + 5];
        s6 += xi * y[i + 6];
        s7 += xi * y[i + 7];
    }
    double sums[kLagGroup] = {s0, s1, s2, s3, s4, s5, s6, s7};
    // The shorter lags' last terms, still in increasing i.
    for (int32_t g = 0; g < kLagGroup - 1; ++g)
        for (int32_t i = common; i < length - k - g; ++i) sums[g] += double(x[i]) * y[i + g];
    for (int32_t g = 0; g < kLagGroup; ++g) out[g] = sums[g];
}

// The sums for lags k and k + 1 (length > k + 1), the same way.
void LagSumPair(const float *x, int32_t length, int32_t k, double *out) {
    double s0 = 0.0, s1 = 0.0;
    // Lag k + 1 has this many terms and lag k has one more, which is added after the loops at i =
    // common.
    const int32_t common = length - k - 1;
    const float *y = x + k;
    int32_t i = 0;
#if defined(__SSE2__) && defined(__x86_64__)
    __m128d a01 = _mm_setzero_pd();
    for (; i < common; ++i) {
        // Loads exactly two floats; a four-float load would run past the block at the last
        // positions.
        const __m128 pair = _mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(y + i)));
        a01 = _mm_add_pd(a01, _mm_mul_pd(_mm_set1_pd(double(x[i])), _mm_cvtps_pd(pair)));
    }
    alignas(16) double lanes[2];
    _mm_store_pd(lanes, a01);
    s0 = lanes[0];
    s1 = lanes[1];
#endif
    for (; i < common; ++i) {
        const double xi = x[i];
        s0 += xi * y[i];
        s1 += xi * y[i + 1];
    }
    s0 += double(x[common]) * y[common];
    out[0] = s0;
    out[1] = s1;
}

}  // namespace

// The guard keeps the quotient finite for a zero block, where the scale is simply 0.9999. No lag
// sum exceeds the energy E in magnitude, so a scaled lag stays within 0.9999 E / (E + 1), below
// the 1 that stands for lag 0.
double AutocorrelationScale(double energy) { return kAutocorrelationScale / (energy + kEnergyGuard); }

// Writes lags[1 .. order] and leaves lags[0] to the caller, who sets it to 1. A length below 1
// returns with nothing written, so the caller clears the array beforehand. Lags at or beyond the
// length come out as 0.
void ComputeNormalisedAutocorrelation(const float *block, int32_t length, double *lags, int32_t order, int32_t wide) {
    if (length < 1) return;
    static_assert(kMaxOrder + 1 <= kWideMaxLags, "one wide pass forms every lag");
    // The spare places take the overrun of the last group: at order 20 groups start at 0, 8 and
    // 16, and the last one writes up to sums[23].
    double sums[kMaxOrder + kLagGroup + 1];
    const int32_t last = order < kMaxOrder ? order : kMaxOrder;
    int32_t k = 0;
#if defined(QAR_WIDE_KERNELS)
    // All lags in one pass, from as many lanes as there are lags (rounded up to four).
    if (wide && length >= ((last + 4) & ~3)) {
        LagSumsWide(block, length, last + 1, sums);
        // Putting k past the last lag makes the three narrower loops below do nothing.
        k = last + 1;
    }
#else
    (void)wide;
#endif
    // Groups of eight (the last may run past the order), pairs for one or two lags left.
    for (; last - k >= 2 && length > k + kLagGroup - 1; k += kLagGroup) LagSums(block, length, k, sums + k);
    // Order 9 reaches this with k = 8 and takes lags 8 and 9 together. Order 16 arrives with k =
    // 16 and leaves its single last lag to the dot product below, which also serves blocks too
    // short for the grouped forms.
    for (; last - k >= 1 && length > k + 1; k += 2) LagSumPair(block, length, k, sums + k);
    for (; k <= last; ++k) sums[k] = k < length ? DotProduct(length - k, block, block + k) : 0.0;
    const double scale = AutocorrelationScale(sums[0]);
    // Lags above 20 have no place in sums and are formed one by one here.
    for (int32_t j = order; j >= 1; --j)
        lags[j] = j < length ? (j <= last ? sums[j] : DotProduct(length - j, block, block + j)) * scale : 0.0;
}

// Solves for the error filter 1 + sum of a[i] z^-i, so a predictor coefficient has the opposite
// sign to the reflection coefficient of its stage. r[0] is never read but taken as 1, so the lags
// must be normalised first. With r[1] = 0.9 the first stage gives k = 0.9, a = -0.9 and an error
// of 0.1 * 1.9 = 0.19. Outputs start at index 1; the caller sets predictor[0].
void SolveLevinsonDurbin(ScratchArena *arena, int32_t p, const double *r, float *predictor, float *reflection) {
    double *a = PushScratchArray<double>(arena, kSlot);
    double *k = PushScratchArray<double>(arena, kSlot);
    // The early break below leaves the remaining stages at these zeros, and they are copied out as
    // such.
    for (int32_t i = 0; i <= p; ++i) a[i] = k[i] = 0.0;
    k[1] = r[1];
    a[1] = -r[1];
    double error = (kLevinsonUnit - r[1]) * (1.0 + r[1]);
    for (int32_t i = 2; i <= p; ++i) {
        // A vanishing error means a perfectly predictable input; the higher stages add nothing.
        if (!(error > 0.0)) break;
        // d is the part of lag i that the predictor of order i - 1 does not explain; divided by
        // the remaining error it gives the new reflection coefficient.
        double d = r[i];
        for (int32_t j = 1; j < i; ++j) d += a[j] * r[i - j];
        const double ki = d / error;
        k[i] = ki;
        a[i] = -ki;
        // The update runs in place from both ends, because a[j] and a[m] each need the other's old
        // value; aj saves the one overwritten first. At i = 4 it pairs 1 with 3 and then updates
        // the middle element 2 once, which the j < m test ensures.
        for (int32_t j = 1, m = i - 1; j <= m; ++j, --m) {
            const double aj = a[j];
            a[j] = aj - ki * a[m];
            if (j < m) a[m] -= ki * aj;
        }
        error *= (1.0 + ki) * (kLevinsonUnit - ki);
    }
    for (int32_t i = 1; i <= p; ++i) {
        predictor[i] = static_cast<float>(a[i]);
        reflection[i] = static_cast<float>(k[i]);
    }
    PopScratchArray<double>(arena, kSlot);
    PopScratchArray<double>(arena, kSlot);
}

// Undoes the Levinson update one order at a time, from p down to 1, with the same sign convention.
// For a = (-0.4, -0.2): k[2] = 0.2, D = 0.96, the order 1 coefficient is (-0.4 - 0.08) / 0.96 =
// -0.5, and so k[1] = 0.5. RepairPredictorStability uses the result as its stability test.
void PredictorToReflection(int32_t p, const float *predictor, float *k) {
    for (int32_t i = 1; i <= p; ++i) k[i] = predictor[i];
    for (int32_t j = p; j >= 1; --j) {
        k[j] = -k[j];
        const float kj = k[j];
        // D reaches 0 when |kj| = 1 and the quotients below stop being finite. The stability test
        // refuses such a set anyway, since kj itself is outside its limits.
        const float D = (kj + kStepDownUnit) * (kStepDownUnit - kj);
        for (int32_t l = 1, m = j - 1; m >= l; ++l, --m) {
            const float kl = k[l];
            k[l] = (kl + kj * k[m]) / D;
            if (l < m) k[m] = (k[m] + kj * kl) / D;
        }
    }
}

// Gives c[1 .. m] of the all-pole model 1 / A; neither a[0] nor c[0] is touched. With p = 1 and
// a[1] = -0.5, c[1] is 0.5, the recursion holds 0.25 for t = 2, and the final division makes it
// 0.125, which is 0.5^2 / 2.
void PredictorToCepstrum(int32_t p, const float *a, float *c, int32_t m) {
    // c[t] holds t * c_t while recursing.
    const int32_t direct = p < m ? p : m;
    for (int32_t t = 1; t <= direct; ++t) {
        double sum = -static_cast<double>(t) * a[t];
        for (int32_t q = 1; q < t; ++q) sum -= static_cast<double>(c[q]) * a[t - q];
        c[t] = static_cast<float>(sum);
    }
    // Beyond the order there is no a[t] term, and only the last p values enter the sum.
    for (int32_t t = p + 1; t <= m; ++t) {
        double sum = 0.0;
        for (int32_t q = 1; q <= p; ++q) sum -= static_cast<double>(c[t - q]) * a[q];
        c[t] = static_cast<float>(sum);
    }
    // The division has to wait until the recursion is done, because later terms are built from t *
    // c_t, not from c_t.
    for (int32_t t = 2; t <= m; ++t) c[t] = static_cast<float>(static_cast<double>(c[t]) / t);
}

// Solves N b = y by factoring N into L times its transpose. Only the diagonal and lower triangle
// of N are read. Vectors here count from 0, unlike the predictors.
void SolveCholesky(ScratchArena *arena, const float *N, float *b, const float *y, int32_t n) {
    float *L = PushScratchArray<float>(arena, static_cast<uint32_t>(n * n));
    float *rho = PushScratchArray<float>(arena, static_cast<uint32_t>(n));
    float *z = PushScratchArray<float>(arena, static_cast<uint32_t>(n));
    for (int32_t i = 0; i < n; ++i) {
        double pivot = static_cast<double>(N[i * n + i]) + kCholeskyLoading;
        for (int32_t q = 0; q < i; ++q) pivot -= static_cast<double>(L[i * n + q]) * L[i * n + q];
        // The negated comparison also catches a NaN pivot. A floored pivot gives a diagonal of
        // 1e-6, so rho stays finite at 1e6.
        if (!(pivot > kPivotFloor)) pivot = kPivotFloor;
        L[i * n + i] = static_cast<float>(std::sqrt(pivot));
        rho[i] = kCholeskyScale / L[i * n + i];
        for (int32_t j = i + 1; j < n; ++j) {
            double v = N[j * n + i];
            if (i > 0) v += kCholeskyLoading;
            for (int32_t q = 0; q < i; ++q) v -= static_cast<double>(L[j * n + q]) * L[i * n + q];
            L[j * n + i] = static_cast<float>(rho[i] * v);
        }
    }
    // Forward substitution for L z = y; each step needs the earlier z.
    for (int32_t i = 0; i < n; ++i) {
        double v = y[i];
        for (int32_t q = 0; q < i; ++q) v -= static_cast<double>(L[i * n + q]) * z[q];
        z[i] = static_cast<float>(rho[i] * v);
    }
    // Back substitution with the transpose, so L is read down column i, from the last unknown to
    // the first.
    for (int32_t i = n - 1; i >= 0; --i) {
        double v = z[i];
        for (int32_t q = i + 1; q < n; ++q) v -= static_cast<double>(L[q * n + i]) * b[q];
        b[i] = static_cast<float>(rho[i] * v);
    }
    PopScratchArray<float>(arena, static_cast<uint32_t>(n));
    PopScratchArray<float>(arena, static_cast<uint32_t>(n));
    PopScratchArray<float>(arena, static_cast<uint32_t>(n * n));
}

// Least-squares fit of p coefficients to m cepstral values: the recursion of PredictorToCepstrum,
// read with c known and the predictor unknown, gives m linear equations, solved through their
// normal equations. m must be at least p; the caller passes 2p. Fills predictor[1 .. p] and leaves
// predictor[0] alone.
void FitPredictorToCepstrum(ScratchArena *arena, int32_t m, int32_t p, const float *c, float *predictor) {
    // M: row t - 1 is equation t, column j - 1 unknown j; zero on and above the diagonal.
    float *M = PushScratchArray<float>(arena, static_cast<uint32_t>(m * p));
    float *N = PushScratchArray<float>(arena, static_cast<uint32_t>(p * p));
    float *y = PushScratchArray<float>(arena, static_cast<uint32_t>(p));
    float *b = PushScratchArray<float>(arena, static_cast<uint32_t>(p));
    // Equation t reads b[t] + sum over j < t of ((t - j) / t) c[t - j] b[j] = -c[t], where b[t]
    // drops out for t > p. At t = 3 and j = 1 the stored factor is 2/3 of c[2]. The unit factor of
    // b[t] is not in M, so the sums below add it themselves.
    for (int32_t t = 1; t <= m; ++t)
        for (int32_t j = 1; j <= p; ++j)
            M[(t - 1) * p + (j - 1)] =
                j < t ? kCholeskyScale * static_cast<float>(t - j) * c[t - j] / static_cast<float>(t) : 0.0f;
    // Entry (i, j) of N is the product of columns i and j of the full matrix. Column i is zero
    // above row i and 1 at row i, so the sum starts with M's entry at row i, or with 1 on the
    // diagonal, and goes on from row i + 1.
    for (int32_t i = 0; i < p; ++i) {
        int32_t j = 0;
#if defined(__SSE2__) && defined(__x86_64__)
        // Columns j, j + 1 two lanes at once, each lane the scalar sum in
        // increasing t; M[t p + i] widened once a t for all of them.
        if (i + 1 <= kMaxOrder) {
            // Row i needs columns 0 .. i. For i = 3 two pairs cover all four, with the diagonal in
            // an upper lane; for i = 4 they cover 0 .. 3 and the scalar loop below finishes the
            // diagonal.
            const int32_t pairs = (i + 1) >> 1;
            __m128d sums[kMaxOrder / 2];
            for (int32_t q = 0; q < pairs; ++q)
                sums[q] = _mm_setr_pd(2 * q == i ? 1.0 : M[i * p + 2 * q], 2 * q + 1 == i ? 1.0 : M[i * p + 2 * q + 1]);
            for (int32_t t = i + 1; t < m; ++t) {
                const float *row = M + t * p;
                const __m128d mi = _mm_set1_pd(static_cast<double>(row[i]));
                for (int32_t q = 0; q < pairs; ++q) {
                    const __m128 two = _mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(row + 2 * q)));
                    sums[q] = _mm_add_pd(sums[q], _mm_mul_pd(_mm_cvtps_pd(two), mi));
                }
            }
            for (int32_t q = 0; q < pairs; ++q) {
                alignas(16) double two[2];
                _mm_store_pd(two, sums[q]);
                N[i * p + 2 * q] = static_cast<float>(two[0]);
                N[i * p + 2 * q + 1] = static_cast<float>(two[1]);
                N[(2 * q) * p + i] = N[i * p + 2 * q];
                N[(2 * q + 1) * p + i] = N[i * p + 2 * q + 1];
            }
            j = 2 * pairs;
        }
#endif
        for (; j <= i; ++j) {
            double sum = i == j ? 1.0 : M[i * p + j];
            for (int32_t t = i + 1; t < m; ++t) sum += static_cast<double>(M[t * p + j]) * M[t * p + i];
            N[i * p + j] = static_cast<float>(sum);
            N[j * p + i] = N[i * p + j];
        }
        // The right-hand side is formed the same way: the unit at row i contributes c[i + 1], and
        // row t of M goes with c[t + 1] because rows count from 0.
        double right = c[i + 1];
        for (int32_t t = i + 1; t < m; ++t) right += static_cast<double>(M[t * p + i]) * c[t + 1];
        y[i] = static_cast<float>(-right);
    }
    SolveCholesky(arena, N, b, y, p);
    // Moves from the solver's count from 0 to the predictor's count from 1.
    for (int32_t j = 0; j < p; ++j) predictor[j + 1] = b[j];
    PopScratchArray<float>(arena, static_cast<uint32_t>(p));
    PopScratchArray<float>(arena, static_cast<uint32_t>(p));
    PopScratchArray<float>(arena, static_cast<uint32_t>(p * p));
    PopScratchArray<float>(arena, static_cast<uint32_t>(m * p));
}

// Alternates a reflection-coefficient test with a bandwidth expansion until every |k| is within
// 0.999. Returns the number of expansions: 0 if b was accepted unchanged, 100 if it was replaced
// by the flat model. With p = 1 and b[1] = -1.05, one pass gives -0.9975, which is accepted, and
// the result is 1.
int32_t RepairPredictorStability(ScratchArena *arena, float *b, int32_t p) {
    float *k = PushScratchArray<float>(arena, kSlot);
    int32_t pass = 0;
    for (;; ++pass) {
        PredictorToReflection(p, b, k);
        bool stable = true;
        for (int32_t i = 1; i <= p; ++i)
            stable = stable && k[i] >= kStabilityLower && k[i] <= kStabilityUpper;  // false for NaN
        if (stable) break;
        // The test comes before the expansion, so the outcome of the hundredth pass is still
        // examined before it is given up.
        if (pass == kMaxRepairPasses) {
            for (int32_t i = 1; i <= p; ++i) b[i] = 0.0f;
            break;
        }
        // One pass multiplies b[i] by 0.95^i, that is 0.95, 0.9025, 0.857375 and so on, which
        // pulls every root of the polynomial towards the origin by the factor 0.95.
        float g = kExpansionFirst;
        for (int32_t i = 1; i <= p; ++i) {
            b[i] *= g;
            g *= kExpansionRatio;
        }
    }
    PopScratchArray<float>(arena, kSlot);
    return pass;
}

// Takes a windowed block of 2L samples to a predictor of order p, with predictor[0] = 1. The steps
// depend on each other's output: lags, lag window, Levinson solution, cepstrum, halving, refit,
// repair. The order must not exceed 20, as the slots and the lag window hold 21 entries.
void AnalyseChannelPredictor(ScratchArena *arena, const float *block, float *predictor, const EncoderState *state) {
    const VariantConfig &c = state->config;
    const int32_t p = c.lsfOrder;
    const int32_t terms = 2 * p;
    double *r = PushScratchArray<double>(arena, kSlot);
    float *a = PushScratchArray<float>(arena, kSlot);
    float *k = PushScratchArray<float>(arena, kSlot);
    float *cepstrum = PushScratchArray<float>(arena, 2 * kSlot);

    for (int32_t i = 0; i <= p; ++i) r[i] = 0.0;
    ComputeNormalisedAutocorrelation(block, 2 * c.longBlockLength, r, p, state->wideKernels);
    r[0] = 1.0;
    for (int32_t i = 1; i <= p; ++i) r[i] *= state->lagWindow[i];
    SolveLevinsonDurbin(arena, p, r, a, k);
    a[0] = 1.0f;
    bool nearUnitCircle = false;
    for (int32_t i = 1; i <= p; ++i) nearUnitCircle = nearUnitCircle || std::fabs(k[i]) >= kReflectionLimit;
    if (nearUnitCircle) {
        // Scaling every lag but r[0] acts as added white noise. With p = 1, r[1] = 0.9995 trips
        // the limit and becomes 0.989505, which is then the reflection coefficient as well. This
        // happens at most once a block.
        for (int32_t i = 1; i <= p; ++i) r[i] *= kLagCorrection;
        SolveLevinsonDurbin(arena, p, r, a, k);
        a[0] = 1.0f;
    }

    PredictorToCepstrum(p, a, cepstrum, terms);
    // The cepstrum describes the logarithm of the response, so halving it takes the square root: a
    // 40 dB peak becomes 20 dB.
    ScaleCopy(terms, 0.5f, cepstrum + 1, cepstrum + 1);
    FitPredictorToCepstrum(arena, terms, p, cepstrum, predictor);
    predictor[0] = 1.0f;
    // The halved cepstrum is in general not that of any order p model, so the fit is approximate
    // and need not be stable. It is repaired before the line spectral frequencies are searched
    // for.
    RepairPredictorStability(arena, predictor, p);

    PopScratchArray<float>(arena, 2 * kSlot);
    PopScratchArray<float>(arena, kSlot);
    PopScratchArray<float>(arena, kSlot);
    PopScratchArray<double>(arena, kSlot);
}

// For an even order this is, up to a constant factor, the squared magnitude of the predictor
// polynomial, built from its symmetric and antisymmetric parts, whose roots are the odd-numbered
// and even-numbered frequencies. Values are small where neighbouring frequencies crowd together.
// Each table cosine serves two bins, so n / 2 steps fill n outputs.
void EvaluateLsfEnvelopeAnyOrder(const float *lsf, float *out, const float *table, int32_t p, int32_t n) {
    double x[kMaxOrder + 1];
    for (int32_t k = 1; k <= p; ++k) x[k] = static_cast<double>(kEnvelopeCosineScale) * std::cos(double(lsf[k]));
    for (int32_t i = 0; i < n / 2; ++i) {
        const double gamma = table[4 * i + 2];
        const double v = static_cast<double>(kEnvelopeCosineScale) * gamma;
        double even = 1.0, odd = 1.0, evenMirror = 1.0, oddMirror = 1.0;
        // The variable named even collects the odd-numbered frequencies 1, 3, 5 and so on; odd
        // collects the others.
        for (int32_t k = 1; k <= p; k += 2) {
            even *= v - x[k];
            evenMirror *= v + x[k];
        }
        for (int32_t k = 2; k <= p; k += 2) {
            odd *= v - x[k];
            oddMirror *= v + x[k];
        }
        out[i] = static_cast<float>(even * even * (1.0 + gamma) + odd * odd * (1.0 - gamma));
        // The mirrored bin has the cosine -gamma. That turns v - x into -(v + x), whose sign
        // vanishes in the square, and swaps the weights 1 + gamma and 1 - gamma.
        out[n - 1 - i] = static_cast<float>(evenMirror * evenMirror * (1.0 - gamma) + oddMirror * oddMirror * (1.0 + gamma));
    }
}

namespace {

// Order 16 (every variant from 16 kHz up): the same products, unrolled.
void EvaluateLsfEnvelope16(const float *lsf, float *out, const float *table, int32_t n, int32_t wide) {
    const double s = kEnvelopeCosineScale;
    const double x1 = s * std::cos(double(lsf[1])), x2 = s * std::cos(double(lsf[2]));
    const double x3 = s * std::cos(double(lsf[3])), x4 = s * std::cos(double(lsf[4]));
    const double x5 = s * std::cos(double(lsf[5])), x6 = s * std::cos(double(lsf[6]));
    const double x7 = s * std::cos(double(lsf[7])), x8 = s * std::cos(double(lsf[8]));
    const double x9 = s * std::cos(double(lsf[9])), x10 = s * std::cos(double(lsf[10]));
    const double x11 = s * std::cos(double(lsf[11])), x12 = s * std::cos(double(lsf[12]));
    const double x13 = s * std::cos(double(lsf[13])), x14 = s * std::cos(double(lsf[14]));
    const double x15 = s * std::cos(double(lsf[15])), x16 = s * std::cos(double(lsf[16]));
    // One counter runs through the wide, the two-lane and the scalar loop, each resuming where the
    // one before stopped.
    int32_t i = 0;
#if defined(QAR_WIDE_KERNELS)
    if (wide) {
        const double x[16] = {x1, x2, x3, x4, x5, x6, x7, x8, x9, x10, x11, x12, x13, x14, x15, x16};
        i = EvaluateLsfEnvelope16Wide(x, s, out, table, n);
    }
#else
    (void)wide;
#endif
#if defined(__SSE2__) && defined(__x86_64__)
    // Two bins a register, each lane the scalar products in the same order.
    const __m128d one = _mm_set1_pd(1.0), scale = _mm_set1_pd(s);
    const __m128d y1 = _mm_set1_pd(x1), y2 = _mm_set1_pd(x2), y3 = _mm_set1_pd(x3), y4 = _mm_set1_pd(x4);
    const __m128d y5 = _mm_set1_pd(x5), y6 = _mm_set1_pd(x6), y7 = _mm_set1_pd(x7), y8 = _mm_set1_pd(x8);
    const __m128d y9 = _mm_set1_pd(x9), y10 = _mm_set1_pd(x10), y11 = _mm_set1_pd(x11), y12 = _mm_set1_pd(x12);
    const __m128d y13 = _mm_set1_pd(x13), y14 = _mm_set1_pd(x14), y15 = _mm_set1_pd(x15), y16 = _mm_set1_pd(x16);
    for (; i + 2 <= n / 2; i += 2) {
        // Bins i and i + 1 read table entries 4i + 2 and 4i + 6; _mm_set_pd takes the upper lane
        // first.
        const __m128d gamma = _mm_set_pd(double(table[4 * i + 6]), double(table[4 * i + 2]));
        const __m128d v = _mm_mul_pd(scale, gamma);
        auto minus = [v](__m128d x) { return _mm_sub_pd(v, x); };
        auto plus = [v](__m128d x) { return _mm_add_pd(v, x); };
        __m128d even = _mm_mul_pd(one, minus(y1)), odd = _mm_mul_pd(one, minus(y2));
        __m128d evenMirror = _mm_mul_pd(one, plus(y1)), oddMirror = _mm_mul_pd(one, plus(y2));
        // Frequencies 1 and 2 already entered as the first factors, so seven remain for each
        // product.
        const __m128d oddRoots[7] = {y3, y5, y7, y9, y11, y13, y15};
        const __m128d evenRoots[7] = {y4, y6, y8, y10, y12, y14, y16};
        for (int32_t k = 0; k < 7; ++k) {
            even = _mm_mul_pd(even, minus(oddRoots[k]));
            odd = _mm_mul_pd(odd, minus(evenRoots[k]));
            evenMirror = _mm_mul_pd(evenMirror, plus(oddRoots[k]));
            oddMirror = _mm_mul_pd(oddMirror, plus(evenRoots[k]));
        }
        const __m128d up = _mm_add_pd(one, gamma), down = _mm_sub_pd(one, gamma);
        const __m128d front = _mm_add_pd(_mm_mul_pd(_mm_mul_pd(even, even), up), _mm_mul_pd(_mm_mul_pd(odd, odd), down));
        const __m128d back = _mm_add_pd(_mm_mul_pd(_mm_mul_pd(evenMirror, evenMirror), down),
                                        _mm_mul_pd(_mm_mul_pd(oddMirror, oddMirror), up));
        const __m128 f = _mm_cvtpd_ps(front), b = _mm_cvtpd_ps(back);
        _mm_storel_pi(reinterpret_cast<__m64 *>(out + i), f);
        // Bins n - 1 - i and n - 2 - i: the pair reversed.
        _mm_storel_pi(reinterpret_cast<__m64 *>(out + n - 2 - i), _mm_shuffle_ps(b, b, _MM_SHUFFLE(3, 2, 0, 1)));
    }
#endif
    // After the two-lane loop at most one step is left, when n / 2 is odd; without SIMD this loop
    // covers all bins.
    for (; i < n / 2; ++i) {
        const double gamma = table[4 * i + 2];
        const double v = s * gamma;
        const double even = 1.0 * (v - x1) * (v - x3) * (v - x5) * (v - x7) * (v - x9) * (v - x11) * (v - x13) *
                            (v - x15);
        const double odd = 1.0 * (v - x2) * (v - x4) * (v - x6) * (v - x8) * (v - x10) * (v - x12) * (v - x14) *
                           (v - x16);
        const double evenMirror = 1.0 * (v + x1) * (v + x3) * (v + x5) * (v + x7) * (v + x9) * (v + x11) *
                                  (v + x13) * (v + x15);
        const double oddMirror = 1.0 * (v + x2) * (v + x4) * (v + x6) * (v + x8) * (v + x10) * (v + x12) *
                                 (v + x14) * (v + x16);
        out[i] = static_cast<float>(even * even * (1.0 + gamma) + odd * odd * (1.0 - gamma));
        out[n - 1 - i] = static_cast<float>(evenMirror * evenMirror * (1.0 - gamma) + oddMirror * oddMirror * (1.0 + gamma));
    }
}

}  // namespace

// The table is read up to index 2n - 2, so its 4096 entries in the encoder state suffice for n up
// to 2048. Only order 16 makes use of wide.
void EvaluateLsfEnvelope(const float *lsf, float *out, const float *table, int32_t p, int32_t n, int32_t wide) {
    if (p == 16) EvaluateLsfEnvelope16(lsf, out, table, n, wide);
    else EvaluateLsfEnvelopeAnyOrder(lsf, out, table, p, n);
}

// The first loop analyses and quantises each channel, the second evaluates the envelope from the
// quantised frequencies, n floats a channel. The lsf vector is shared, since each channel uses it
// up at once, while the quantised vectors have a slot per channel to last until the second loop.
void EstimateSpectralEnvelope(ScratchArena *arena, const float *input, int32_t windowShape, int32_t blockKind,
                              int32_t *lsfRecords, float *envelope, EncoderState *state) {
    const VariantConfig &c = state->config;
    const int32_t n = c.longBlockLength, p = c.lsfOrder;
    float *scratch = PushScratchArray<float>(arena, kEnvelopeScratchFloats);
    // Medium and short frames are analysed over the long window all the same.
    const int32_t shape = blockKind == kBlockMedium || blockKind == kBlockShort ? kFrameLong : windowShape;
    float *lsf = scratch + kLsfOffset;
    for (int32_t ch = 0; ch < c.channelCount; ++ch) {
        float *block = scratch + kBlocksOffset + 2 * n * ch;
        float *predictor = scratch + kPredictorOffset + kSlot * ch;
        const float *frame = input + n * ch;
        // The first half of the window comes from frameSampleCount floats before the frame, so
        // input must point into a buffer with that much history in front of it.
        ApplyBlockWindow(frame - c.frameSampleCount, frame, block, shape, &state->windows);
        AnalyseChannelPredictor(arena, block, predictor, state);
        if (c.lowRateMono) ComputeLsfByRootSearch(arena, predictor, lsf, p, state);
        else ComputeLsfByGridSearch(arena, predictor, lsf, p, state);
        QuantiseChannelLsf(arena, ch, lsf, scratch + kQuantisedOffset + kSlot * ch,
                           lsfRecords + kRecordLsfRecordWords * ch, state->lsfPredictorMemory->channel[ch], state);
    }
    for (int32_t ch = 0; ch < c.channelCount; ++ch) {
        const float *q = scratch + kQuantisedOffset + kSlot * ch;
        float *out = envelope + n * ch;
        switch (blockKind) {
            case kBlockLong:
                EvaluateLsfEnvelope(q, out, state->frequencyCosineTable, p, n, state->wideKernels);
                break;
            case kBlockMedium:
                EvaluateLsfPowerOnGrid(q, out, n, c.mediumBlockLength, p, scratch + kGridWorkOffset,
                                       state->frequencyCosineTable);
                break;
            case kBlockShort:
                EvaluateLsfPowerOnGrid(q, out, n, c.shortBlockLength, p, scratch + kGridWorkOffset,
                                       state->frequencyCosineTable);
                break;
            // For another block kind the envelope keeps what the caller had in it, although the
            // frequencies were quantised above.
            default:
                break;
        }
    }
    PopScratchArray<float>(arena, kEnvelopeScratchFloats);
}
