// Controls of the library that are not part of its exported interface: the
// library's own tools (the command-line program, the trainer) link the static
// form and call them directly.
#ifndef QAR_API_INTERNAL_CONTROLS_H
#define QAR_API_INTERNAL_CONTROLS_H

#include "qar/qar.h"

struct CodebookSet;           // tables/codebook_sets.h
struct EncoderTrainingSetup;  // encoder/encoder_state.h

// Exhaustive residual search: every subvector tries all 64 rows of both
// codebooks (K = 64) instead of the variant's candidate counts. Slower, and
// never worse by the search's own measure. Does nothing unless `handle` is a
// live encoder handle. Returns 0, or 1 when the handle is not an encoder's.
int SetEncoderExhaustiveSearch(CodecHandle *handle, int on);

// Opens for the codebook trainer (tools/train): as CodecOpenEncoder and
// CodecOpenDecoder, but this one instance codes with the trainer's table set,
// energy share and tap (each null or 0 keeps the library's). Nothing else
// changes: every other instance, opened before or after, keeps the library's
// tables, and the library holds no hook through which they could be swapped.
ResultCode OpenEncoderForTraining(uint16_t formatIndex, const EncoderTrainingSetup *training,
                                  CodecHandle **handleOut);
ResultCode OpenDecoderForTraining(uint16_t formatIndex, const CodebookSet *set, CodecHandle **handleOut);

#endif
