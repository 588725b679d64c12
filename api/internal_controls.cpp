/*
 * Switches an encoder's exhaustive search on or off, storing any nonzero request as 1.
 */
#include "api/internal_controls.h"

#include "encoder/encoder_state.h"

int SetEncoderExhaustiveSearch(CodecHandle *handle, int on) {
    if (!handle || handle->magic != QAR_HANDLE_MAGIC || handle->kind != QAR_KIND_ENCODER || !handle->state) return 1;
    static_cast<EncoderState *>(handle->state)->exhaustiveSearch = on ? 1 : 0;
    return 0;
}
