// The tuned encoder's medium blocks for changing spectra at 16 kHz. A long
// block there spans 128 ms of window: speech changes its pitch and formants
// well within that, and its harmonics smear over the long block's bins, while
// the steady partials of most music keep them sharp. Where two medium blocks
// resolve the span's spectrum about as compactly as one long block, the
// encoder asks for medium blocks, though the transient detector saw no rise.
#ifndef QAR_ENCODER_TUNED_MEDIUM_BLOCKS_H
#define QAR_ENCODER_TUNED_MEDIUM_BLOCKS_H

#include <cstdint>

#include "api/scratch_arena.h"
#include "encoder/encoder_state.h"

// 1 when the tuned encoder should ask for medium blocks for the span the
// transient detector looks at: the rate is one it applies to and the compaction
// (arithmetic over geometric mean of the bin powers) of two half-length spectra
// of the span's mid signal comes within the rate's margin of one full-length
// spectrum's.
int32_t MediumBlocksCompactEnough(ScratchArena *arena, const float *frame, const EncoderState *state);

#endif
