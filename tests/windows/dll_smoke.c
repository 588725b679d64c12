/*
 * Loads qar.dll the way a Windows host does (LoadLibrary / GetProcAddress, no
 * import library) and checks the binary interface:
 *   - the export table holds exactly the names of api/qar.def, undecorated, and
 *     every one resolves through GetProcAddress;
 *   - the entry points are cdecl (the caller removes the arguments);
 *   - the query entry points answer as documented in qar.h;
 *   - every catalogue entry opens an encoder and a decoder, codes and decodes a
 *     few frames of a test tone (each packed frame exactly bitsPerFrame bits),
 *     conceals a lost frame and closes again; the same once more in
 *     shared-scratch mode.
 * Usage: dll_smoke [path-to-qar.dll]     (default: qar.dll beside the program)
 * Prints one line per failed check and ends with "N passed, N failed".
 */
#include <windows.h>

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#if defined(__GNUC__) && (defined(__i386__) || defined(__x86_64__))
#include <cpuid.h>
#endif

#include "qar/qar.h"

/* The C layout of the records must match the library's. */
typedef char FormatDescriptionIs444Bytes[sizeof(FormatDescription) == 444 ? 1 : -1];

/* Runs in stages that each rest on the one before: the export directory is read from the loaded
   image, the entry points are looked up into the qar table, and only when none of them is null are
   they called. The calls go from calling convention through queries and bad arguments to full
   encode and decode runs for each catalogue entry. All stages report through two counters, which
   decide the exit status. The runs are done first with private scratch and then with shared
   scratch, because that switch cannot be undone. The macro turns each line of the included list
   into a string, so the expected names and their count follow that list. */
static const char *const kExportNames[] = {
#define QAR_EXPORT_NAME(name) #name,
#include "qar_export_names.h"
#undef QAR_EXPORT_NAME
};
/* An enum constant has type int, so it compares with the signed loop counters without a cast. */
enum { kExportCount = sizeof kExportNames / sizeof kExportNames[0] };

/* The entry points, called through pointers of the documented convention. */
typedef ResultCode(QAR_CALL *OpenFn)(uint16_t, CodecHandle **);
typedef ResultCode(QAR_CALL *CloseFn)(CodecHandle **);
typedef ResultCode(QAR_CALL *FrameFn)(CodecHandle *, StreamBuffer *);
typedef ResultCode(QAR_CALL *FormatInfoFn)(uint16_t, FormatDescription *);
typedef ResultCode(QAR_CALL *FourCcFn)(uint32_t *, uint16_t *);
typedef uint32_t(QAR_CALL *LibraryIdFn)(void);
typedef ResultCode(QAR_CALL *CapabilityFn)(uint32_t, uint8_t *);
typedef ResultCode(QAR_CALL *ExtensionFn)(uint32_t *);
typedef ResultCode(QAR_CALL *TableFn)(uint32_t, uint32_t *, uint16_t *, const void **);
typedef void(QAR_CALL *VoidFn)(void);
typedef ResultCode(QAR_CALL *SharedScratchFn)(void);
typedef uint8_t(QAR_CALL *ScratchPrivateFn)(void);
typedef const char *(QAR_CALL *ResultTextFn)(ResultCode);
typedef ResultCode(QAR_CALL *SetProfileFn)(CodecHandle *, uint32_t);

static struct {
    OpenFn openEncoder, openDecoder;
    CloseFn closeEncoder, closeDecoder;
    FrameFn encodeFrame, decodeFrame;
    FormatInfoFn formatInfo;
    FourCcFn fourCc[QAR_CATALOGUE_SIZE];
    LibraryIdFn libraryId;
    CapabilityFn capability;
    ExtensionFn extension;
    TableFn table;
    VoidFn noOperation;
    SharedScratchFn enableSharedScratch;
    ScratchPrivateFn isScratchPrivate;
    ResultTextFn resultText;
    SetProfileFn setProfile;
} qar;

