// The tuned encoder's coded bandwidth at 44.1 kHz mono: nothing is coded above
// a cut-off, and the decoder is asked to drop what it would still put there.
#ifndef QAR_ENCODER_TUNED_BANDWIDTH_H
#define QAR_ENCODER_TUNED_BANDWIDTH_H

#include <cstdint>

#include "bitstream/frame_record.h"
#include "encoder/encoder_state.h"

// Clears the spectrum above the cut-off before the band levels are measured,
// so those bands take the lowest levels and the residual search no target there.
void LimitTunedBandwidth(float *spectrum, int32_t blockKind, const EncoderState *state);

// Sets the frame's sparse flag where the decoder honours it and the frame's
// demand (perceptual entropy over residual bits) is high enough: the decoder
// then keeps only each block's strongest coefficients, which drops the noise
// its lowest levels leave above the cut-off and in the spectrum's empty parts.
void ChooseDecoderThinning(int32_t blockKind, float demand, FrameRecord *record, const EncoderState *state);

#endif
