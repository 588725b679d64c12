// Synthetic signals and distortions for the quality measure's tests: the measure has to rank
// distortions of music-like and speech-like material, so the tests make both.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "quality_measure.h"

namespace qar::quality::testing {

// Harmonic notes with vibrato, sharp onsets and decays, a few voices at once (panned apart in
// stereo) and short noise bursts on the beats; peak -3 dBFS.
AudioSignal MusicLike(int sampleRate, int channels, double seconds, uint32_t seed = 1);

// Syllables of formant-filtered glottal pulse trains with gliding pitch, fricative noise and
// pauses; mono, peak -3 dBFS.
AudioSignal SpeechLike(int sampleRate, double seconds, uint32_t seed = 1);

// A steady sine of `amplitude` (full scale 1).
AudioSignal Sine(int sampleRate, double hertz, double amplitude, double seconds);

// Adds white Gaussian noise scaled to exactly `snrDb` below the signal's power.
AudioSignal WithWhiteNoise(const AudioSignal& signal, double snrDb, uint32_t seed = 7);

// Adds noise confined to [lowHz, highHz] at `snrDb` below the signal's power.
AudioSignal WithBandNoise(const AudioSignal& signal, double lowHz, double highHz, double snrDb, uint32_t seed = 7);

// Adds `other` (same layout, truncated or zero-padded to the signal's length).
AudioSignal Mixed(const AudioSignal& signal, const AudioSignal& other);

// Zero-phase low-pass with a raised-cosine transition over the top fifth below `cutoffHz`.
AudioSignal LowPassed(const AudioSignal& signal, double cutoffHz);

// Delayed by `frames` (leading zeros) or, when negative, advanced (leading samples dropped).
AudioSignal Delayed(const AudioSignal& signal, long frames);

AudioSignal Scaled(const AudioSignal& signal, double gain);

// Power per sample over all channels.
double MeanSquare(const AudioSignal& signal);

// Writes a 16-bit (or float, when `asFloat`) WAV file; throws on failure.
void WriteWav(const std::string& path, const AudioSignal& signal, bool asFloat = false);

}  // namespace qar::quality::testing
