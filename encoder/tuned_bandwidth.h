// The tuned encoder's coded bandwidth at 44.1 kHz: nothing is coded above a
// cut-off (19 kHz mono, 21.5 kHz stereo), the decoder is asked to drop what it
// would still put there where it can (mono), and the residual search keeps the
// top of the band quiet where it cannot be asked (every variant there).
#ifndef QAR_ENCODER_TUNED_BANDWIDTH_H
#define QAR_ENCODER_TUNED_BANDWIDTH_H

#include <cstdint>

#include "api/scratch_arena.h"
#include "bitstream/frame_record.h"
#include "encoder/encoder_state.h"

// Clears the spectrum above the cut-off before the band levels are measured,
// so those bands take the lowest levels and the residual search no target there.
// Stereo clears only a quiet top (a source far below the frame's mean there).
// Returns 1 where it cleared: the frame's weights then keep the top quiet.
int32_t LimitTunedBandwidth(float *spectrum, int32_t blockKind, const EncoderState *state);

// Raises the long blocks' weights above the quiet top (21.5 kHz) so the rows
// the residual search picks leave little there: the decoder puts its lowest
// level times those rows into that part of the band, however empty the source.
// quietTop: what LimitTunedBandwidth returned for the frame.
void WeighQuietTop(ScratchArena *arena, float *weights, int32_t quietTop, int32_t blockKind,
                   const EncoderState *state);

// Sets the frame's sparse flag where the decoder honours it and the frame's
// demand (perceptual entropy over residual bits) is high enough: the decoder
// then keeps only each block's strongest coefficients, which drops the noise
// its lowest levels leave above the cut-off and in the spectrum's empty parts.
void ChooseDecoderThinning(int32_t blockKind, float demand, FrameRecord *record, const EncoderState *state);

#endif
