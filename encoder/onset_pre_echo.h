// The tuned encoder's onset test: whether a long block over the span the next
// frame's window covers would spread its coding noise audibly into a quiet
// stretch before a rise. The transient detector's extrapolation misses voiced
// onsets after a pause, which rise steadily rather than in one step.
#ifndef QAR_ENCODER_ONSET_PRE_ECHO_H
#define QAR_ENCODER_ONSET_PRE_ECHO_H

#include <cstdint>

#include "encoder/encoder_state.h"

// 1 when some channel has an onset, in the span the transient detector scans,
// whose noise spread by a long block would stand above the quiet part before it.
int32_t DetectAudiblePreEcho(ScratchArena *arena, const float *frame, const EncoderState *state);

#endif
