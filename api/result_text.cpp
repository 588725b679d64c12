// Texts for the result codes, so a host can report a failure without its own table.
#include "qar/qar.h"

// Turns a result code into a fixed English text through one switch. The texts are string literals,
// so the pointer stays valid and must not be freed.
extern "C" QAR_API const char *QAR_CALL CodecResultText(ResultCode code) {
    switch (code) {
        case QAR_OK: return "success";
        case QAR_ERROR_OPEN_FAILED: return "the instance could not be opened (format index beyond the catalogue, no memory, or set-up failure)";
        // Names two causes because the frame calls return this code for a null stream as well.
        case QAR_ERROR_BAD_MAGIC: return "not a live handle, or no stream given";
        case QAR_ERROR_NOT_ENCODER: return "the handle is not an encoder";
        case QAR_ERROR_NOT_DECODER: return "the handle is not a decoder";
        case QAR_ERROR_NULL_HANDLE: return "no handle to close";
        case QAR_EXTENSION_ANSWER: return "no extension: the library has no extension interface";
        case QAR_ERROR_BAD_STREAM: return "the stream's ring is missing or empty, or a cursor lies outside it";
        case QAR_ERROR_BAD_PROFILE: return "unknown encoder profile: use QAR_PROFILE_REFERENCE, QAR_PROFILE_TUNED or QAR_PROFILE_BEST";
        case QAR_ERROR_AREA_TOO_SMALL: return "the area is too small: the library table has 4 entries";
        // Catches any other value, so the result is never null and can be printed directly.
        default: return "unknown result code";
    }
}
