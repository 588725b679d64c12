/*
 * qar — fixed-rate MDCT audio codec library: public C interface.
 *
 * The library turns frames of signed 16-bit PCM into packed frames of a fixed
 * number of bits and back, for the 16 catalogue variants listed by
 * CodecGetFormatInfo (format indices 2n and 2n+1 name catalogue entry n).
 *
 * Typical use (encoder):
 *     CodecHandle *enc = NULL;
 *     if (CodecOpenEncoder(index, &enc) != 0) ...;
 *     StreamBuffer s = {0}; s.packed = ring; s.packedSize = sizeof ring;
 *     for each frame: s.pcm = samples; CodecEncodeFrame(enc, &s);
 *     CodecCloseEncoder(&enc);
 * The decoder is the mirror image: CodecOpenDecoder, CodecDecodeFrame (reads
 * one frame at s.readCursor and writes s.sampleCount samples per channel to
 * s.pcm), CodecCloseDecoder.
 *
 * Frames: every call consumes or produces exactly one frame. A frame holds
 * FormatDescription.samplesPerFrame samples per channel (interleaved left,
 * right for stereo). A packed frame holds exactly bitsPerFrame bits, written
 * least-significant bit first at the write cursor, without alignment; both
 * cursors wrap at packedSize. A lost frame is signalled to the decoder by the
 * 4-bit value 15 at the read cursor (only those 4 bits are consumed).
 *
 * The smallest ring: FormatDescription.hostWord bytes (bitsPerFrame / 8,
 * rounded up). A host that decodes or stores each frame before it encodes the
 * next can use a ring of that size and let both cursors wrap; a frame never
 * needs its own start to be byte-aligned. A host that keeps k > 1 coded
 * frames in the ring before it takes them out needs k * bitsPerFrame / 8
 * bytes, rounded up, plus one: the encoder clears the rest of a frame's last
 * byte. A smaller ring is not an error, but the encoder then overwrites bits
 * of a frame not yet read.
 *
 * Delay: the encoder codes the frame before its newest input, and the
 * decoder's overlap-add completes a frame one call later, so decoded audio
 * lags the input by two frames (2 * samplesPerFrame samples).
 *
 * Threading: the library starts no threads. Instances may be opened, used and
 * closed on any number of threads at once; only calls on one instance must not
 * overlap. What opens and closes share (the transform tables, built at open
 * and freed when the last instance closes, and the processor check) is guarded
 * by one short lock that only opens and closes take: frames take no lock. In
 * shared-scratch mode (EnableSharedScratch) all instances share one scratch
 * buffer, so no two calls of any kind may overlap at all.
 *
 * Hostile input: a null or foreign handle or a null stream gives a result
 * code and touches nothing. A stream whose ring is null, empty, or whose
 * cursor lies outside the ring is not read or written: encode and decode then
 * return QAR_ERROR_BAD_STREAM (decode writes a silent frame if pcm is set).
 */
#ifndef QAR_QAR_H
#define QAR_QAR_H

#include <stdint.h>

#if defined(_WIN32)
#  define QAR_CALL __cdecl
#  if defined(QAR_BUILDING_LIBRARY)
#    define QAR_API __declspec(dllexport)
#  else
#    define QAR_API
#  endif
#else
#  define QAR_CALL
#  if defined(QAR_BUILDING_LIBRARY)
#    define QAR_API __attribute__((visibility("default")))
#  else
#    define QAR_API
#  endif
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Result codes (unsigned 16-bit). */
typedef uint16_t ResultCode;
#define QAR_OK 0u
#define QAR_ERROR_OPEN_FAILED 6000u     /* no memory, unknown variant, set-up failure, index beyond catalogue */
#define QAR_ERROR_BAD_MAGIC 6100u       /* handle null or not a live handle (also: null stream) */
#define QAR_ERROR_NOT_ENCODER 6110u
#define QAR_ERROR_NOT_DECODER 6115u
#define QAR_ERROR_NULL_HANDLE 6170u     /* close given a null handle */
#define QAR_EXTENSION_ANSWER 6175u      /* the fixed answer of CodecQueryExtension */
#define QAR_ERROR_BAD_STREAM 6180u      /* ring null, empty, or cursor outside it */
#define QAR_ERROR_BAD_PROFILE 6190u     /* CodecSetEncoderProfile given an unknown profile */
#define QAR_ERROR_AREA_TOO_SMALL 9628u