/* Catalogue order of the four-character-code calls (entry n has the n-th). */
static const char *const kFourCcNames[QAR_CATALOGUE_SIZE] = {
    "CodecFourCcQARz", "CodecFourCcQARy", "CodecFourCcQARx", "CodecFourCcQARw",
    "CodecFourCcQARv", "CodecFourCcQARu", "CodecFourCcQARt", "CodecFourCcQARs",
    "CodecFourCcQARr", "CodecFourCcQARq", "CodecFourCcQARk", "CodecFourCcQARj",
    "CodecFourCcQARi", "CodecFourCcQARL", "CodecFourCcJQ03", "CodecFourCcJQ04"};

static int passed = 0;
static int failed = 0;

/* Counts one result and prints only failures. The detail is a free number for the message, such as
   a result code, a count or the entry index. */
static void Check(int ok, const char *what, long detail) {
    if (ok) {
        ++passed;
    } else {
        ++failed;
        printf("FAILED: %s (%ld)\n", what, detail);
    }
}

/* Counts the lookup as a check of its own. ResolveAll uses it for the counting only and ignores
   the pointer it returns. */
static FARPROC Resolve(HMODULE module, const char *name) {
    FARPROC p = GetProcAddress(module, name);
    if (!p) {
        ++failed;
        printf("FAILED: GetProcAddress(%s)\n", name);
    } else {
        ++passed;
    }
    return p;
}

static int IsExpected(const char *name) {
    int i;
    for (i = 0; i < kExportCount; ++i)
        if (strcmp(kExportNames[i], name) == 0) return 1;
    return 0;
}

/* Walks the export directory of the loaded image: exactly the expected names,
 * no ordinal-only entries, and the image calls itself qar.dll. */
