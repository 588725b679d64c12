// Delay between a reference and a test signal by cross-correlation.
#pragma once

#include <cstddef>

#include "channels.h"
#include "signal_source.h"

namespace qar::quality {

struct Alignment {
    long delay = 0;
    // The correlation at that delay over the square root of the two signals' energies: near 1
    // for a coded copy, near 0 when the test is silent or unrelated (NaN when either is silent).
    double strength = 0.0;
};

// The lag in [-maxLag, maxLag] (limited further so that the two still overlap) that maximises
// the cross-correlation sum over channels of reference[n] * test[n + lag]. On equal peaks the
// smaller |lag| wins, so a periodic or silent signal reports 0. Both have the same channels.
// The sources are read once per channel; memory grows with maxLag, not with their length.
Alignment FindAlignment(SignalSource& reference, SignalSource& test, size_t maxLag);

long FindDelay(const Planar& reference, const Planar& test, size_t maxLag);

}  // namespace qar::quality
