// Fast Fourier transforms on power-of-two sizes, in place on interleaved
// complex floats, with per-size tables cached for the whole process: built at
// the open of every instance that needs them (or by the first transform of a
// size outside any instance) and freed when the last instance closes.
#ifndef QAR_DSP_FFT_H
#define QAR_DSP_FFT_H

#include <cstdint>

enum FftFlag : int32_t {
    FftForward = 1,            // exponent sign -1 (clear: +1)
    FftScale = 2,              // multiply the output by K / size
    FftTablesOnly = 4,         // RunRealFft: build the size's tables and return
    FftNoScale = 8,            // cancels FftScale
    FftNaturalOrder = 16,      // RunComplexFft: natural order in and out (the default)
    FftInputBitReversed = 32,  // RunComplexFft: input already bit-reversed
    FftOutputBitReversed = 64, // RunComplexFft: leave the output bit-reversed
    FftWideKernels = 128,      // the 256-bit kernels (encoder, when EncoderState::wideKernels): the same bits
};

// Complex FFT of 2^log2Size points (2^(log2Size+1) floats).
void RunComplexFft(float *data, int32_t log2Size, int32_t flags);
// Real FFT of N = 2^log2Size samples into N/2 + 1 bins; data holds N + 2 floats.
void RunRealFft(float *data, int32_t log2Size, int32_t flags);
// Inverse of RunRealFft (times N when unscaled).
void RunInverseRealFft(float *data, int32_t log2Size, int32_t flags);
// In-place multiplication of count floats by gain.
void ScaleVector(float gain, float *data, int32_t count);
// Frees every cached table; the next transform of a size rebuilds its tables.
// Not while any instance is open (tests and tools start from an empty cache).
void ReleaseFftTables();
// Instance lifetime of the cache: every open instance holds it and has the
// tables of every size up to 2^largestLog2 built at once, so that its frames
// never allocate; the tables are freed when the last holder lets go, so
// closing one instance never makes the frames of another allocate. Safe to
// call from several threads at once. 0, or 1 when a table could not be
// allocated (the hold stands all the same: the instance lets go at close).
int HoldFftTables(int32_t largestLog2);
void LetGoOfFftTables();

#endif