static void CheckExportTable(HMODULE module) {
    /* A module handle is the address at which the image is mapped, and the offsets in its headers
       are relative to that address, so each one is added to base. */
    const BYTE *base = (const BYTE *)module;
    const IMAGE_DOS_HEADER *dos = (const IMAGE_DOS_HEADER *)base;
    /* A process can load only images of its own bitness, so the header type this program is built
       with fits the loaded image. */
    const IMAGE_NT_HEADERS *nt = (const IMAGE_NT_HEADERS *)(base + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY *dir = &nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
    const IMAGE_EXPORT_DIRECTORY *exports;
    const DWORD *names;
    DWORD i;
    int j;

    Check(nt->Signature == IMAGE_NT_SIGNATURE, "PE signature", (long)nt->Signature);
    Check(nt->FileHeader.Machine == IMAGE_FILE_MACHINE_I386, "image is 32-bit x86", (long)nt->FileHeader.Machine);
    Check((nt->FileHeader.Characteristics & IMAGE_FILE_DLL) != 0, "image is a DLL", 0);
    /* An image without exports has an empty directory entry. Stop here, since the address computed
       from it would point at the image's own header. */
    if (dir->VirtualAddress == 0 || dir->Size == 0) {
        Check(0, "export directory present", 0);
        return;
    }
    exports = (const IMAGE_EXPORT_DIRECTORY *)(base + dir->VirtualAddress);
    /* An array of offsets, one for each name, and not an array of strings; each element needs base
       added as well. */
    names = (const DWORD *)(base + exports->AddressOfNames);
    Check(_stricmp((const char *)(base + exports->Name), "qar.dll") == 0, "export directory names qar.dll", 0);
    Check(exports->NumberOfNames == (DWORD)kExportCount, "number of exported names", (long)exports->NumberOfNames);
    /* A function exported by ordinal alone would raise this count but not the number of names, so
       both are compared with the list. */
    Check(exports->NumberOfFunctions == (DWORD)kExportCount, "number of exported functions",
          (long)exports->NumberOfFunctions);
    /* Checks the two sets in both directions: this loop finds names that are exported but not
       listed, the next one names that are listed but not exported. Only the second adds to the
       passed count, once for each name found. */
    for (i = 0; i < exports->NumberOfNames; ++i) {
        const char *name = (const char *)(base + names[i]);
        if (!IsExpected(name)) {
            ++failed;
            printf("FAILED: unexpected export %s\n", name);
        }
    }
    for (j = 0; j < kExportCount; ++j) {
        int found = 0;
        for (i = 0; i < exports->NumberOfNames; ++i)
            if (strcmp((const char *)(base + names[i]), kExportNames[j]) == 0) found = 1;
        if (!found) {
            ++failed;
            printf("FAILED: missing export %s\n", kExportNames[j]);
        } else {
            ++passed;
        }
    }
}

static void ResolveAll(HMODULE module) {
    int i;
    for (i = 0; i < kExportCount; ++i) Resolve(module, kExportNames[i]);
    qar.openEncoder = (OpenFn)(void (*)(void))GetProcAddress(module, "CodecOpenEncoder");
    qar.openDecoder = (OpenFn)(void (*)(void))GetProcAddress(module, "CodecOpenDecoder");
    qar.closeEncoder = (CloseFn)(void (*)(void))GetProcAddress(module, "CodecCloseEncoder");
    qar.closeDecoder = (CloseFn)(void (*)(void))GetProcAddress(module, "CodecCloseDecoder");
    qar.encodeFrame = (FrameFn)(void (*)(void))GetProcAddress(module, "CodecEncodeFrame");
    qar.decodeFrame = (FrameFn)(void (*)(void))GetProcAddress(module, "CodecDecodeFrame");
    qar.formatInfo = (FormatInfoFn)(void (*)(void))GetProcAddress(module, "CodecGetFormatInfo");
    for (i = 0; i < (int)QAR_CATALOGUE_SIZE; ++i)
        qar.fourCc[i] = (FourCcFn)(void (*)(void))GetProcAddress(module, kFourCcNames[i]);
    qar.libraryId = (LibraryIdFn)(void (*)(void))GetProcAddress(module, "CodecGetLibraryId");
    qar.capability = (CapabilityFn)(void (*)(void))GetProcAddress(module, "CodecQueryCapability");
    qar.extension = (ExtensionFn)(void (*)(void))GetProcAddress(module, "CodecQueryExtension");
    qar.table = (TableFn)(void (*)(void))GetProcAddress(module, "CodecGetTable");
    qar.noOperation = (VoidFn)(void (*)(void))GetProcAddress(module, "CodecNoOperation");
    qar.enableSharedScratch = (SharedScratchFn)(void (*)(void))GetProcAddress(module, "EnableSharedScratch");
    qar.isScratchPrivate = (ScratchPrivateFn)(void (*)(void))GetProcAddress(module, "IsScratchPrivate");
    qar.resultText = (ResultTextFn)(void (*)(void))GetProcAddress(module, "CodecResultText");
    qar.setProfile = (SetProfileFn)(void (*)(void))GetProcAddress(module, "CodecSetEncoderProfile");
}

static int AllResolved(void) {
    int i;
    if (!qar.openEncoder || !qar.openDecoder || !qar.closeEncoder || !qar.closeDecoder || !qar.encodeFrame ||
        !qar.decodeFrame || !qar.formatInfo || !qar.libraryId || !qar.capability || !qar.extension || !qar.table ||
        !qar.noOperation || !qar.enableSharedScratch || !qar.isScratchPrivate || !qar.resultText || !qar.setProfile)
        return 0;
    for (i = 0; i < (int)QAR_CATALOGUE_SIZE; ++i)
        if (!qar.fourCc[i]) return 0;
    return 1;
}

static void CheckQueries(void) {
    uint8_t flag = 0;
    uint32_t value = 77, count = 0;
    uint16_t width = 0;
    const void *table = NULL;
    FormatDescription description;
    int i;

    Check(qar.libraryId() == QAR_LIBRARY_ID, "CodecGetLibraryId returns 9513", (long)qar.libraryId());
    Check(qar.capability(12345u, &flag) == QAR_OK && flag == 1, "CodecQueryCapability", flag);
    Check(qar.extension(&value) == QAR_EXTENSION_ANSWER && value == 0, "CodecQueryExtension", (long)value);
    Check(qar.table(3, &count, &width, &table) == QAR_ERROR_AREA_TOO_SMALL, "CodecGetTable with a small area", 0);
    Check(qar.table(4, &count, &width, &table) == QAR_OK && count == 4 && width == 32 && table != NULL,
          "CodecGetTable", (long)count);
    if (table) {
        const uint32_t *entries = (const uint32_t *)table;
        Check(entries[0] == QAR_LIBRARY_ID && entries[1] == QAR_CATALOGUE_SIZE && entries[2] == QAR_WAVE_FORMAT_TAG,
              "CodecGetTable entries", (long)entries[0]);
    }
    for (i = 0; i < 1000; ++i) qar.noOperation();
    ++passed;
    {
        const char *ok = qar.resultText(QAR_OK), *stream = qar.resultText(QAR_ERROR_BAD_STREAM);
        const char *unknown = qar.resultText(1), *unknownToo = qar.resultText(65535u);
        Check(ok && stream && unknown && unknownToo && ok[0] && strcmp(ok, stream) != 0 && strcmp(stream, unknown) != 0,
              "CodecResultText: a text of its own per code", 0);
        Check(unknown && unknownToo && strcmp(unknown, unknownToo) == 0, "CodecResultText: one text for unknown codes", 0);
    }
    {
        CodecHandle *encoder = NULL;
        Check(qar.openEncoder(0, &encoder) == QAR_OK, "CodecOpenEncoder for the profile check", 0);
        Check(qar.setProfile(encoder, QAR_PROFILE_TUNED) == QAR_OK, "CodecSetEncoderProfile tuned", 0);
        Check(qar.setProfile(encoder, 7u) == QAR_ERROR_BAD_PROFILE, "CodecSetEncoderProfile refuses an unknown profile", 0);
        Check(qar.setProfile(NULL, QAR_PROFILE_TUNED) == QAR_ERROR_BAD_MAGIC, "CodecSetEncoderProfile on no handle", 0);
        if (encoder) qar.closeEncoder(&encoder);
    }

    for (i = 0; i < (int)QAR_CATALOGUE_SIZE; ++i) {
        uint32_t code = 0;
        uint16_t tag = 0;
        memset(&description, 0xA5, sizeof description);
        Check(qar.formatInfo((uint16_t)(2 * i), &description) == QAR_OK, "CodecGetFormatInfo", i);
        Check(qar.fourCc[i](&code, &tag) == QAR_OK && tag == QAR_WAVE_FORMAT_TAG, kFourCcNames[i], tag);
        Check(code == description.fourCc, "four-character code matches the catalogue entry", i);
        Check(description.formatTag == QAR_WAVE_FORMAT_TAG && description.bitsPerSample == 16 &&
                  description.unity436 == 1.0f && description.unity440 == 1.0f,
              "format description fields", i);
        Check(qar.formatInfo((uint16_t)(2 * i + 1), &description) == QAR_OK && description.fourCc == code,
              "odd format index names the same entry", i);
    }
    Check(qar.formatInfo((uint16_t)(2 * QAR_CATALOGUE_SIZE), &description) == QAR_ERROR_OPEN_FAILED,
          "CodecGetFormatInfo beyond the catalogue", 0);
}

#if defined(__GNUC__) && defined(__i386__)
/* Calls fn with two 32-bit arguments pushed by hand and returns how far the
 * stack pointer moved across the call: -8 when the caller removes them (cdecl),
 * 0 when the callee does (stdcall). */
static long StackMoveAcrossCall(FARPROC fn, const uint32_t args[2]) {
    long moved;
    __asm__ volatile(
        "movl %%esp, %%esi\n\t"
        "pushl 4(%%edi)\n\t"
        "pushl (%%edi)\n\t"
        "call *%%ebx\n\t"
        "movl %%esp, %%eax\n\t"
        "subl %%esi, %%eax\n\t"
        "movl %%esi, %%esp\n\t"
        : "=a"(moved)
        : "b"(fn), "D"(args)
        : "ecx", "edx", "esi", "memory", "cc");
    return moved;
}

/* The entry points are cdecl: the caller removes the arguments. */
static void CheckCallingConvention(HMODULE module) {
    uint8_t flag = 0;
    uint32_t code = 0;
    uint16_t tag = 0;
    FormatDescription description;
    uint32_t args[2];

    args[0] = 7;
    /* Pointers fit in 32-bit arguments because this branch is compiled for i386 only. */
    args[1] = (uint32_t)(uintptr_t)&flag;
    /* The flag starts at 0, so finding 1 shows that the arguments also arrived in the right order,
       not just that the stack moved as expected. */
    Check(StackMoveAcrossCall(GetProcAddress(module, "CodecQueryCapability"), args) == -8 && flag == 1,
          "CodecQueryCapability is cdecl", 0);
    args[0] = (uint32_t)(uintptr_t)&code;
    args[1] = (uint32_t)(uintptr_t)&tag;
    Check(StackMoveAcrossCall(GetProcAddress(module, "CodecFourCcQARz"), args) == -8 && tag == QAR_WAVE_FORMAT_TAG,
          "CodecFourCcQARz is cdecl", 0);
    args[0] = 0;
    args[1] = (uint32_t)(uintptr_t)&description;
    Check(StackMoveAcrossCall(GetProcAddress(module, "CodecGetFormatInfo"), args) == -8 &&
              description.formatTag == QAR_WAVE_FORMAT_TAG,
          "CodecGetFormatInfo is cdecl", 0);
}
#else
/* The stack measurement needs GCC-style i386 assembly, so other builds skip it and count nothing
   for it. */
static void CheckCallingConvention(HMODULE module) { (void)module; }
#endif

/* Bad arguments must come back as result codes. The close calls report a null handle as such,
   while the frame calls report it as a bad magic number. A failed open must leave the caller's
   handle null. */
static void CheckHostileCalls(void) {
    CodecHandle *none = NULL;
    StreamBuffer stream;
    memset(&stream, 0, sizeof stream);
    Check(qar.closeEncoder(&none) == QAR_ERROR_NULL_HANDLE, "close encoder of a null handle", 0);
    Check(qar.closeDecoder(&none) == QAR_ERROR_NULL_HANDLE, "close decoder of a null handle", 0);
    Check(qar.encodeFrame(NULL, &stream) == QAR_ERROR_BAD_MAGIC, "encode with a null handle", 0);
    Check(qar.decodeFrame(NULL, &stream) == QAR_ERROR_BAD_MAGIC, "decode with a null handle", 0);
    Check(qar.openEncoder((uint16_t)(2 * QAR_CATALOGUE_SIZE), &none) == QAR_ERROR_OPEN_FAILED && none == NULL,
          "open beyond the catalogue", 0);
}

/* The bit position of a cursor. */
static long BitPosition(BitCursor c) { return (long)c.byteIndex * 8 + c.bitOffset; }

/* More frames than the ring of CheckEntry can hold, so that both cursors pass its end. */
enum { kFrames = 8 };

/* One catalogue entry: encode kFrames frames of a two-tone signal, decode each
 * frame right after it was written, then conceal one lost frame. */
static void CheckEntry(int entry) {
    FormatDescription d;
    CodecHandle *encoder = NULL, *decoder = NULL;
    StreamBuffer enc, dec;
    int16_t *input, *output;
    uint8_t *ring;
    long frameSamples, ringBits, bits, k, t;
    double energyIn = 0.0, energyOut = 0.0;
    int frame, rc, allOk = 1, cursorsOk = 1, countsOk = 1;
    char what[96];

    /* Leaves without counting a failure; CheckQueries has already checked the same call for each
       entry. */
    if (qar.formatInfo((uint16_t)(2 * entry), &d) != QAR_OK) return;
    /* Counts the samples of all channels together, while samplesPerFrame counts those of one
       channel. */
    frameSamples = (long)d.samplesPerFrame * d.channelCount;
    bits = (long)d.bitsPerFrame[0];
    ringBits = 0;

    rc = qar.openEncoder((uint16_t)(2 * entry), &encoder);
    snprintf(what, sizeof what, "entry %d: open encoder", entry);
    Check(rc == QAR_OK && encoder != NULL, what, rc);
    /* Opens the decoder by the odd index of the entry, so both indices are exercised and must lead
       to matching streams. */
    rc = qar.openDecoder((uint16_t)(2 * entry + 1), &decoder);
    snprintf(what, sizeof what, "entry %d: open decoder", entry);
    Check(rc == QAR_OK && decoder != NULL, what, rc);
    /* When only one side opened, close that one so that no handle is left behind. */
    if (!encoder || !decoder) {
        if (encoder) qar.closeEncoder(&encoder);
        if (decoder) qar.closeDecoder(&decoder);
        return;
    }
    Check(encoder->magic == QAR_HANDLE_MAGIC && encoder->kind == QAR_KIND_ENCODER, "encoder handle", entry);
    Check(decoder->magic == QAR_HANDLE_MAGIC && decoder->kind == QAR_KIND_DECODER, "decoder handle", entry);

    input = (int16_t *)calloc((size_t)frameSamples, sizeof(int16_t));
    output = (int16_t *)calloc((size_t)frameSamples, sizeof(int16_t));
    /* Room for three frames, so that cursors wrap during the run. */
    memset(&enc, 0, sizeof enc);
    /* Whole bytes for three frames and one byte more. For 100 bits a frame that is 3 * 13 + 1 = 40
       bytes, or 320 bits, and eight frames of 800 bits in all go round it twice. */
    enc.packedSize = (uint16_t)(3 * ((bits + 7) / 8) + 1);
    ring = (uint8_t *)calloc(enc.packedSize, 1);
    ringBits = (long)enc.packedSize * 8;
    enc.packed = ring;
    enc.pcm = input;
    /* The copy shares the ring but has cursors of its own, both still zero. The encoder advances
       enc.writeCursor and the decoder follows with dec.readCursor. Make the copy only after packed
       and packedSize are set. */
    dec = enc;
    dec.pcm = output;

    for (frame = 0; frame < kFrames; ++frame) {
        long before = BitPosition(enc.writeCursor);
        for (k = 0; k < d.samplesPerFrame; ++k) {
            /* Time runs on across frames, so the tones have no jump at a frame boundary. */
            t = (long)frame * d.samplesPerFrame + k;
            for (int ch = 0; ch < d.channelCount; ++ch) {
                double f1 = 440.0 + 110.0 * ch, f2 = 1250.0;
                /* The peaks add up to at most 8500, well within 16 bits, so the cast below cannot
                   overflow. The second channel gets 550 Hz in place of 440 Hz. */
                double v = 6000.0 * sin(2.0 * 3.14159265358979 * f1 * t / d.sampleRate) +
                           2500.0 * sin(2.0 * 3.14159265358979 * f2 * t / d.sampleRate);
                input[k * d.channelCount + ch] = (int16_t)v;
                /* Sums input frames 0 to 5; the output sum covers frames 2 to 7. With the lag of
                   two frames, both cover the same six frames of signal. */
                if (frame < kFrames - 2) energyIn += v * v;
            }
        }
        rc = qar.encodeFrame(encoder, &enc);
        if (rc != QAR_OK) allOk = 0;
        /* Adding ringBits before the modulo handles a cursor that wrapped. With a ring of 320
           bits, going from 300 to 80 gives 80 - 300 + 320 = 100 bits. */
        if ((BitPosition(enc.writeCursor) - before + ringBits) % ringBits != bits) cursorsOk = 0;

        before = BitPosition(dec.readCursor);
        /* Makes missing output visible. A sample left at 0x5555 is 21845, whose square is over 22
           times the mean square of the tones, far above the limit of 4 tested below. */
        memset(output, 0x55, (size_t)frameSamples * sizeof(int16_t));
        rc = qar.decodeFrame(decoder, &dec);
        if (rc != QAR_OK) allOk = 0;
        if ((BitPosition(dec.readCursor) - before + ringBits) % ringBits != bits) cursorsOk = 0;
        if (dec.sampleCount != d.samplesPerFrame) countsOk = 0;
        /* Decoded audio lags the input by two frames. */
        if (frame >= 2)
            for (k = 0; k < frameSamples; ++k) energyOut += (double)output[k] * output[k];
    }
    snprintf(what, sizeof what, "entry %d (%.4s): encode and decode return 0", entry, (const char *)&d.fourCc);
    Check(allOk, what, 0);
    snprintf(what, sizeof what, "entry %d: each frame is exactly bitsPerFrame bits", entry);
    Check(cursorsOk, what, bits);
    snprintf(what, sizeof what, "entry %d: decoder reports samplesPerFrame", entry);
    Check(countsOk, what, dec.sampleCount);
    /* The tone comes back with roughly its level (not silence, not noise at full scale). */
    snprintf(what, sizeof what, "entry %d: decoded level (percent of input)", entry);
    /* Compares energies, not amplitudes, so the limits of 0.05 and 4 allow an amplitude from about
       0.22 to 2 times the input. */
    Check(energyOut > 0.05 * energyIn && energyOut < 4.0 * energyIn, what,
          energyIn > 0 ? (long)(100.0 * energyOut / energyIn) : -1);

    /* A lost frame: the 4-bit value 15 at the read cursor, only 4 bits consumed. */
    {
        long before = BitPosition(dec.readCursor);
        long at = before;
        int b;
        /* Sets four bits from the lowest bit of a byte upwards and wraps at the end of the ring.
           From position 318 of 320 these are bits 6 and 7 of byte 39, then bits 0 and 1 of byte 0. */
        for (b = 0; b < 4; ++b, at = (at + 1) % ringBits) ring[at / 8] = (uint8_t)(ring[at / 8] | (1u << (at % 8)));
        rc = qar.decodeFrame(decoder, &dec);
        snprintf(what, sizeof what, "entry %d: concealment of a lost frame", entry);
        Check(rc == QAR_OK && dec.sampleCount == d.samplesPerFrame &&
                  (BitPosition(dec.readCursor) - before + ringBits) % ringBits == 4,
              what, rc);
    }

    /* Closing with the wrong function must fail and keep the handle, since the next line still has
       to close the encoder with it. */
    Check(qar.closeDecoder(&encoder) == QAR_ERROR_NOT_DECODER && encoder != NULL, "close decoder of an encoder", entry);
    Check(qar.closeEncoder(&encoder) == QAR_OK && encoder == NULL, "close encoder", entry);
    Check(qar.closeDecoder(&decoder) == QAR_OK && decoder == NULL, "close decoder", entry);
    /* Freed only after both handles are closed. The ring was shared by enc and dec, so it is freed
       once. */
    free(ring);
    free(input);
    free(output);
}

/* What the processor check of the library sees on this system. */
static void ReportProcessor(void) {
    SYSTEM_INFO info;
    /* Stays at -1 where the processor cannot be asked, which prints as -1 and selects the float
       wording. */
    int mmx = -1;
    GetSystemInfo(&info);
#if defined(__GNUC__) && (defined(__i386__) || defined(__x86_64__))
    {
        unsigned int a = 0, b = 0, c = 0, d = 0;
        /* Bit 23 of EDX from CPUID leaf 1 is the MMX flag. */
        if (__get_cpuid(1, &a, &b, &c, &d)) mmx = (int)((d >> 23) & 1u);
    }
#endif
    /* The path named here is worked out from the two values printed with it; the library is not
       asked. */
    printf("system: processor type %lu, MMX %d: the encoder takes the %s path\n", (unsigned long)info.dwProcessorType,
           mmx, (info.dwProcessorType == 586 && mmx == 1) ? "16-bit" : "float");
}

int main(int argc, char **argv) {
    const char *path = argc > 1 ? argv[1] : "qar.dll";
    HMODULE module = LoadLibraryA(path);
    int entry;

    if (!module) {
        printf("FAILED: LoadLibrary(%s), error %lu\n", path, (unsigned long)GetLastError());
        /* Prints the totals here as well, so that the output ends with a summary even when nothing
           could be run. */
        printf("0 passed, 1 failed\n");
        return 1;
    }
    ReportProcessor();
    CheckExportTable(module);
    ResolveAll(module);
    if (AllResolved()) {
        CheckCallingConvention(module);
        CheckQueries();
        CheckHostileCalls();
        /* Must run before the switch to shared scratch further down, after which the answer is 0. */
        Check(qar.isScratchPrivate() == 1, "scratch private at start", 0);
        for (entry = 0; entry < (int)QAR_CATALOGUE_SIZE; ++entry) CheckEntry(entry);
        /* Shared-scratch mode (irreversible for the process): the same again. */
        Check(qar.enableSharedScratch() == QAR_OK, "EnableSharedScratch", 0);
        Check(qar.isScratchPrivate() == 0, "scratch shared after the switch", 0);
        /* CheckEntry closes the handles it opens, so this round opens new ones under the shared
           mode. */
        for (entry = 0; entry < (int)QAR_CATALOGUE_SIZE; ++entry) CheckEntry(entry);
    }
    /* From here on the pointers in the qar table must not be called. */
    Check(FreeLibrary(module) != 0, "FreeLibrary", (long)GetLastError());
    printf("dll_smoke: %d passed, %d failed\n", passed, failed);
    return failed == 0 ? 0 : 1;
}
