// Decoding whatever arrives: the input chooses the catalogue entry, the ring's
// size, the read cursor (inside the ring or not), whether PCM is wanted, how
// many frames to decode, and the ring's bytes.
//
// Input layout (missing bytes read as 0):
//   0     catalogue entry (low 4 bits), odd format index (bit 4), no PCM buffer (bit 5),
//         cursor anywhere (bit 6: byte index and bit offset taken unreduced)
//   1-2   ring size (reduced to 0 .. 1199 unless 0xFFFF, which means 65535)
//   3-4   read cursor byte index;  5  bit offset;  6  frames to decode (1 .. 8)
//   7-    the ring's bytes, repeated to fill the ring
//
// Rules checked after every call: the result code is 0 for a usable stream and
// 6180 otherwise; a refused stream keeps its cursor, gets a silent frame and
// the sampleCount of that frame (0 without a PCM buffer); an accepted one
// moves the cursor by exactly bitsPerFrame (or 4 bits for the missing-frame
// mark), stays inside the ring, never changes the ring, and hands back
// samples in [-32767, 32767] from finite float output.
#include <vector>

#include "decoder/decoder_state.h"
#include "fuzz/fuzz_support.h"

namespace {

using namespace fuzz;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    ByteReader in{data, size};
    const uint8_t flags = in.U8();
    const Entry entry = DescribeEntry(flags & 15);
    const uint16_t formatIndex = static_cast<uint16_t>(2 * entry.index + ((flags >> 4) & 1));
    const bool withPcm = (flags & 0x20) == 0;
    const bool cursorAnywhere = (flags & 0x40) != 0;

    const uint16_t rawSize = in.U16();
    const uint16_t ringSize = rawSize == 0xFFFF ? 0xFFFF : static_cast<uint16_t>(rawSize % 1200);
    const uint16_t rawByte = in.U16();
    const uint8_t rawBit = in.U8();
    BitCursor cursor;
    cursor.byteIndex = cursorAnywhere ? rawByte : static_cast<uint16_t>(rawByte % (ringSize + 2u));
    cursor.bitOffset = cursorAnywhere ? rawBit : static_cast<uint8_t>(rawBit % 9);
    const int frames = 1 + in.U8() % 8;

    size_t contentSize = 0;
    const uint8_t *content = in.Rest(&contentSize);
    // Exactly sized heap blocks, so a read or write one byte outside is caught.
    uint8_t *ring = ringSize ? static_cast<uint8_t *>(std::malloc(ringSize)) : nullptr;
    for (size_t i = 0; i < ringSize; ++i) ring[i] = contentSize ? content[i % contentSize] : 0;
    const std::vector<uint8_t> original(ring, ring + ringSize);
    const size_t pcmCount = static_cast<size_t>(entry.samplesPerFrame) * entry.channels;
    int16_t *pcm = withPcm ? static_cast<int16_t *>(std::malloc(pcmCount * sizeof(int16_t))) : nullptr;

    CodecHandle *decoder = nullptr;
    FUZZ_CHECK(CodecOpenDecoder(formatIndex, &decoder) == QAR_OK && decoder, "open entry %d", entry.index);
    const DecoderState *state = static_cast<const DecoderState *>(decoder->state);

    StreamBuffer stream;
    std::memset(&stream, 0, sizeof stream);
    stream.packed = ring;
    stream.packedSize = ringSize;
    stream.readCursor = cursor;
    const uint32_t ringBits = 8u * ringSize;
    for (int f = 0; f < frames; ++f) {
        const BitCursor before = stream.readCursor;
        const bool usable = ring && InsideRing(before, ringSize);
        if (pcm) std::memset(pcm, 0x55, pcmCount * sizeof(int16_t));
        stream.pcm = pcm;
        stream.sampleCount = 12345;
        const ResultCode rc = CodecDecodeFrame(decoder, &stream);
        if (!usable) {
            FUZZ_CHECK(rc == QAR_ERROR_BAD_STREAM, "entry %d frame %d: refused stream gave %u", entry.index, f, rc);
            FUZZ_CHECK(stream.readCursor.byteIndex == before.byteIndex && stream.readCursor.bitOffset == before.bitOffset,
                       "refused stream moved its cursor");
            const unsigned written = pcm ? static_cast<unsigned>(entry.samplesPerFrame) : 0u;
            FUZZ_CHECK(stream.sampleCount == written, "refused stream: sampleCount %u, wrote %u", stream.sampleCount,
                       written);
            for (size_t i = 0; pcm && i < pcmCount; ++i) FUZZ_CHECK(pcm[i] == 0, "refused stream: sample %zu not silent", i);
            break;  // the cursor does not move: further calls would repeat this one
        }
        FUZZ_CHECK(rc == QAR_OK, "entry %d frame %d: result %u", entry.index, f, rc);
        FUZZ_CHECK(InsideRing(stream.readCursor, ringSize), "entry %d: cursor %u.%u left a ring of %u bytes",
                   entry.index, stream.readCursor.byteIndex, stream.readCursor.bitOffset, ringSize);
        const int type = FrameTypeAt(original.data(), ringSize, before);
        const uint32_t advance = type == 15 ? 4u : static_cast<uint32_t>(entry.bitsPerFrame);
        const uint32_t expected = (BitPosition(before) + advance) % ringBits;
        FUZZ_CHECK(BitPosition(stream.readCursor) == expected, "entry %d type %d: cursor at bit %u, expected %u",
                   entry.index, type, BitPosition(stream.readCursor), expected);
        FUZZ_CHECK(stream.sampleCount == entry.samplesPerFrame, "sampleCount %u", stream.sampleCount);
        CheckFinite(state->outputBuffer, pcmCount, "decoder output");
        CheckFinite(state->overlapBuffer, pcmCount, "decoder overlap");
        if (pcm) CheckPcmInRange(pcm, pcmCount, "decoded PCM");
    }
    FUZZ_CHECK(ringSize == 0 || std::memcmp(original.data(), ring, ringSize) == 0, "the decoder wrote into the ring");

    FUZZ_CHECK(CodecCloseDecoder(&decoder) == QAR_OK && decoder == nullptr, "close");
    std::free(pcm);
    std::free(ring);
    return 0;
}
