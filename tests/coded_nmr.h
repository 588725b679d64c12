// The project's noise-to-mask ratio of a signal coded through the public entry
// points, for tests that judge the encoder by what is audible rather than by
// the waveform. Needs the quality measure (QAR_TESTS_HAVE_QUALITY).
#ifndef QAR_TESTS_CODED_NMR_H
#define QAR_TESTS_CODED_NMR_H

#include <vector>

#include "codec_harness.h"
#include "tools/quality/quality_measure.h"

namespace harness {

struct Nmr {
    double mean, right;  // dB; right: the second channel's (stereo only)
};

// The measure finds the codec's delay itself.
inline Nmr CodedNmr(int entry, const std::vector<int16_t> &pcm, uint32_t profile) {
    const EntryInfo info = DescribeEntry(entry);
    const std::vector<int16_t> coded = CodeSignal(entry, pcm, 3, {}, nullptr, profile);
    std::vector<float> ref(pcm.size()), test(coded.size());
    for (size_t i = 0; i < pcm.size(); ++i) ref[i] = static_cast<float>(pcm[i] / 32768.0);
    for (size_t i = 0; i < coded.size(); ++i) test[i] = static_cast<float>(coded[i] / 32768.0);
    const qar::quality::QualityFigures f =
        qar::quality::MeasureQuality(ref, test, static_cast<int>(info.sampleRate), info.channels);
    return {f.nmrDb, info.channels == 2 ? f.channelNmrDb[1] : 0.0};
}

}  // namespace harness

#endif
