/*
 * Fits linear-prediction models to signal blocks and converts them to and from line spectral
 * frequencies. The usual path is window, autocorrelation, lag window, then SolveLevinson, whose
 * predictor has a[0] = 1 and feeds the conversions and the spectral measures.
 * RefitSquareRootEnvelope goes through the same solver with an autocorrelation computed from a
 * spectrum. Functions returning bool report failure that way, and their output must then not be
 * used. Arrays belong to the caller and hold order + 1 values for r and a, and order values for
 * lsf.
 */
#include "lpc_analysis.h"

#include <cmath>

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr int kRefitGrid = 512;
// Two roots of one polynomial inside a single step of pi / 2048 cancel their sign changes and are
// missed; ConvertPredictorToLsf then sees too few roots and fails.
constexpr int kRootGrid = 2048;

// e^{j p w / 2} P'(e^{jw}) for a symmetric polynomial of even degree p.
double EvaluateSymmetric(const double *c, int half, double w) {
    // cos(m w) by the Chebyshev recurrence: one cosine per evaluation.
    const double x = std::cos(w);
    // Coefficients at equal distance from the middle pair up into 2 c cos(m w). For {1, -1, 1} the
    // value is -1 + 2 cos w, which is zero at pi / 3.
    double previous = 1.0, current = x, sum = c[half];
    for (int m = 1; m <= half; ++m) {
        sum += 2.0 * c[half - m] * current;
        const double next = 2.0 * x * current - previous;
        previous = current;
        current = next;
    }
    return sum;
}

int FindRoots(const double *c, int half, double *roots) {
    int found = 0;
    double wPrev = 0.0, fPrev = EvaluateSymmetric(c, half, 0.0);
    for (int i = 1; i <= kRootGrid && found < half; ++i) {
        const double w = kPi * i / kRootGrid;
        const double f = EvaluateSymmetric(c, half, w);
        if ((fPrev < 0) != (f < 0)) {
            double lo = wPrev, hi = w, fLo = fPrev;
            // Forty halvings shrink the grid step to about 1.4e-15, close to the limit of double
            // precision.
            for (int it = 0; it < 40; ++it) {
                const double mid = 0.5 * (lo + hi);
                const double fMid = EvaluateSymmetric(c, half, mid);
                if ((fMid < 0) == (fLo < 0)) {
                    lo = mid;
                    fLo = fMid;
                } else {
                    hi = mid;
                }
            }
            roots[found++] = 0.5 * (lo + hi);
        }
        wPrev = w;
        fPrev = f;
    }
    return found;
}

}  // namespace

std::vector<double> MakeSineWindow(int length) {
    std::vector<double> w(length);
    // The half-sample offset makes the window symmetric without zero end points: length 4 gives
    // 0.383, 0.924, 0.924, 0.383.
    for (int i = 0; i < length; ++i) w[i] = std::sin(kPi * (i + 0.5) / length);
    return w;
}

void ComputeWindowedAutocorrelation(const float *x, const double *window, int length, int order, double *r) {
    std::vector<double> y(length);
    for (int i = 0; i < length; ++i) y[i] = window[i] * x[i];
    for (int k = 0; k <= order; ++k) {
        double sum = 0;
        for (int i = 0; i + k < length; ++i) sum += y[i] * y[i + k];
        r[k] = sum;
    }
}

// Multiplies the lags by a Gaussian, which smooths the spectrum so that sharp peaks do not
// dominate the model. With 60 Hz at 8000 Hz, lag 10 is scaled by about 0.895. Raising r[0]
// slightly acts as a weak noise floor and steadies the recursion.
void ApplyLagWindow(double *r, int order, double widthHz, double sampleRate) {
    const double x = 2.0 * kPi * widthHz / sampleRate;
    for (int k = 1; k <= order; ++k) r[k] *= std::exp(-0.5 * x * x * k * k);
    r[0] *= 1.0001;
}

// Levinson-Durbin recursion, growing the predictor by one coefficient per step. For r = {1, 0.5}
// it gives k = -0.5, a = {1, -0.5} and a remaining error of 0.75. order must not exceed kMaxOrder,
// the size of the scratch array.
bool SolveLevinson(const double *r, int order, double *a) {
    double tmp[kMaxOrder + 1];
    a[0] = 1.0;
    for (int i = 1; i <= order; ++i) a[i] = 0.0;
    double error = r[0];
    if (error <= 0) return false;
    for (int i = 1; i <= order; ++i) {
        double acc = r[i];
        for (int j = 1; j < i; ++j) acc += a[j] * r[i - j];
        const double k = -acc / error;
        // A reflection coefficient of magnitude 1 or more means that no stable model fits; a is
        // left partly filled.
        if (std::fabs(k) >= 1.0) return false;
        // Each new value needs two old ones, a[j] and a[i - j], so the update goes through tmp.
        for (int j = 1; j < i; ++j) tmp[j] = a[j] + k * a[i - j];
        for (int j = 1; j < i; ++j) a[j] = tmp[j];
        a[i] = k;
        error *= 1.0 - k * k;
    }
    return true;
}

// Returns |A|^2 at w, so the envelope's power is the reciprocal. Cosine and sine of k w come from
// rotating by w at each step, which needs only two trigonometric calls.
double EvaluateInversePower(const double *a, int order, double w) {
    const double c1 = std::cos(w), s1 = std::sin(w);
    double c = 1.0, s = 0.0, re = 0, im = 0;
    for (int k = 0; k <= order; ++k) {
        re += a[k] * c;
        im -= a[k] * s;
        const double nextC = c * c1 - s * s1;
        s = s * c1 + c * s1;
        c = nextC;
    }
    return re * re + im * im;
}

