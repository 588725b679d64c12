/*
 * A host built against the installed library only: the header and the library
 * found through pkg-config or find_package(qar), nothing from the source tree.
 * Codes and decodes a few frames of a tone with catalogue entry 14 and prints
 * "ok" when every call answers as documented.
 */
#include <math.h>
#include <stdio.h>
#include <string.h>

#include <qar/qar.h>

static int failures = 0;

static void Expect(int ok, const char *what) {
    if (!ok) {
        printf("FAILED: %s\n", what);
        ++failures;
    }
}

int main(void) {
    FormatDescription d;
    Expect(CodecGetFormatInfo(28, &d) == QAR_OK, "format info of index 28");
    Expect(d.channelCount == 2 && d.samplesPerFrame > 0 && d.samplesPerFrame <= 4096, "entry 14 is stereo");
    Expect(strcmp(CodecResultText(QAR_ERROR_BAD_STREAM), CodecResultText(QAR_OK)) != 0, "result texts differ");

    CodecHandle *enc = NULL, *dec = NULL;
    ResultCode opened = CodecOpenEncoder(28, &enc);
    Expect(opened == QAR_OK, CodecResultText(opened));
    Expect(CodecOpenDecoder(28, &dec) == QAR_OK, "open decoder");
    static int16_t pcm[2 * 4096];
    static uint8_t ring[4096];
    StreamBuffer s;
    memset(&s, 0, sizeof s);
    s.pcm = pcm;
    s.packed = ring;
    s.packedSize = sizeof ring;
    for (int frame = 0; frame < 8 && enc && dec; ++frame) {
        for (int i = 0; i < d.samplesPerFrame; ++i) {
            int16_t v = (int16_t)(8000.0 * sin(0.05 * (frame * d.samplesPerFrame + i)));
            pcm[2 * i] = v;
            pcm[2 * i + 1] = v;
        }
        Expect(CodecEncodeFrame(enc, &s) == QAR_OK, "encode");
        Expect(CodecDecodeFrame(dec, &s) == QAR_OK, "decode");
        Expect(s.sampleCount == d.samplesPerFrame, "decoded frame length");
        Expect(s.readCursor.byteIndex == s.writeCursor.byteIndex && s.readCursor.bitOffset == s.writeCursor.bitOffset,
               "decoder read what the encoder wrote");
    }
    Expect(CodecCloseEncoder(&enc) == QAR_OK && enc == NULL, "close encoder");
    Expect(CodecCloseDecoder(&dec) == QAR_OK && dec == NULL, "close decoder");
    if (failures == 0) printf("ok\n");
    return failures == 0 ? 0 : 1;
}
