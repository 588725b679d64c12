// The demo's test piece, synthesised in the program: four bars of a pad, bass, a melody,
// drums with sharp onsets and a formant-synthesised singing voice, in stereo.
#pragma once

#include <vector>

namespace qarcli {

constexpr unsigned kDemoSampleRate = 44100;
constexpr unsigned kDemoChannels = 2;

// Interleaved stereo floats at kDemoSampleRate (full scale 1.0, peak at -1 dBFS), about 8 s.
std::vector<float> SynthesiseDemoPiece();

}  // namespace qarcli
