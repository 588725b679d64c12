// Analysis stages of the encoder pipeline: block-type decision, forward
// transform of a frame, spectral envelope, band limit and sparsification.
#ifndef QAR_ENCODER_ANALYSIS_H
#define QAR_ENCODER_ANALYSIS_H

#include <cstdint>

#include "bitstream/frame_record.h"
#include "encoder/encoder_state.h"

// Sets record words 808 (sparseMode) and 809 (FrameType); flags receives tonalFlag, then sparseMode.
void DecideFrameType(ScratchArena *arena, const float *frame, FrameRecord *record, int32_t flags[2],
                     EncoderState *state);
// The frame's spectrum (channel c from c * L) and its BlockKind; a FrameType above 8 does nothing.
void TransformFrame(ScratchArena *arena, const float *frame, int32_t frameType, int32_t *blockKind,
                    float *spectrum, EncoderState *state);
// Envelope of every channel into envelope (n floats per channel); lsfRecords is record word 718.
void EstimateSpectralEnvelope(ScratchArena *arena, const float *input, int32_t windowShape, int32_t blockKind,
                              int32_t *lsfRecords, float *envelope, EncoderState *state);
void LimitBandAndSparsify(ScratchArena *arena, float *spectrum, float *envelope, int32_t tonalFlag,
                          int32_t sparseMode, int32_t blockKind, EncoderState *state);

#endif
