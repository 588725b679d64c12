// Choice between the float and the 16-bit residual search, and the padded
// 16-bit codebooks the latter reads.
#ifndef QAR_ENCODER_PROCESSOR_CHECK_H
#define QAR_ENCODER_PROCESSOR_CHECK_H

#include <cstdint>

#include "encoder/encoder_state.h"

int32_t QueryProcessorType();   // 386, 486, 586, or 0
int32_t HasMmx();               // CPUID leaf 1, bit 23
// Sets and returns the process-wide mmxEnabled flag (safe on several threads at once).
int32_t DecideIntegerPath();
// Test hook: -1 follows the processor check, 0 forces the float path, 1 the 16-bit path.
void OverrideIntegerPath(int32_t choice);

// 1 when the processor has AVX2 and the operating system saves the 256-bit
// registers (CPUID leaves 1 and 7, XCR0), else 0.
int32_t HasWideVectors();
// 1 when this build holds the 256-bit float search kernels (x86-64 builds).
int32_t WideKernelsBuilt();
// Whether an encoder opened now takes the 256-bit float search kernels: built
// and supported, or as forced by the override. Read once at open.
int32_t DecideWideKernels();
// Test hook: -1 follows the processor check, 0 forces the 128-bit kernels, 1
// the 256-bit ones (honoured only where they are built and can run).
void OverrideWideKernels(int32_t choice);

// Builds the padded 16-bit residual codebooks and energies from the float
// codebooks of the state; 0, or 1 when an allocation fails.
int BuildPaddedCodebooks(EncoderState *state);
void ReleasePaddedCodebooks(PaddedCodebooks *padded);

// Builds the residual codebooks and energies in columns for the 256-bit
// preselection; 0, or 1 when an allocation fails.
int BuildColumnCodebooks(EncoderState *state);
void ReleaseColumnCodebooks(ColumnCodebooks *columns);

// Sum of a[i] * b[i] over 16-bit elements with 32-bit wrap-around.
int32_t DotProduct16(int32_t n, const int16_t *a, const int16_t *b);

#endif
