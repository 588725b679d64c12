// The tuned encoder's choice of the low-rate band-level prediction gain by the
// coded error: the decoder must rebuild the levels the encoder chose, so the
// tuned stream of a voice with syllables and of a chord that changes keeps at
// least the reference stream's fidelity.
#include <gtest/gtest.h>

#include <vector>

#include "codec_harness.h"
#include "qar/qar.h"

namespace {

double CodedSnr(int entry, const std::vector<int16_t> &pcm, uint32_t profile) {
    const harness::EntryInfo info = harness::DescribeEntry(entry);
    const std::vector<int16_t> out = harness::CodeSignal(entry, pcm, 3, {}, nullptr, profile);
    std::vector<double> in(out.size(), 0.0);
    const std::vector<double> source = harness::Channel(pcm, 1, 0);
    std::copy(source.begin(), source.end(), in.begin());
    const std::vector<double> dec = harness::Channel(out, 1, 0);
    const int from = 2 * info.frameLength, count = static_cast<int>(source.size()) - 4 * info.frameLength;
    const int delay = harness::BestLag(in, dec, 3 * info.frameLength, from, count);
    return harness::SegmentalSnr(in, dec, delay, from, from + count, info.frameLength / 4);
}

TEST(TunedLevels, LowRatePredictionGainKeepsTheFidelity) {
    // The four low-rate mono entries, the only ones with the gain-predicted levels.
    for (int entry : {0, 1, 2, 3}) {
        const harness::EntryInfo info = harness::DescribeEntry(entry);
        const int samples = static_cast<int>(3.0 * info.sampleRate);
        std::vector<float> voice = harness::SpeechLike(9000.0, samples, info.sampleRate, 5u);
        std::vector<float> chord = harness::Chord({196.0, 247.0, 294.0}, 6000.0, samples, info.sampleRate);
        std::vector<float> later = harness::Chord({220.0, 277.0, 330.0, 440.0}, 6000.0, samples, info.sampleRate);
        for (int i = samples / 2; i < samples; ++i) chord[i] = later[i];
        for (const std::vector<float> *signal : {&voice, &chord}) {
            const std::vector<int16_t> pcm = harness::ToPcm(*signal);
            const double reference = CodedSnr(entry, pcm, QAR_PROFILE_REFERENCE);
            const double tuned = CodedSnr(entry, pcm, QAR_PROFILE_TUNED);
            EXPECT_GT(tuned, reference - 0.3) << "entry " << entry << (signal == &voice ? " voice" : " chord");
        }
    }
}

}  // namespace
