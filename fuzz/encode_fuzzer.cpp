// Encoding whatever PCM arrives, then decoding what came out.
//
// Input layout (missing bytes read as 0):
//   0     catalogue entry (low 4 bits), 16-bit correlation path (bit 4),
//         128-bit float kernels forced (bit 5)
//   1     frames to code (1 .. 6)
//   2-3   ring size (reduced to 1 .. 1199 bytes);  4-5  first write cursor bit
//   6-    per frame: one byte naming the signal of that frame, then, for signal
//         kind 0, the frame's samples as little-endian 16-bit values
//
// Signal kinds (byte % 8): 0 the input's own samples (repeated to fill the
// frame), 1 full-scale white noise, 2 DC at +32767, 3 DC at -32768, 4 alternating
// +32767 / -32768, 5 a single full-scale impulse, 6 silence, 7 a full-scale
// square wave whose period comes from the next byte.
//
// Rules: every encode returns 0 and moves the write cursor by exactly
// bitsPerFrame bits (modulo the ring), the frame written carries a FrameType
// of 0 .. 8, and decoding it (when the ring holds a whole frame) moves the
// read cursor by the same amount and gives finite output inside [-32767, 32767].
#include <vector>

#include "decoder/decoder_state.h"
#include "encoder/encoder_state.h"
#include "encoder/processor_check.h"
#include "fuzz/fuzz_support.h"

namespace {

using namespace fuzz;

uint32_t NextRandom(uint32_t *state) {
    // xorshift32: the same noise on every build.
    uint32_t x = *state;
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    *state = x;
    return x;
}

void FillFrame(ByteReader *in, int16_t *pcm, size_t count, int channels, uint32_t *noise) {
    const uint8_t kind = in->U8() % 8;
    switch (kind) {
        case 0: {
            size_t available = 0;
            const uint8_t *bytes = in->Rest(&available);
            const size_t samples = available / 2;
            for (size_t i = 0; i < count; ++i) {
                const size_t k = samples ? i % samples : 0;
                pcm[i] = samples ? static_cast<int16_t>(bytes[2 * k] | (bytes[2 * k + 1] << 8)) : 0;
            }
            const size_t used = (count < samples ? count : samples) * 2;
            in->at += used;
            break;
        }
        case 1:
            for (size_t i = 0; i < count; ++i) pcm[i] = static_cast<int16_t>(NextRandom(noise) >> 16);
            break;
        case 2:
            for (size_t i = 0; i < count; ++i) pcm[i] = 32767;
            break;
        case 3:
            for (size_t i = 0; i < count; ++i) pcm[i] = -32768;
            break;
        case 4:
            for (size_t i = 0; i < count; ++i) pcm[i] = (i / channels) % 2 ? -32768 : 32767;
            break;
        case 5:
            for (size_t i = 0; i < count; ++i) pcm[i] = 0;
            pcm[(count / 3) & ~size_t(1)] = 32767;
            break;
        case 6:
            for (size_t i = 0; i < count; ++i) pcm[i] = 0;
            break;
        default: {
            const size_t period = 2 + in->U8();
            for (size_t i = 0; i < count; ++i) pcm[i] = (i / channels % period) < period / 2 ? 32767 : -32767;
            break;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    ByteReader in{data, size};
    const uint8_t flags = in.U8();
    const Entry entry = DescribeEntry(flags & 15);
    const int integerPath = (flags >> 4) & 1;
    // Bit 5 forces the 128-bit float kernels; otherwise the processor check
    // chooses (the 256-bit ones where the machine has AVX2).
    const int wideKernels = (flags >> 5) & 1 ? 0 : -1;
    const int frames = 1 + in.U8() % 6;
    const uint16_t ringSize = static_cast<uint16_t>(1 + in.U16() % 1199);
    const uint32_t ringBits = 8u * ringSize;
    const BitCursor start = CursorAt(in.U16() % ringBits);

    OverrideIntegerPath(integerPath);
    OverrideWideKernels(wideKernels);
    CodecHandle *encoder = nullptr, *decoder = nullptr;
    FUZZ_CHECK(CodecOpenEncoder(static_cast<uint16_t>(2 * entry.index), &encoder) == QAR_OK, "open encoder %d", entry.index);
    FUZZ_CHECK(CodecOpenDecoder(static_cast<uint16_t>(2 * entry.index), &decoder) == QAR_OK, "open decoder %d", entry.index);
    OverrideIntegerPath(-1);
    OverrideWideKernels(-1);
    const DecoderState *decoderState = static_cast<const DecoderState *>(decoder->state);

    const size_t pcmCount = static_cast<size_t>(entry.samplesPerFrame) * entry.channels;
    int16_t *input = static_cast<int16_t *>(std::malloc(pcmCount * sizeof(int16_t)));
    int16_t *output = static_cast<int16_t *>(std::malloc(pcmCount * sizeof(int16_t)));
    uint8_t *ring = static_cast<uint8_t *>(std::calloc(ringSize, 1));
    uint32_t noise = 0x9E3779B9u ^ static_cast<uint32_t>(size);

    StreamBuffer encodeStream, decodeStream;
    std::memset(&encodeStream, 0, sizeof encodeStream);
    std::memset(&decodeStream, 0, sizeof decodeStream);
    encodeStream.packed = decodeStream.packed = ring;
    encodeStream.packedSize = decodeStream.packedSize = ringSize;
    encodeStream.writeCursor = start;
    const bool wholeFrameFits = ringBits >= static_cast<uint32_t>(entry.bitsPerFrame);
    for (int f = 0; f < frames; ++f) {
        FillFrame(&in, input, pcmCount, entry.channels, &noise);
        const BitCursor before = encodeStream.writeCursor;
        encodeStream.pcm = input;
        FUZZ_CHECK(CodecEncodeFrame(encoder, &encodeStream) == QAR_OK, "encode entry %d frame %d", entry.index, f);
        FUZZ_CHECK(InsideRing(encodeStream.writeCursor, ringSize), "write cursor left the ring");
        const uint32_t expected = (BitPosition(before) + entry.bitsPerFrame) % ringBits;
        FUZZ_CHECK(BitPosition(encodeStream.writeCursor) == expected, "entry %d: write cursor at bit %u, expected %u",
                   entry.index, BitPosition(encodeStream.writeCursor), expected);
        if (!wholeFrameFits) continue;  // the frame overwrote its own start
        const int type = FrameTypeAt(ring, ringSize, before);
        FUZZ_CHECK(type <= 8, "entry %d frame %d: FrameType %d written", entry.index, f, type);

        decodeStream.readCursor = before;
        decodeStream.pcm = output;
        FUZZ_CHECK(CodecDecodeFrame(decoder, &decodeStream) == QAR_OK, "decode");
        FUZZ_CHECK(BitPosition(decodeStream.readCursor) == expected, "entry %d: read cursor at bit %u, expected %u",
                   entry.index, BitPosition(decodeStream.readCursor), expected);
        CheckFinite(decoderState->outputBuffer, pcmCount, "decoder output");
        CheckFinite(decoderState->overlapBuffer, pcmCount, "decoder overlap");
        CheckPcmInRange(output, pcmCount, "decoded PCM");
    }

    FUZZ_CHECK(CodecCloseEncoder(&encoder) == QAR_OK, "close encoder");
    FUZZ_CHECK(CodecCloseDecoder(&decoder) == QAR_OK, "close decoder");
    std::free(ring);
    std::free(output);
    std::free(input);
    return 0;
}
