// Weak placeholders for routines that are still being written, so the library
// links while its parts land one by one. A real definition anywhere in the
// library replaces the placeholder. This file is removed once every routine exists.
#include "api/pcm_conversion.h"
#include "bitstream/frame_layout.h"
#include "decoder/decoder_state.h"
#include "encoder/encoder_state.h"

#define QAR_PENDING __attribute__((weak))

QAR_PENDING int InitEncoderState(EncoderState **, uint32_t) { return 1; }
QAR_PENDING int ReleaseEncoderState(EncoderState **) { return 0; }
QAR_PENDING void EncodeFramePipeline(ScratchArena *, float *, FrameRecord *, EncoderState *) {}
QAR_PENDING int InitDecoderState(DecoderState **, uint32_t) { return 1; }
QAR_PENDING int ReleaseDecoderState(DecoderState **) { return 0; }
QAR_PENDING void SynthesiseFrame(ScratchArena *, FrameRecord *, float *, DecoderState *) {}
QAR_PENDING void PackFrame(ScratchArena *, const FrameRecord *, uint8_t *, uint16_t *, uint8_t *, uint16_t,
                           const FrameLayout *, const VariantConfig *) {}
QAR_PENDING int32_t UnpackFrame(ScratchArena *, FrameRecord *, const uint8_t *, uint16_t *, uint8_t *, uint16_t,
                                const FrameLayout *, const VariantConfig *) { return 15; }
QAR_PENDING void ConvertPcmToFloat(const int16_t *, float *, int32_t, int32_t) {}
QAR_PENDING void ConvertFloatToPcm(const float *, int16_t *, int32_t, int32_t) {}
