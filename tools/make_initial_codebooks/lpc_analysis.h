// Linear prediction as the encoder's envelope stage does it, in plain double
// precision: windowed autocorrelation, lag window, Levinson-Durbin, the refit
// to the square root of the power response, and line spectral frequencies.
#ifndef QAR_TOOLS_MAKE_INITIAL_CODEBOOKS_LPC_ANALYSIS_H
#define QAR_TOOLS_MAKE_INITIAL_CODEBOOKS_LPC_ANALYSIS_H

#include <vector>

constexpr int kMaxOrder = 20;

// sin(pi (i + 1/2) / length): the long window of the lapped transform.
std::vector<double> MakeSineWindow(int length);

// r[0..order] of window[i] x[i]; r[0] = 0 for a silent block.
void ComputeWindowedAutocorrelation(const float *x, const double *window, int length, int order, double *r);

// Gaussian lag window of the given bandwidth plus a -40 dB noise floor.
void ApplyLagWindow(double *r, int order, double widthHz, double sampleRate);

// a[0] = 1, a[1..order]; false when the recursion meets |k| >= 1.
bool SolveLevinson(const double *r, int order, double *a);

// The order-p model whose power response approximates the square root of that of 1 / |A|^2.
bool RefitSquareRootEnvelope(const double *a, int order, double *b);

// Ascending frequencies in (0, pi); false when the roots do not interlace.
bool ConvertPredictorToLsf(const double *a, int order, double *lsf);

// The predictor of ascending frequencies (the inverse of ConvertPredictorToLsf).
void ConvertLsfToPredictor(const double *lsf, int order, double *a);

// rms difference in dB of the power responses 1 / |A|^2 and 1 / |B|^2 over (0, pi).
double ComputeSpectralDistortion(const double *a, const double *b, int order);

// |A(e^{jw})|^2.
double EvaluateInversePower(const double *a, int order, double w);

#endif