#define QAR_HANDLE_MAGIC 64206u         /* 0xFACE */
#define QAR_KIND_ENCODER 10u
#define QAR_KIND_DECODER 11u
#define QAR_LIBRARY_ID 9513u
#define QAR_WAVE_FORMAT_TAG 117u
#define QAR_CATALOGUE_SIZE 16u

/* Encoder profiles (CodecSetEncoderProfile). Every profile writes streams that
 * every qar decoder reads: they differ only in how the encoder chooses the
 * frame's indices, never in what the indices mean.
 *   REFERENCE  the reference encoder, bit for bit the stream the conformance
 *              vectors hold; the default of every encoder at open.
 *   TUNED      the encoder's perceptual choices (noise shaping, block type,
 *              stereo and search refinements) for better sound at the same
 *              bit rate; about as fast as REFERENCE.
 *   BEST       TUNED with an exhaustive residual codebook search: slower,
 *              a little better again. */
#define QAR_PROFILE_REFERENCE 0u
#define QAR_PROFILE_TUNED 1u
#define QAR_PROFILE_BEST 2u

/* A position in the host's ring of packed bytes. */
typedef struct BitCursor {
    uint16_t byteIndex;
    uint8_t bitOffset; /* 0 .. 7 */
} BitCursor;

/* One frame's worth of exchange between host and library. Owned by the host. */
typedef struct StreamBuffer {
    int16_t *pcm;          /* encoder: the frame's input; decoder: where the frame's output goes */
    uint16_t sampleCount;  /* decoder output: samples per channel written */
    uint8_t *packed;       /* ring of packed frames */
    uint16_t packedSize;   /* ring length in bytes */
    BitCursor readCursor;  /* decoder reads the next frame here; advanced past it */
    BitCursor writeCursor; /* encoder writes the next frame here; advanced past it */
} StreamBuffer;

/* An open instance. The host only keeps its address. */
typedef struct CodecHandle {
    uint32_t magic; /* QAR_HANDLE_MAGIC in every live handle */
    uint8_t kind;   /* QAR_KIND_ENCODER or QAR_KIND_DECODER */
    void *state;
} CodecHandle;

/* Description of one catalogue entry: 444 bytes, little-endian, byte offsets in comments.
 * What a host may do with the fields:
 *   sampleRate, channelCount, bitsPerSample, samplesPerFrame: the PCM each
 *       call takes or gives (samplesPerFrame * channelCount samples a frame).
 *   bitsPerFrame[0..2], hostValue2: the packed frame's exact length in bits
 *       (the same number four times); advance a ring or a file by it.
 *   hostWord: the packed frame in whole bytes: the smallest ring, and the
 *       block alignment of a container that stores one frame per block.
 *   hostValue1, bitRate: the average byte rate and bit rate, for container
 *       headers, buffer sizing and for showing the user.
 *   fourCc, formatTag: the four-character code and wave format tag 117 that
 *       label a stream of this entry in a container.
 *   classCode, altClassCode: identifiers of the entry; the top byte names
 *       the family (08 first-generation mono, 02 second-generation mono,
 *       04 stereo), the low byte an ordinal. Use them to recognise an entry,
 *       not to derive parameters.
 *   longName, mediumName, shortName: NUL-terminated texts for a detailed
 *       view, a menu and a narrow column.
 *   recordTag, libraryText, the fields named one, two, zero, unity and
 *       reserved: fixed values; a host may check them to recognise the
 *       record, and nothing else depends on them. */
