// Sine-windowed MDCT of N coefficients from 2N samples, through a 2N-point FFT.
#ifndef QAR_TOOLS_MAKE_INITIAL_CODEBOOKS_MDCT_H
#define QAR_TOOLS_MAKE_INITIAL_CODEBOOKS_MDCT_H

#include <complex>
#include <vector>

struct MdctPlan {
    int n = 0;                                  // coefficients
    std::vector<double> window;                 // 2n
    std::vector<std::complex<double>> pre;      // 2n input twiddles
    std::vector<std::complex<double>> post;     // n output twiddles
    std::vector<std::complex<double>> roots;    // FFT roots of unity
    std::vector<int> reversed;                  // bit reversal of 2n
};

MdctPlan MakeMdctPlan(int n);
// X[k] = sum_i w[i] x[i] cos(pi / n (i + 1/2 + n/2)(k + 1/2)).
void ComputeMdct(const MdctPlan &plan, const float *x, double *out);

#endif