// Finds a model b whose power envelope follows the amplitude envelope of a, up to a gain. It
// samples 1 / |A| over the half circle, forms its autocorrelation as a cosine sum and solves that.
// The sum is not normalised because the predictor does not depend on the scale of r.
bool RefitSquareRootEnvelope(const double *a, int order, double *b) {
    double r[kMaxOrder + 1] = {};
    for (int i = 0; i < kRefitGrid; ++i) {
        const double w = kPi * (i + 0.5) / kRefitGrid;
        const double amplitude = 1.0 / std::sqrt(EvaluateInversePower(a, order, w));
        const double x = std::cos(w);
        double previous = 1.0, current = x;
        r[0] += amplitude;
        for (int k = 1; k <= order; ++k) {
            r[k] += amplitude * current;
            const double next = 2.0 * x * current - previous;
            previous = current;
            current = next;
        }
    }
    r[0] *= 1.0000001;
    return SolveLevinson(r, order, b);
}

bool ConvertPredictorToLsf(const double *a, int order, double *lsf) {
    if (order % 2 != 0 || order > kMaxOrder) return false;
    double sum[kMaxOrder + 2] = {}, difference[kMaxOrder + 2] = {};
    for (int k = 0; k <= order + 1; ++k) {
        const double ak = k <= order ? a[k] : 0.0;
        const double mirror = (order + 1 - k) <= order ? a[order + 1 - k] : 0.0;
        sum[k] = ak + mirror;
        difference[k] = ak - mirror;
    }
    // Remove the trivial roots at z = -1 (sum) and z = 1 (difference).
    double p[kMaxOrder + 1], q[kMaxOrder + 1];
    p[0] = sum[0];
    q[0] = difference[0];
    // Divides by 1 + z^-1 and 1 - z^-1. For a = {1, -0.9, 0.2} the sum {1, -0.7, -0.7, 1} becomes
    // {1, -1.7, 1} and the difference {1, -1.1, 1.1, -1} becomes {1, -0.1, 1}.
    for (int k = 1; k <= order; ++k) {
        p[k] = sum[k] - p[k - 1];
        q[k] = difference[k] + q[k - 1];
    }
    const int half = order / 2;
    double rootsP[kMaxOrder], rootsQ[kMaxOrder];
    if (FindRoots(p, half, rootsP) != half || FindRoots(q, half, rootsQ) != half) return false;
    // A minimum-phase model's roots interlace; which family comes first is checked, not assumed.
    const bool sumFirst = rootsP[0] < rootsQ[0];
    for (int i = 0; i < half; ++i) {
        lsf[2 * i] = sumFirst ? rootsP[i] : rootsQ[i];
        lsf[2 * i + 1] = sumFirst ? rootsQ[i] : rootsP[i];
    }
    // Strictly rising values confirm that the two root families interlace; otherwise the
    // conversion is refused.
    for (int i = 1; i < order; ++i)
        if (lsf[i] <= lsf[i - 1]) return false;
    return true;
}

namespace {
// p <- p (1 + c1 z^-1 + c2 z^-2), p holding `size` coefficients.
void MultiplyQuadratic(double *p, int size, double c1, double c2) {
    p[size] = 0;
    p[size + 1] = 0;
    // Runs downwards so that p[i] still holds its old value when it is read.
    for (int i = size - 1; i >= 0; --i) {
        p[i + 2] += c2 * p[i];
        p[i + 1] += c1 * p[i];
    }
}
}  // namespace

void ConvertLsfToPredictor(const double *lsf, int order, double *a) {
    // Even positions are the roots of the sum polynomial, odd ones of the difference.
    double sum[kMaxOrder + 3] = {1.0}, difference[kMaxOrder + 3] = {1.0};
    int sumSize = 1, differenceSize = 1;
    for (int i = 0; i < order; ++i) {
        const double c1 = -2.0 * std::cos(lsf[i]);
        if (i % 2 == 0) {
            MultiplyQuadratic(sum, sumSize, c1, 1.0);
            sumSize += 2;
        } else {
            MultiplyQuadratic(difference, differenceSize, c1, 1.0);
            differenceSize += 2;
        }
    }
    // Multiplies the trivial roots back in and averages both polynomials. With {1, -1.7, 1} and
    // {1, -0.1, 1}, k = 1 gives 0.5 * (-0.7 - 1.1) = -0.9, the coefficient taken apart in
    // ConvertPredictorToLsf.
    for (int k = 0; k <= order; ++k) {
        const double p = sum[k] + (k ? sum[k - 1] : 0.0);
        const double q = difference[k] - (k ? difference[k - 1] : 0.0);
        a[k] = 0.5 * (p + q);
    }
}

// Root-mean-square difference in dB between the two envelopes, taken at 256 evenly spaced
// frequencies. Model gains are not included, so only the shapes are compared, and equal predictors
// give 0.
double ComputeSpectralDistortion(const double *a, const double *b, int order) {
    constexpr int grid = 256;
    double sum = 0;
    for (int i = 0; i < grid; ++i) {
        const double w = kPi * (i + 0.5) / grid;
        const double d = 10.0 * std::log10(EvaluateInversePower(b, order, w) / EvaluateInversePower(a, order, w));
        sum += d * d;
    }
    return std::sqrt(sum / grid);
}
