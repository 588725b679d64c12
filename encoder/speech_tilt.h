// The tuned encoder's tilt of the coefficient weights towards the low
// frequencies for speech: a stream whose level keeps dropping into pauses is
// taken as speech, and there the pitch harmonics below 1 kHz carry what a
// listener hears, while the band above 8 kHz carries little of it.
#ifndef QAR_ENCODER_SPEECH_TILT_H
#define QAR_ENCODER_SPEECH_TILT_H

#include <cstdint>

#include "encoder/encoder_state.h"

// Records the frame's energy (its spectrum, every channel) and sets the
// tracker's speechShare from the share of recent frames that lie in a pause.
// Only the tuned profile tracks; with the reference profile the share stays 0.
void TrackSpeechPauses(const float *spectrum, EncoderState *state);

// Scales the weights (every channel and block of the frame's block kind) by the
// speech tilt at the tracker's share: up at the low frequencies and, in mono at
// the wide rates and for mono material in stereo at 44.1 kHz (silentSideFrame,
// from a higher share), down above 8 kHz (the figures per rate in speech_tilt.cpp).
void TiltWeightsForSpeech(float *weights, int32_t blockKind, const EncoderState *state);

#endif
