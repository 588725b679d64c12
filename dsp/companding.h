// Mu-law companded scalar quantisers of gains and magnitudes, and the two
// ordering routines used on line spectral frequencies.
#ifndef QAR_DSP_COMPANDING_H
#define QAR_DSP_COMPANDING_H

#include <cstdint>

float CompressMuLaw(float x, float range, float mu);
double ExpandMuLaw(float y, float range, float mu);
void QuantiseCompanded(float x, int32_t *indexOut, float *valueOut, float *reciprocalOut, float range, float mu,
                       float step);
void DequantiseCompanded(int32_t index, float *valueOut, float step, float mu, float range);
// v points at element 1; element 0 is a lower guard. Both work on elements 0 .. n.
void SpreadMinimumGap(int32_t n, float *v, float gap);
void SortAscending(int32_t n, float *v);

#endif
