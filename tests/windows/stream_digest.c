/*
 * Prints, for every catalogue entry, hashes of the packed frames the encoder
 * writes for a fixed test signal and of the PCM the decoder makes of them (one
 * frame of the stream is replaced by a lost-frame marker, so that concealment
 * is covered too). The signal is made with integer arithmetic only, so that
 * every build feeds the encoder the same samples; two builds of the library
 * produce bit-identical streams exactly when they print the same lines.
 * Built with QAR_DIGEST_BOTH_PATHS (and linked with the library's objects and
 * path_override.cpp) it prints every entry twice, for the float and for the
 * 16-bit residual search; otherwise the processor check chooses.
 * Usage: stream_digest [frames]     (default 24)
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "qar/qar.h"

#if defined(QAR_DIGEST_BOTH_PATHS)
void DigestChooseSearchPath(int choice);
#endif

typedef struct Hash {
    uint64_t value;
} Hash;

static void HashBytes(Hash *h, const void *data, size_t n) {
    const unsigned char *p = (const unsigned char *)data;
    size_t i;
    for (i = 0; i < n; ++i) {
        h->value ^= p[i];
        h->value *= 1099511628211ull; /* FNV-1a, 64 bits */
    }
}

/* Integer sine approximation: phase 0..65535 -> about -16384..16384. */
static int32_t ParabolicSine(uint32_t phase) {
    int32_t x = (int32_t)(phase & 0xFFFFu) - 32768;        /* -32768 .. 32767 */
    int32_t y = (int32_t)(((int64_t)x * (32768 - (x < 0 ? -x : x))) >> 14); /* -16384 .. 16384 */
    return -y;
}

typedef struct Signal {
    uint32_t phase[2];
    uint32_t noise;
} Signal;

/* Two tones per channel, a little noise, and a loud burst in frames 9 and 16
 * (a transient for the block-type decision). */
static int16_t NextSample(Signal *s, int channel, long frame, int32_t sampleRate) {
    const uint32_t step1 = (uint32_t)((440u + 150u * (uint32_t)channel) * 65536u / (uint32_t)sampleRate);
    const uint32_t step2 = (uint32_t)(2900u * 65536u / (uint32_t)sampleRate);
    int32_t v;
    s->phase[channel] += step1;
    s->noise = s->noise * 1664525u + 1013904223u;
    v = ParabolicSine(s->phase[channel]) / 3 + ParabolicSine(s->phase[channel] * 5u + step2) / 8 +
        (int32_t)((s->noise >> 20) & 0x3FF) - 512;
    if (frame == 9 || frame == 16) v = v * 3 + (int32_t)((s->noise >> 17) & 0x3FFF) - 8192;
    if (v > 32767) v = 32767;
    if (v < -32768) v = -32768;
    return (int16_t)v;
}

static int DigestEntry(int entry, long frames, const char *path) {
    FormatDescription d;
    CodecHandle *encoder = NULL, *decoder = NULL;
    StreamBuffer enc, dec;
    Signal signal;
    Hash packedHash = {14695981039346656037ull}, pcmHash = {14695981039346656037ull};
    int16_t *input, *output;
    uint8_t *ring, *lostFrame;
    long frame, k, bytesPerFrame;
    int ch, failures = 0;

    if (CodecGetFormatInfo((uint16_t)(2 * entry), &d) != QAR_OK) return 1;
    if (CodecOpenEncoder((uint16_t)(2 * entry), &encoder) != QAR_OK ||
        CodecOpenDecoder((uint16_t)(2 * entry), &decoder) != QAR_OK) {
        printf("entry %2d %.4s %s open failed\n", entry, (const char *)&d.fourCc, path);
        if (encoder) CodecCloseEncoder(&encoder);
        if (decoder) CodecCloseDecoder(&decoder);
        return 1;
    }
    bytesPerFrame = ((long)d.bitsPerFrame[0] + 7) / 8;
    input = (int16_t *)calloc((size_t)d.samplesPerFrame * d.channelCount, sizeof(int16_t));
    output = (int16_t *)calloc((size_t)d.samplesPerFrame * d.channelCount, sizeof(int16_t));
    /* Each frame goes into a zeroed ring of its own, so that the hashed bytes
     * are exactly the frame's bits. */
    ring = (uint8_t *)calloc((size_t)bytesPerFrame, 1);
    lostFrame = (uint8_t *)calloc((size_t)bytesPerFrame, 1);
    lostFrame[0] = 15;
    memset(&signal, 0, sizeof signal);
    signal.noise = 12345u + (uint32_t)entry;
    memset(&enc, 0, sizeof enc);
    enc.pcm = input;
    enc.packed = ring;
    enc.packedSize = (uint16_t)bytesPerFrame;
    dec = enc;
    dec.pcm = output;

    for (frame = 0; frame < frames; ++frame) {
        for (k = 0; k < d.samplesPerFrame; ++k)
            for (ch = 0; ch < d.channelCount; ++ch)
                input[k * d.channelCount + ch] = NextSample(&signal, ch, frame, (int32_t)d.sampleRate);
        memset(ring, 0, (size_t)bytesPerFrame);
        memset(&enc.writeCursor, 0, sizeof enc.writeCursor);
        if (CodecEncodeFrame(encoder, &enc) != QAR_OK) ++failures;
        HashBytes(&packedHash, ring, (size_t)bytesPerFrame);

        dec.packed = frame == frames / 2 ? lostFrame : ring;
        memset(&dec.readCursor, 0, sizeof dec.readCursor);
        if (CodecDecodeFrame(decoder, &dec) != QAR_OK) ++failures;
        HashBytes(&pcmHash, output, (size_t)dec.sampleCount * d.channelCount * sizeof(int16_t));
    }
    /* Halves of 32 bits: the C runtimes of both systems print those alike. */
    printf("entry %2d %.4s %s packed %08lx%08lx pcm %08lx%08lx%s\n", entry, (const char *)&d.fourCc, path,
           (unsigned long)(packedHash.value >> 32), (unsigned long)(packedHash.value & 0xFFFFFFFFu),
           (unsigned long)(pcmHash.value >> 32), (unsigned long)(pcmHash.value & 0xFFFFFFFFu),
           failures ? " (calls failed)" : "");
    CodecCloseEncoder(&encoder);
    CodecCloseDecoder(&decoder);
    free(input);
    free(output);
    free(ring);
    free(lostFrame);
    return failures ? 1 : 0;
}

int main(int argc, char **argv) {
    long frames = argc > 1 ? strtol(argv[1], NULL, 10) : 24;
    int entry, failures = 0;
    if (frames < 1) frames = 1;
#if defined(QAR_DIGEST_BOTH_PATHS)
    DigestChooseSearchPath(0);
    for (entry = 0; entry < (int)QAR_CATALOGUE_SIZE; ++entry) failures += DigestEntry(entry, frames, "float");
    DigestChooseSearchPath(1);
    for (entry = 0; entry < (int)QAR_CATALOGUE_SIZE; ++entry) failures += DigestEntry(entry, frames, "16-bit");
    DigestChooseSearchPath(-1);
#else
    for (entry = 0; entry < (int)QAR_CATALOGUE_SIZE; ++entry) failures += DigestEntry(entry, frames, "default");
#endif
    return failures ? 1 : 0;
}
