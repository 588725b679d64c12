// Sampling-rate conversion of a whole signal (libsoxr, high quality, linear phase).
#pragma once

#include "quality_measure.h"

namespace qar::quality {

AudioSignal Resample(const AudioSignal& signal, int sampleRate);

}  // namespace qar::quality