typedef struct FormatDescription {
    uint16_t recordTag;          /*   0: 4 */
    char libraryText[34];        /*   2: fixed 13-character text, NUL, zeros */
    uint32_t classCode;          /*  36 */
    uint32_t altClassCode;       /*  40 */
    uint16_t sampleRate;         /*  44: Hz */
    uint16_t bitsPerSample;      /*  46: 16 */
    uint16_t samplesPerFrame;    /*  48: per channel */
    uint16_t channelCount;       /*  50 */
    uint16_t one;                /*  52: 1 */
    uint16_t reserved54;         /*  54: 0 */
    uint32_t bitRate;            /*  56: bit/s */
    uint32_t bitsPerFrame[3];    /*  60, 64, 68: bits per packed frame, three times */
    uint16_t two;                /*  72: 2 */
    uint16_t zero74;             /*  74: 0 */
    char longName[256];          /*  76 */
    uint16_t two332;             /* 332: 2 */
    uint16_t reserved334;        /* 334: 0 */
    uint32_t zero336;            /* 336: 0 */
    uint32_t hostValue1;         /* 340: average bytes per second */
    uint32_t hostValue2;         /* 344: bits per packed frame */
    uint32_t fourCc;             /* 348: first character in the low byte */
    uint16_t hostWord;           /* 352: bytes per packed frame, rounded up */
    char mediumName[64];         /* 354 */
    char shortName[10];          /* 418 */
    uint16_t formatTag;          /* 428: 117 */
    uint16_t reserved430;        /* 430: 0 */
    uint16_t zero432;            /* 432: 0 */
    uint16_t reserved434;        /* 434: 0 */
    float unity436;              /* 436: 1.0 */
    float unity440;              /* 440: 1.0 */
} FormatDescription;

/* Open an encoder or decoder for catalogue entry formatIndex / 2. On failure
 * *handleOut is NULL and 6000 is returned. */
QAR_API ResultCode QAR_CALL CodecOpenEncoder(uint16_t formatIndex, CodecHandle **handleOut);
QAR_API ResultCode QAR_CALL CodecOpenDecoder(uint16_t formatIndex, CodecHandle **handleOut);
/* Close and set *handleVariable to NULL. 6170 for a null handle, 6100 for a
 * wrong magic, 6110 / 6115 for the wrong kind. */
QAR_API ResultCode QAR_CALL CodecCloseEncoder(CodecHandle **handleVariable);
QAR_API ResultCode QAR_CALL CodecCloseDecoder(CodecHandle **handleVariable);
/* Code one frame: read samplesPerFrame * channels samples at stream->pcm and
 * write one packed frame at stream->writeCursor. */
QAR_API ResultCode QAR_CALL CodecEncodeFrame(CodecHandle *handle, StreamBuffer *stream);
/* Decode one frame at stream->readCursor (or conceal it when it is the 4-bit
 * value 15) and write stream->sampleCount samples per channel to stream->pcm. */
QAR_API ResultCode QAR_CALL CodecDecodeFrame(CodecHandle *handle, StreamBuffer *stream);
/* Choose how an encoder codes its next frames (QAR_PROFILE_*). May be called
 * between any two frames of one instance. Returns 0; QAR_ERROR_BAD_MAGIC for
 * a null or foreign handle, QAR_ERROR_NOT_ENCODER for a decoder's handle,
 * QAR_ERROR_BAD_PROFILE (nothing changed) for an unknown profile. */
QAR_API ResultCode QAR_CALL CodecSetEncoderProfile(CodecHandle *handle, uint32_t profile);

/* Fill *description for catalogue entry formatIndex / 2. An index beyond the
 * catalogue returns 6000 and leaves the record zeroed. */
QAR_API ResultCode QAR_CALL CodecGetFormatInfo(uint16_t formatIndex, FormatDescription *description);

/* The sixteen four-character-code calls: write the code (first character in
 * the low byte) and the wave format tag 117. Entry n of the catalogue has the
 * n-th code of this list. */
