/*
 * Scales two 16-bit signals to floats, has the quality library compare them and repacks its
 * figures in this tool's own struct.
 */
#include "quality.h"

#include <vector>

#include "quality_measure.h"

namespace qarcli {

QualityFigures MeasureQuality(const int16_t* reference, const int16_t* decoded, size_t frames, unsigned channels,
                              unsigned sampleRate)
{
    const size_t count = frames * channels;
    std::vector<float> ref(count), test(count);
    for (size_t i = 0; i < count; ++i) {
        // Dividing by 32768 maps the 16-bit range to -1.0 up to just below 1.0.
        ref[i] = reference[i] / 32768.0f;
        test[i] = decoded[i] / 32768.0f;
    }
    // The decoder already aligned the signals: a short search only guards the comparison.
    qar::quality::MeasureOptions options;
    options.maxDelaySeconds = 0.01;
    const qar::quality::QualityFigures q =
        qar::quality::MeasureQuality(ref, test, int(sampleRate), int(channels), options);
    // Filled by position, so the order must match the fields of this namespace's QualityFigures.
    return {q.snrDb, q.segmentalSnrDb, q.nmrDb, q.audibleFramesPercent};
}

}  // namespace qarcli
