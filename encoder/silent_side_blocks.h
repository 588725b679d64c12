// The tuned encoder's short blocks for mono material coded in stereo. Where
// the short-block interleave gives many subvectors almost all of one channel
// (2 x 48 kbit/s at 44.1 kHz: 289 subvectors over 32 blocks, each walking
// through consecutive blocks), a silent side leaves those of the side with
// nothing to code and those of the mid with twice the coefficients per bit;
// there a short request is coded with medium blocks instead. And at every
// 44.1 kHz stereo rate the residual search refines its pairs in such frames.
#ifndef QAR_ENCODER_SILENT_SIDE_BLOCKS_H
#define QAR_ENCODER_SILENT_SIDE_BLOCKS_H

#include <cstdint>

#include "api/variant_catalogue.h"
#include "bitstream/frame_budget.h"
#include "encoder/encoder_state.h"

// 1 for a stereo variant whose short-block subvectors lie, more than a quarter
// of them, for at least four fifths in one channel.
int32_t ShortLayoutSeparatesChannels(const VariantConfig *config, const InterleaveTables *tables,
                                     const SubvectorLayout *shortLayout);

// 1 when the tuned encoder should take medium blocks for this frame's short
// request: the variant's short layout separates the channels and the side of
// the whole input buffer (the frame and its neighbours) lies 50 dB or more
// below the mid.
int32_t PreferMediumForSilentSide(const float *frame, const EncoderState *state);

// Sets silentSideFrame: 1 when the tuned encoder codes a 44.1 kHz stereo frame
// whose side spectrum lies 50 dB or more below the mid's (mono material), which
// has the residual search refine its pairs there and the speech tilt cut the
// band above 8 kHz; 0 otherwise.
void NoteSilentSide(const float *spectrum, EncoderState *state);

#endif
