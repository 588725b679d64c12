// The library's boundary: handle checks, result codes, and the frame calls.
#include <cstring>

#include "api/heap.h"
#include "api/internal_controls.h"
#include "api/pcm_conversion.h"
#include "api/scratch_arena.h"
#include "api/variant_catalogue.h"
#include "bitstream/frame_layout.h"
#include "decoder/decoder_state.h"
#include "encoder/encoder_state.h"
#include "qar/qar.h"

// Guards the library's exported calls: each handle or stream is checked first, and only then does
// codec work start. Both kinds of open share one template that looks up the catalogue entry,
// allocates a handle and runs a side-specific initialiser, and a failed initialiser is undone by
// the matching close. A frame call rebinds the instance's scratch arena, keeps one frame record on
// it while the frame is coded, and pops it before returning. The bit position lives in the
// caller's stream cursors, so the same stream structure has to be passed from frame to frame.
int EnableSharedScratchMode();

namespace {

bool IsLive(const CodecHandle *handle) { return handle && handle->magic == QAR_HANDLE_MAGIC; }

// A stream the library may touch: a ring that exists and cursors inside it.
bool StreamUsable(const StreamBuffer *stream, const BitCursor &cursor) {
    // The stream itself is dereferenced unchecked, so callers reject null first. With packedSize
    // 1001, byteIndex may be 0 to 1000 and bitOffset 0 to 7.
    return stream->packed && stream->packedSize > 0 && cursor.byteIndex < stream->packedSize &&
           cursor.bitOffset < 8;
}

// Once handleOut is known to be non-null, every failure leaves *handleOut null: it is cleared up
// front, and the close call clears it again after a failed init.
template <typename InitState, typename CloseCall>
ResultCode OpenInstance(uint16_t formatIndex, CodecHandle **handleOut, uint8_t kind, InitState init,
                        CloseCall close) {
    if (!handleOut) return QAR_ERROR_OPEN_FAILED;
    *handleOut = nullptr;
    // Two neighbouring format indices share an entry: 6 and 7 both open entry 3.
    const VariantDescriptor *entry = CatalogueEntry(formatIndex / 2u);
    if (!entry) return QAR_ERROR_OPEN_FAILED;
    CodecHandle *handle = static_cast<CodecHandle *>(AllocateZeroed(sizeof(CodecHandle)));
    *handleOut = handle;
    if (!handle) return QAR_ERROR_OPEN_FAILED;
    // Kind and magic must be set before init runs, because the close on the failure path refuses a
    // handle without them and the memory would leak.
    handle->kind = kind;
    handle->magic = QAR_HANDLE_MAGIC;
    if (init(handle, entry->variantCode) != 0) {
        close(handleOut);
        return QAR_ERROR_OPEN_FAILED;
    }
    return QAR_OK;
}

// A null variable and a null handle give the same code, so closing twice through one variable
// returns QAR_ERROR_NULL_HANDLE the second time. Nothing is freed unless this returns QAR_OK.
ResultCode CheckClose(CodecHandle **handleVariable, uint8_t kind) {
    if (!handleVariable || !*handleVariable) return QAR_ERROR_NULL_HANDLE;
    CodecHandle *handle = *handleVariable;
    if (handle->magic != QAR_HANDLE_MAGIC) return QAR_ERROR_BAD_MAGIC;
    if (handle->kind != kind) return kind == QAR_KIND_ENCODER ? QAR_ERROR_NOT_ENCODER : QAR_ERROR_NOT_DECODER;
    return QAR_OK;
}

void FreeHandle(CodecHandle **handleVariable) {
    CodecHandle *handle = *handleVariable;
    handle->magic = 0;  // a stale copy of the pointer is no longer a live handle
    ReleaseMemory(handle);
    *handleVariable = nullptr;
}

// Has static storage, so the pointer that CodecGetTable gives out stays valid and must not be
// freed. The last word works out to 1.
const uint32_t libraryTable[4] = {QAR_LIBRARY_ID, QAR_CATALOGUE_SIZE, QAR_WAVE_FORMAT_TAG, (0u << 16) | 1u};

}  // namespace

