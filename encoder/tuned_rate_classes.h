// The groups of variants that several tuned-encoder rules single out, named
// once so that those rules agree on which variants they mean.
#ifndef QAR_ENCODER_TUNED_RATE_CLASSES_H
#define QAR_ENCODER_TUNED_RATE_CLASSES_H

#include <cstdint>

#include "api/variant_config.h"

// 44.1 kHz mono below 40 kbit/s (32 kbit/s): the scarcest bits per
// coefficient at the widest band.
inline bool LowRateWideMono(const VariantConfig &c) {
    return c.channelCount == 1 && c.sampleRateKhz == 44 && c.bitRateKbps < 40;
}

// 44.1 kHz stereo from 40 kbit/s a channel (80 and 96 kbit/s).
inline bool HighRateStereo(const VariantConfig &c) {
    return c.channelCount == 2 && c.sampleRateKhz >= 44 && c.bitRateKbps >= 40;
}

#endif
