// Delay between a reference and a test signal by cross-correlation.
#pragma once

#include <cstddef>

#include "channels.h"

namespace qar::quality {

// The lag in [-maxLag, maxLag] (limited further so that the two still overlap) that maximises
// the cross-correlation sum over channels of reference[n] * test[n + lag]. On equal peaks the
// smaller |lag| wins, so a periodic or silent signal reports 0. Both have the same channels.
long FindDelay(const Planar& reference, const Planar& test, size_t maxLag);

}  // namespace qar::quality
