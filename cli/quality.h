// Objective quality of a decoded signal against its (aligned) reference.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qarcli {

struct QualityFigures {
    double snrDb;            // over the whole signal, all channels
    double segmentalSnrDb;   // mean over 20 ms segments, each clamped to [-10, 35] dB
    size_t segmentsCounted;  // segments whose reference was not silent
};

// Segments where the reference is below about -60 dBFS are skipped: their SNR says nothing
// about the codec. With no noise at all the SNR is reported as kPerfectSnrDb.
QualityFigures MeasureQuality(const int16_t* reference, const int16_t* decoded, size_t frames, unsigned channels,
                              unsigned sampleRate);

constexpr double kPerfectSnrDb = 200.0;

}  // namespace qarcli