QAR_API ResultCode QAR_CALL CodecFourCcQARz(uint32_t *fourCcOut, uint16_t *formatTagOut);
QAR_API ResultCode QAR_CALL CodecFourCcQARy(uint32_t *fourCcOut, uint16_t *formatTagOut);
QAR_API ResultCode QAR_CALL CodecFourCcQARx(uint32_t *fourCcOut, uint16_t *formatTagOut);
QAR_API ResultCode QAR_CALL CodecFourCcQARw(uint32_t *fourCcOut, uint16_t *formatTagOut);
QAR_API ResultCode QAR_CALL CodecFourCcQARv(uint32_t *fourCcOut, uint16_t *formatTagOut);
QAR_API ResultCode QAR_CALL CodecFourCcQARu(uint32_t *fourCcOut, uint16_t *formatTagOut);
QAR_API ResultCode QAR_CALL CodecFourCcQARt(uint32_t *fourCcOut, uint16_t *formatTagOut);
QAR_API ResultCode QAR_CALL CodecFourCcQARs(uint32_t *fourCcOut, uint16_t *formatTagOut);
QAR_API ResultCode QAR_CALL CodecFourCcQARr(uint32_t *fourCcOut, uint16_t *formatTagOut);
QAR_API ResultCode QAR_CALL CodecFourCcQARq(uint32_t *fourCcOut, uint16_t *formatTagOut);
QAR_API ResultCode QAR_CALL CodecFourCcQARk(uint32_t *fourCcOut, uint16_t *formatTagOut);
QAR_API ResultCode QAR_CALL CodecFourCcQARj(uint32_t *fourCcOut, uint16_t *formatTagOut);
QAR_API ResultCode QAR_CALL CodecFourCcQARi(uint32_t *fourCcOut, uint16_t *formatTagOut);
QAR_API ResultCode QAR_CALL CodecFourCcQARL(uint32_t *fourCcOut, uint16_t *formatTagOut);
QAR_API ResultCode QAR_CALL CodecFourCcJQ03(uint32_t *fourCcOut, uint16_t *formatTagOut);
QAR_API ResultCode QAR_CALL CodecFourCcJQ04(uint32_t *fourCcOut, uint16_t *formatTagOut);

/* Returns 9513. */
QAR_API uint32_t QAR_CALL CodecGetLibraryId(void);
/* The probes below exist for hosts that drive several codec libraries through
 * one set of entry points and ask each what it offers. This library has one
 * answer for each, whatever is asked; a host written only for qar needs none
 * of them. */
/* Capability probe: "can the library do this?". Writes 1 (yes) to *flagOut
 * for any question and returns 0: everything qar offers is in this header. */
QAR_API ResultCode QAR_CALL CodecQueryCapability(uint32_t ignored, uint8_t *flagOut);
/* Extension probe: qar has no extension interface. Writes 0 to *valueOut and
 * always returns 6175, which a host reads as "no extension", not as a failure. */
QAR_API ResultCode QAR_CALL CodecQueryExtension(uint32_t *valueOut);
/* areaSize below 4: 9628, nothing written. Else writes 4 entries of 32 bits:
 * library id, catalogue size, wave format tag, library version (major << 16 | minor). */
QAR_API ResultCode QAR_CALL CodecGetTable(uint32_t areaSize, uint32_t *countOut, uint16_t *widthOut, const void **tableOut);
/* Does nothing. A host calls it to check that the library is loaded and the
 * calling convention matches, or keeps it as the entry a host interface
 * expects; it touches no state and may be called at any time. */
QAR_API void QAR_CALL CodecNoOperation(void);
/* A short English text for a result code, for messages and logs: a static,
 * NUL-terminated string that is never NULL. Codes the library does not return
 * get a generic text. May be called at any time, from any thread. */
QAR_API const char *QAR_CALL CodecResultText(ResultCode code);
/* Switch every instance opened afterwards to one process-wide scratch buffer.
 * Irreversible; call before opening any instance. */
QAR_API ResultCode QAR_CALL EnableSharedScratch(void);
/* 1 while scratch is private per instance, 0 once shared mode is on. */
QAR_API uint8_t QAR_CALL IsScratchPrivate(void);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* QAR_QAR_H */
