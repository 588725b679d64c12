// Choice between the float and the 16-bit residual search, and the padded
// 16-bit codebooks the latter reads.
#ifndef QAR_ENCODER_PROCESSOR_CHECK_H
#define QAR_ENCODER_PROCESSOR_CHECK_H

#include <cstdint>

#include "encoder/encoder_state.h"

int32_t QueryProcessorType();   // 386, 486, 586, or 0
int32_t HasMmx();               // CPUID leaf 1, bit 23
// Sets and returns the process-wide mmxEnabled flag.
int32_t DecideIntegerPath();
int32_t IntegerPathEnabled();
// Test hook: -1 follows the processor check, 0 forces the float path, 1 the 16-bit path.
void OverrideIntegerPath(int32_t choice);

// Builds the padded 16-bit residual codebooks and energies from the float
// codebooks of the state; 0, or 1 when an allocation fails.
int BuildPaddedCodebooks(EncoderState *state);
void ReleasePaddedCodebooks(PaddedCodebooks *padded);

// Sum of a[i] * b[i] over 16-bit elements with 32-bit wrap-around.
int32_t DotProduct16(int32_t n, const int16_t *a, const int16_t *b);

#endif
