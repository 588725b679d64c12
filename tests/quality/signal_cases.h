// The signals every behavioural test of the measure runs on: music-like and speech-like
// material at the codec's rates, mono and stereo.
#pragma once

#include <string>
#include <vector>

#include "test_signals.h"

namespace qar::quality::testing {

struct SignalCase {
    std::string name;
    AudioSignal signal;
};

inline const std::vector<SignalCase>& SignalCases()
{
    static const std::vector<SignalCase> cases = {
        {"Music44kStereo", MusicLike(44100, 2, 2.0, 1)},
        {"Music22kMono", MusicLike(22050, 1, 2.0, 2)},
        {"Speech44k", SpeechLike(44100, 2.0, 3)},
        {"Speech16k", SpeechLike(16000, 2.0, 4)},
        {"Speech8k", SpeechLike(8000, 2.0, 5)},
    };
    return cases;
}

inline std::vector<size_t> SignalCaseIndices()
{
    std::vector<size_t> indices(SignalCases().size());
    for (size_t i = 0; i < indices.size(); ++i) indices[i] = i;
    return indices;
}

}  // namespace qar::quality::testing
