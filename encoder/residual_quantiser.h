// Residual vector quantisation: the normalised residual of every coefficient,
// split into interleaved subvectors, each coded by a pair of codebook rows;
// then the gain of every group re-chosen against what the rows reproduce.
#ifndef QAR_ENCODER_RESIDUAL_QUANTISER_H
#define QAR_ENCODER_RESIDUAL_QUANTISER_H

#include <cstdint>

#include "api/scratch_arena.h"
#include "bitstream/frame_record.h"
#include "encoder/encoder_state.h"

// residual: W4; weights: W3 (left holding the squared, on the 16-bit path
// scaled, weights); gains: W2 as left by the weight stage; gainWords: record
// word 684. Runs the 16-bit search when the instance was opened on that path.
void QuantiseSpectralResidual(ScratchArena *arena, const float *residual, float *weights, FrameRecord *record,
                              const float *gains, int32_t *gainWords, int32_t blockKind, const EncoderState *state);

// The 16-bit copy of a weighted target: rounded to an integer, then shifted
// right by 13, saturated to 16 bits. With roundAtTargetScale (the tuned
// profile) half a step is added before the shift, so the copy is rounded at
// its own scale instead of floored: the floor biases every target down by half
// a step, which costs the 16-bit search 0.06 dB of mean NMR on the validation
// files (more on tonal frames).
int16_t TargetToInt16(double weightedTarget, bool roundAtTargetScale);

// Companded quantisation of `value` that also tries the levels above and below
// and keeps the one with the smallest error (g m - kappa_2 s) g.
void QuantiseGainWithNeighbours(float value, float correlation, float energy, float step, float peak, float mu,
                                int32_t levels, int32_t *indexOut, float *gainOut);

#endif
