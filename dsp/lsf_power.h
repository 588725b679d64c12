// Power response |A|^2 of the all-pole envelope model, evaluated directly from
// line spectral frequencies on the grid of medium and short blocks.
#ifndef QAR_DSP_LSF_POWER_H
#define QAR_DSP_LSF_POWER_H

#include <cstdint>

// lsf is 1-based (lsf[1..p]); n points on the grid pi (2i + 1) / (2n); work holds p floats.
int32_t EvaluateLsfPowerOnGrid(const float *lsf, float *out, int32_t longLength, int32_t n, int32_t p, float *work,
                               const float *cosineTable);

#endif
