// The building blocks behind the FFT entry points: the two complex kernels,
// the passes between a real signal's spectrum and its half-size complex
// spectrum, the bit-reversal permutation, and the per-size table caches.
#ifndef QAR_DSP_FFT_KERNELS_H
#define QAR_DSP_FFT_KERNELS_H

#include <cstdint>

// From 2^11 complex points on the blocked kernel is used, below it the split-radix one.
constexpr int32_t kFftLargeLog2 = 11;

// Twiddle table of a complex size h = 2^m (1.5 h + 4 complex entries): the
// kernel section at entry 0, the split section at entry h/2, the merge
// section at entry h. The same table serves a real transform of 2h samples.
const float *GetFftTwiddleTable(int32_t m);
// Entry i (i < 2^L) holds the L-bit reversal of i; entry 2^L the number of
// pairs i < reversal(i), which follow it as (i, reversal) pairs.
const int32_t *GetBitReverseTable(int32_t log2Size);
inline const float *SplitSectionOf(const float *table, int32_t m) { return table + (int32_t(1) << m); }
inline const float *MergeSectionOf(const float *table, int32_t m) { return table + 2 * (int32_t(1) << m); }

// sign +1: exponent -1; sign -1: exponent +1. Natural order in, bit-reversed out; n < 2048.
void FftKernelSmall(float *data, int32_t n, int32_t sign, const float *kernelSection);
// Bit-reversed order in, natural order out; n >= 1024 (used from 2048).
void FftKernelLarge(float *data, int32_t n, int32_t sign, const float *kernelSection);

// Z_1 .. Z_(h-1) of the packed half-size transform into the bins X_1 .. X_(h-1).
void SplitRealSpectrum(float *data, int32_t h, int32_t sign, const float *splitSection);
// Bins X_1 .. X_(h-1) back into the packed half-size spectrum (element 0 is left to the caller).
void MergeRealSpectrum(float *data, int32_t m, int32_t flags, const float *mergeSection);

// The same three without the vector paths (what a build without SSE2 runs),
// for checking that the vector paths give the same bits.
void FftKernelSmallPlain(float *data, int32_t n, int32_t sign, const float *kernelSection);
void FftKernelLargePlain(float *data, int32_t n, int32_t sign, const float *kernelSection);
void SplitRealSpectrumPlain(float *data, int32_t h, int32_t sign, const float *splitSection);

#if defined(QAR_WIDE_KERNELS)
// The same three with the eight-lane runs of fft_kernels_wide.h in front
// (the 256-bit forms: only where DecideWideKernels() allows them).
void FftKernelSmallWide(float *data, int32_t n, int32_t sign, const float *kernelSection);
void FftKernelLargeWide(float *data, int32_t n, int32_t sign, const float *kernelSection);
void SplitRealSpectrumWide(float *data, int32_t h, int32_t sign, const float *splitSection);
#endif

// Element i moves to position reverse(i); false (data untouched) when the table cannot be had.
bool PermuteBitReversed(float *data, int32_t log2Size);

#endif