extern "C" {

QAR_API ResultCode QAR_CALL CodecCloseEncoder(CodecHandle **handleVariable) {
    ResultCode code = CheckClose(handleVariable, QAR_KIND_ENCODER);
    if (code != QAR_OK) return code;
    EncoderState *state = static_cast<EncoderState *>((*handleVariable)->state);
    // The state is null when init failed before creating one. The release gets the address of a
    // local copy, so the handle's own field is cleared separately.
    if (state) ReleaseEncoderState(&state);
    (*handleVariable)->state = nullptr;
    FreeHandle(handleVariable);
    return QAR_OK;
}

QAR_API ResultCode QAR_CALL CodecCloseDecoder(CodecHandle **handleVariable) {
    ResultCode code = CheckClose(handleVariable, QAR_KIND_DECODER);
    if (code != QAR_OK) return code;
    DecoderState *state = static_cast<DecoderState *>((*handleVariable)->state);
    if (state) ReleaseDecoderState(&state);
    (*handleVariable)->state = nullptr;
    FreeHandle(handleVariable);
    return QAR_OK;
}

QAR_API ResultCode QAR_CALL CodecOpenEncoder(uint16_t formatIndex, CodecHandle **handleOut) {
    return OpenInstance(
        formatIndex, handleOut, QAR_KIND_ENCODER,
        [](CodecHandle *handle, uint32_t code) {
            EncoderState *state = nullptr;
            int failed = InitEncoderState(&state, code);
            // Stored even when init failed, so that the close in OpenInstance can release a partly
            // built state.
            handle->state = state;
            return failed;
        },
        CodecCloseEncoder);
}

QAR_API ResultCode QAR_CALL CodecOpenDecoder(uint16_t formatIndex, CodecHandle **handleOut) {
    return OpenInstance(
        formatIndex, handleOut, QAR_KIND_DECODER,
        [](CodecHandle *handle, uint32_t code) {
            DecoderState *state = nullptr;
            int failed = InitDecoderState(&state, code);
            handle->state = state;
            return failed;
        },
        CodecCloseDecoder);
}

QAR_API ResultCode QAR_CALL CodecEncodeFrame(CodecHandle *handle, StreamBuffer *stream) {
    // Liveness comes before kind, since the kind field means something only in a live handle. A
    // null handle also ends here, with QAR_ERROR_BAD_MAGIC.
    if (!IsLive(handle)) return QAR_ERROR_BAD_MAGIC;
    if (handle->kind != QAR_KIND_ENCODER) return QAR_ERROR_NOT_ENCODER;
    if (!stream) return QAR_ERROR_BAD_MAGIC;
    // Encoding needs input samples, so null pcm is an error here, while CodecDecodeFrame accepts
    // it.
    if (!stream->pcm || !StreamUsable(stream, stream->writeCursor)) return QAR_ERROR_BAD_STREAM;
    EncoderState *state = static_cast<EncoderState *>(handle->state);
    const VariantConfig &c = state->config;
    // The rebind takes the address of the arena pointer, so the local copy is read only
    // afterwards.
    RebindScratchArena(&state->arena);
    ScratchArena *arena = state->arena;
    const int32_t blockFloats = c.channelCount * c.longBlockLength;

    ConvertPcmToFloat(stream->pcm, state->inputBuffer, c.channelCount, c.longBlockLength);
    FrameRecord *record = PushScratchArray<FrameRecord>(arena, 1);
    // A push only moves the arena's top, so the record still holds bytes of earlier temporaries
    // until it is cleared.
    std::memset(record, 0, sizeof *record);
    // The pipeline starts at the middle of three blocks, with the newest one after it as
    // look-ahead. For two channels of 512 samples blockFloats is 1024: new PCM lands at float 2048
    // and the pipeline is given float 1024.
    EncodeFramePipeline(arena, state->inputBuffer + blockFloats, record, state);
    // Drops the oldest block and frees the last for the next frame. It must follow the pipeline,
    // which reads the unshifted buffer, and needs memmove because source and destination overlap.
    std::memmove(state->inputBuffer, state->inputBuffer + blockFloats, sizeof(float) * 2 * blockFloats);
    PackFrame(arena, record, stream->packed, &stream->writeCursor.byteIndex, &stream->writeCursor.bitOffset,
              stream->packedSize, state->frameLayout, &c);
    // Type and count must match the push, since a pop just subtracts the rounded size: a 100-byte
    // record moves top by 104 both ways.
    PopScratchArray<FrameRecord>(arena, 1);
    return QAR_OK;
}

QAR_API ResultCode QAR_CALL CodecSetEncoderProfile(CodecHandle *handle, uint32_t profile) {
    if (!IsLive(handle)) return QAR_ERROR_BAD_MAGIC;
    if (handle->kind != QAR_KIND_ENCODER) return QAR_ERROR_NOT_ENCODER;
    if (profile > QAR_PROFILE_BEST) return QAR_ERROR_BAD_PROFILE;
    EncoderState *state = static_cast<EncoderState *>(handle->state);
    state->profile = static_cast<int32_t>(profile);
    // Every profile change rewrites this flag, so an exhaustive search switched on separately is
    // lost when a lower profile is set afterwards.
    state->exhaustiveSearch = profile == QAR_PROFILE_BEST ? 1 : 0;
    return QAR_OK;
}

QAR_API ResultCode QAR_CALL CodecDecodeFrame(CodecHandle *handle, StreamBuffer *stream) {
    if (!IsLive(handle)) return QAR_ERROR_BAD_MAGIC;
    if (handle->kind != QAR_KIND_DECODER) return QAR_ERROR_NOT_DECODER;
    if (!stream) return QAR_ERROR_BAD_MAGIC;
    DecoderState *state = static_cast<DecoderState *>(handle->state);
    const VariantConfig &c = state->config;
    // This path returns before the arena, missingFrames and the output buffer are touched, so the
    // decoder's history does not advance.
    if (!StreamUsable(stream, stream->readCursor)) {
        // Nothing can be read: hand back a silent frame rather than stale samples,
        // and report the samples written, as a decoded frame does.
        stream->sampleCount = 0;
        if (stream->pcm) {
            std::memset(stream->pcm, 0, sizeof(int16_t) * c.frameSampleCount);
            stream->sampleCount = static_cast<uint16_t>(c.longBlockLength);
        }
        return QAR_ERROR_BAD_STREAM;
    }
    RebindScratchArena(&state->arena);
    ScratchArena *arena = state->arena;
    FrameRecord *record = PushScratchArray<FrameRecord>(arena, 1);
    std::memset(record, 0, sizeof *record);
    const int32_t frameType = UnpackFrame(arena, record, stream->packed, &stream->readCursor.byteIndex,
                                          &stream->readCursor.bitOffset, stream->packedSize,
                                          state->frameLayout, &c);
    // Counts the current run of type 15 frames: types 15, 15, 2 leave 1, 2, 0. It is updated
    // before synthesis, which receives the same state.
    if (frameType == 15) {
        ++state->missingFrames;
    } else {
        state->missingFrames = 0;
    }
    SynthesiseFrame(arena, record, state->outputBuffer, state);
    PopScratchArray<FrameRecord>(arena, 1);
    // Without a pcm buffer the frame is still unpacked and synthesised, so the decoder keeps its
    // continuity, and sampleCount still reports a full block per channel.
    if (stream->pcm) ConvertFloatToPcm(state->outputBuffer, stream->pcm, c.longBlockLength, c.channelCount);
    stream->sampleCount = static_cast<uint16_t>(c.longBlockLength);
    return QAR_OK;
}

QAR_API uint32_t QAR_CALL CodecGetLibraryId(void) { return QAR_LIBRARY_ID; }

}  // extern "C"

