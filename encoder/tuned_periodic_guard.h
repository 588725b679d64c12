// The tuned encoder's guard against a harmful harmonic component. The pitch
// search and the coarse harmonic codebook now and then rebuild a component
// that, though its gain fits the whole block, puts partials where a band of
// the spectrum holds little: that band's error then stands far above its own
// energy, which is heard as a false tone even where the block's error is low.
#ifndef QAR_ENCODER_TUNED_PERIODIC_GUARD_H
#define QAR_ENCODER_TUNED_PERIODIC_GUARD_H

#include <cstdint>

#include "encoder/encoder_state.h"

// 1 when the tuned profile should code no harmonic component in this long
// frame: at the guarded rates (11.025, 16, 22.05 kHz), where the error with the
// component (spectrum minus periodic) in some auditory band of either channel
// lies far above that band's energy without it and is not negligible against
// the channel's mean band energy.
int32_t PeriodicComponentHarms(const float *spectrum, const float *periodic, const EncoderState *state);

#endif
