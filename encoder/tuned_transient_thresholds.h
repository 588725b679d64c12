// The tuned encoder's thresholds of the transient detector: at 22.05 kHz lower
// ones, where the reference ones leave music in long blocks that shorter ones
// code better; at 44.1 kHz medium blocks sooner and short blocks later.
#ifndef QAR_ENCODER_TUNED_TRANSIENT_THRESHOLDS_H
#define QAR_ENCODER_TUNED_TRANSIENT_THRESHOLDS_H

#include "api/variant_config.h"

// thresholds (Pa, Pb, Pc, Pd: medium and short for frames without the tonal
// flag, short and medium with it) <- the tuned profile's where it has its own,
// left as they are elsewhere.
void TunedTransientThresholds(const VariantConfig *config, float thresholds[4]);

#endif