// The trainer's opens (api/internal_controls.h): the same steps as the
// exported opens, with its tables for this one instance. Not exported.
ResultCode OpenEncoderForTraining(uint16_t formatIndex, const EncoderTrainingSetup *training,
                                  CodecHandle **handleOut) {
    return OpenInstance(
        formatIndex, handleOut, QAR_KIND_ENCODER,
        [training](CodecHandle *handle, uint32_t code) {
            EncoderState *state = nullptr;
            int failed = InitEncoderStateForTraining(&state, code, training);
            handle->state = state;
            return failed;
        },
        CodecCloseEncoder);
}

ResultCode OpenDecoderForTraining(uint16_t formatIndex, const CodebookSet *set, CodecHandle **handleOut) {
    return OpenInstance(
        formatIndex, handleOut, QAR_KIND_DECODER,
        [set](CodecHandle *handle, uint32_t code) {
            DecoderState *state = nullptr;
            int failed = InitDecoderStateWithSet(&state, code, set);
            handle->state = state;
            return failed;
        },
        CodecCloseDecoder);
}

extern "C" {

// The capability number is ignored: every query is answered with 1.
QAR_API ResultCode QAR_CALL CodecQueryCapability(uint32_t, uint8_t *flagOut) {
    if (flagOut) *flagOut = 1;
    return QAR_OK;
}

// Returns QAR_EXTENSION_ANSWER on every call, so a caller must not wait for QAR_OK.
QAR_API ResultCode QAR_CALL CodecQueryExtension(uint32_t *valueOut) {
    if (valueOut) *valueOut = 0;
    return QAR_EXTENSION_ANSWER;
}

QAR_API ResultCode QAR_CALL CodecGetTable(uint32_t areaSize, uint32_t *countOut, uint16_t *widthOut,
                                          const void **tableOut) {
    // An area of 3 is refused with no output written; 4 or more passes. Nothing is copied into the
    // area, as the caller gets a pointer to the table, and each output may be null.
    if (areaSize < 4) return QAR_ERROR_AREA_TOO_SMALL;
    if (countOut) *countOut = 4;
    if (widthOut) *widthOut = 32;
    if (tableOut) *tableOut = libraryTable;
    return QAR_OK;
}

QAR_API void QAR_CALL CodecNoOperation(void) {}

QAR_API ResultCode QAR_CALL EnableSharedScratch(void) { return static_cast<ResultCode>(EnableSharedScratchMode()); }

// Reports the process-wide switch, not the binding of one instance: an arena made before the
// switch keeps its own block.
QAR_API uint8_t QAR_CALL IsScratchPrivate(void) { return ReadSharedScratchState().sharedScratch ? 0 : 1; }

}  // extern "C"
