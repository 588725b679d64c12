// What a host may throw at the library: forged and wrong handles, unusable
// streams, indices beyond the catalogue, rings of any size and content, every
// FrameType, degenerate PCM, shared scratch under churn, and a failing heap.
// The library must refuse with its result codes, never read or write outside
// the host's buffers, and always hand back finite samples in [-32767, 32767].
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "api/heap.h"
#include "api/scratch_arena.h"
#include "decoder/decoder_state.h"
#include "dsp/fft.h"
#include "encoder/encoder_state.h"
#include "encoder/processor_check.h"
#include "qar/qar.h"

namespace {

// --- Helpers -----------------------------------------------------------------------

struct Entry {
    int index;
    int channels;
    int samplesPerFrame;
    int bitsPerFrame;
    // Counts the interleaved samples of one frame over all channels: 1024 per channel in stereo
    // would make 2048. The samplesPerFrame field, like the stream's sampleCount, counts one
    // channel only, so the two must not be mixed up when a buffer is sized.
    size_t PcmCount() const { return static_cast<size_t>(samplesPerFrame) * channels; }
    // Rounds up to whole bytes: a frame of 743 bits would need (743 + 7) / 8 = 93 bytes, the last
    // one holding 7 bits. The narrow type matches packedSize, which takes this value.
    uint16_t FrameBytes() const { return static_cast<uint16_t>((bitsPerFrame + 7) / 8); }
};

// A format index is twice the catalogue index, so entry 3 is asked for as 6. The record is cleared
// first so that a refused call would leave zeros rather than stack contents. The frame size is the
// first element of bitsPerFrame.
Entry DescribeEntry(int index) {
    FormatDescription d;
    std::memset(&d, 0, sizeof d);
    CodecGetFormatInfo(static_cast<uint16_t>(2 * index), &d);
    return {index, d.channelCount, d.samplesPerFrame, static_cast<int>(d.bitsPerFrame[0])};
}

std::vector<int> AllEntries() {
    std::vector<int> entries;
    for (int e = 0; e < static_cast<int>(QAR_CATALOGUE_SIZE); ++e) entries.push_back(e);
    return entries;
}

// splitmix64: the same numbers on every build and standard library.
struct Random {
    // Each draw advances this state, so a copy would repeat the same numbers. Helpers that draw
    // take a pointer to keep one sequence running through a test.
    uint64_t state;
    uint64_t Next() {
        uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    uint8_t Byte() { return static_cast<uint8_t>(Next() >> 56); }
    // The top 16 bits give the whole int16_t range, -32768 included, which is one step below the
    // lowest sample the decoder may return.
    int16_t Sample() { return static_cast<int16_t>(Next() >> 48); }
    // Gives 0 to n - 1; n must not be zero because it is the divisor.
    uint32_t Below(uint32_t n) { return static_cast<uint32_t>(Next() % n); }
};

// Turns a cursor into one linear bit number, so that byte 3, bit 2 becomes 26. Sums are taken on
// this number and reduced by the ring's length in bits. CursorAt goes the other way.
uint32_t BitPosition(BitCursor c) { return 8u * c.byteIndex + c.bitOffset; }
// The byte part must fit 16 bits. The largest position used is the last bit of a 65535-byte ring,
// 8 * 65535 - 1 = 524279, which gives byte 65534, bit 7.
BitCursor CursorAt(uint32_t bit) { return BitCursor{static_cast<uint16_t>(bit / 8), static_cast<uint8_t>(bit % 8)}; }
// Compares the fields and not the linear positions: {0, 8} and {1, 0} are both bit 8, yet a
// refused call has to leave exactly the malformed cursor it was given.
bool SameCursor(BitCursor a, BitCursor b) { return a.byteIndex == b.byteIndex && a.bitOffset == b.bitOffset; }

// The 4 bits at a cursor, least-significant first, wrapping at the ring's end.
int FrameTypeAt(const std::vector<uint8_t> &ring, BitCursor c) {
    const uint32_t ringBits = 8u * static_cast<uint32_t>(ring.size());
    int type = 0;
    for (uint32_t k = 0; k < 4; ++k) {
        // The remainder is taken for each bit because the four bits may straddle the end: in a
        // one-byte ring from bit 7 they are bits 7, 0, 1 and 2.
        const uint32_t b = (BitPosition(c) + k) % ringBits;
        type |= ((ring[b / 8] >> (b % 8)) & 1) << k;
    }
    return type;
}

// The inverse of FrameTypeAt, with the same bit order and wrap. Each step clears and sets a single
// bit, so the fields around the type keep their contents; type 10, binary 1010, sets the second
// and fourth bit from the cursor and clears the other two.
void PutFrameType(std::vector<uint8_t> *ring, BitCursor c, int type) {
    const uint32_t ringBits = 8u * static_cast<uint32_t>(ring->size());
    for (uint32_t k = 0; k < 4; ++k) {
        const uint32_t b = (BitPosition(c) + k) % ringBits;
        uint8_t &byte = (*ring)[b / 8];
        byte = static_cast<uint8_t>((byte & ~(1u << (b % 8))) | (((type >> k) & 1u) << (b % 8)));
    }
}

::testing::AssertionResult PcmInRange(const std::vector<int16_t> &pcm, size_t count) {
    // Only the first count samples are looked at, so a buffer may be longer than the frame but
    // must not be shorter. The value that fails is -32768 alone.
    for (size_t i = 0; i < count; ++i) {
        if (pcm[i] < -32767)  // int16_t holds nothing above 32767
            return ::testing::AssertionFailure() << "sample " << i << " is " << pcm[i];
    }
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult FiniteOutput(const CodecHandle *decoder) {
    // Looks at the decoder's own floating-point buffers, since a NaN can no longer be recognised
    // once the samples are 16-bit integers. The cast is unchecked, so the handle must be a live
    // decoder.
    const DecoderState *state = static_cast<const DecoderState *>(decoder->state);
    const int32_t count = state->config.channelCount * state->config.longBlockLength;
    for (int32_t i = 0; i < count; ++i) {
        if (!std::isfinite(state->outputBuffer[i]))
            return ::testing::AssertionFailure() << "output value " << i << " is " << state->outputBuffer[i];
        // What the next frame overlaps with: a NaN here would silence every later frame.
        if (!std::isfinite(state->overlapBuffer[i]))
            return ::testing::AssertionFailure() << "overlap value " << i << " is " << state->overlapBuffer[i];
    }
    return ::testing::AssertionSuccess();
}

// Decodes one frame and checks every rule of an accepted stream: result 0, the
// cursor moved by exactly one frame (4 bits for the missing-frame mark) inside
// the ring, the ring unchanged, the samples finite and in range.
::testing::AssertionResult DecodeChecked(CodecHandle *decoder, const Entry &e, StreamBuffer *stream,
                                         std::vector<int16_t> *pcm) {
    // Taken before the call, both to prove afterwards that the ring was only read and to find the
    // frame's type at the old cursor. The stream therefore needs a real, non-empty ring.
    const std::vector<uint8_t> before(stream->packed, stream->packed + stream->packedSize);
    const BitCursor from = stream->readCursor;
    const int type = FrameTypeAt(before, from);
    // The output buffer is attached here, so callers leave stream->pcm alone; it must hold at
    // least PcmCount() samples.
    stream->pcm = pcm->data();
    const ResultCode rc = CodecDecodeFrame(decoder, stream);
    if (rc != QAR_OK) return ::testing::AssertionFailure() << "result " << rc;
    const uint32_t ringBits = 8u * stream->packedSize;
    // The sum wraps as often as the ring is short. For a missing-frame mark at bit 30 of a 4-byte
    // ring the cursor must end at (30 + 4) % 32 = 2; a ring shorter than a frame is lapped several
    // times within one call.
    const uint32_t expected = (BitPosition(from) + (type == 15 ? 4u : uint32_t(e.bitsPerFrame))) % ringBits;
    // Checked ahead of the position, because {0, 8} and {1, 0} give the same linear bit and the
    // comparison below could not tell a malformed cursor from a good one.
    if (stream->readCursor.byteIndex >= stream->packedSize || stream->readCursor.bitOffset > 7)
        return ::testing::AssertionFailure() << "cursor left the ring";
    if (BitPosition(stream->readCursor) != expected)
        return ::testing::AssertionFailure() << "FrameType " << type << ": cursor at bit "
                                             << BitPosition(stream->readCursor) << ", expected " << expected;
    if (stream->sampleCount != e.samplesPerFrame)
        return ::testing::AssertionFailure() << "sampleCount " << stream->sampleCount;
    if (!std::equal(before.begin(), before.end(), stream->packed)) return ::testing::AssertionFailure() << "ring written";
    ::testing::AssertionResult finite = FiniteOutput(decoder);
    if (!finite) return finite;
    return PcmInRange(*pcm, e.PcmCount());
}

// Owns one encoder or decoder for the length of a scope. A failed open shows only as a null
// handle, since the constructor drops the result code, so tests assert on the handle before they
// use it. Copying is deleted because two owners would close the same handle twice.
struct Instance {
    CodecHandle *handle = nullptr;
    bool encoder = false;
    Instance(bool isEncoder, int entry, int integerPath = -1) : encoder(isEncoder) {
        // The override is process-wide, so it is set for this open alone and put back to -1 right
        // after it; otherwise instances opened later would take over this one's arithmetic path.
        OverrideIntegerPath(integerPath);
        const uint16_t index = static_cast<uint16_t>(2 * entry);
        if (encoder) {
            CodecOpenEncoder(index, &handle);
        } else {
            CodecOpenDecoder(index, &handle);
        }
        OverrideIntegerPath(-1);
    }
    // The close has to match the kind, as the other one is refused and would leave the instance
    // open. A handle that was never opened is null and is skipped.
    ~Instance() {
        if (handle && encoder) CodecCloseEncoder(&handle);
        if (handle && !encoder) CodecCloseDecoder(&handle);
    }
    Instance(const Instance &) = delete;
    Instance &operator=(const Instance &) = delete;
};

// --- Handles and streams the library must refuse ----------------------------------------

// A host's stream with recognisable contents, to see that a refusal touched nothing.
struct MarkedStream {
    // The stream below keeps raw pointers into this vector and the next, so a copied MarkedStream
    // would still point into the first object's buffers. Build it in place.
    std::vector<uint8_t> ring = std::vector<uint8_t>(600, 0xA5);
    std::vector<int16_t> pcm = std::vector<int16_t>(2 * 2048, 0x5A5A);
    StreamBuffer stream{};
    MarkedStream() {
        stream.pcm = pcm.data();
        stream.sampleCount = 777;
        stream.packed = ring.data();
        stream.packedSize = static_cast<uint16_t>(ring.size());
        // The two cursors differ from each other and from zero, so a call that swaps them, resets
        // them or moves the wrong one is noticed.
        stream.readCursor = BitCursor{3, 2};
        stream.writeCursor = BitCursor{5, 1};
    }
    bool Untouched() const {
        return std::all_of(ring.begin(), ring.end(), [](uint8_t b) { return b == 0xA5; }) &&
               std::all_of(pcm.begin(), pcm.end(), [](int16_t s) { return s == 0x5A5A; }) &&
               stream.sampleCount == 777 && SameCursor(stream.readCursor, BitCursor{3, 2}) &&
               SameCursor(stream.writeCursor, BitCursor{5, 1}) && stream.pcm == pcm.data() &&
               stream.packed == ring.data();
    }
};

// Each row builds a record on the stack and passes it to the four calls that take a handle. The
// rows with a wrong magic fix the order of the tests: a record with a bad magic but a proper
// encoder kind must give QAR_ERROR_BAD_MAGIC, so the magic is judged before the kind, and the
// state pointer is not followed in either case.
TEST(HostileHandles, ForgedRecordsAreRefusedAndNothingIsTouched) {
    struct Case {
        const char *name;
        uint32_t magic;
        uint8_t kind;
        // The expected result of each of the four calls, where 0xFFFF means that the call is left
        // out for this row.
        ResultCode encode, decode, closeEncoder, closeDecoder;
    };
    const Case cases[] = {
        {"zero record", 0, 0, QAR_ERROR_BAD_MAGIC, QAR_ERROR_BAD_MAGIC, QAR_ERROR_BAD_MAGIC, QAR_ERROR_BAD_MAGIC},
        {"magic off by one", QAR_HANDLE_MAGIC + 1, QAR_KIND_ENCODER, QAR_ERROR_BAD_MAGIC, QAR_ERROR_BAD_MAGIC,
         QAR_ERROR_BAD_MAGIC, QAR_ERROR_BAD_MAGIC},
        {"magic byte-swapped", 0xCEFAu, QAR_KIND_DECODER, QAR_ERROR_BAD_MAGIC, QAR_ERROR_BAD_MAGIC,
         QAR_ERROR_BAD_MAGIC, QAR_ERROR_BAD_MAGIC},
        {"magic in the high half", 0xFACE0000u, QAR_KIND_DECODER, QAR_ERROR_BAD_MAGIC, QAR_ERROR_BAD_MAGIC,
         QAR_ERROR_BAD_MAGIC, QAR_ERROR_BAD_MAGIC},
        {"kind 0", QAR_HANDLE_MAGIC, 0, QAR_ERROR_NOT_ENCODER, QAR_ERROR_NOT_DECODER, QAR_ERROR_NOT_ENCODER,
         QAR_ERROR_NOT_DECODER},
        {"kind 99", QAR_HANDLE_MAGIC, 99, QAR_ERROR_NOT_ENCODER, QAR_ERROR_NOT_DECODER, QAR_ERROR_NOT_ENCODER,
         QAR_ERROR_NOT_DECODER},
        {"encoder kind", QAR_HANDLE_MAGIC, QAR_KIND_ENCODER, 0xFFFF, QAR_ERROR_NOT_DECODER, 0xFFFF,
         QAR_ERROR_NOT_DECODER},
        {"decoder kind", QAR_HANDLE_MAGIC, QAR_KIND_DECODER, QAR_ERROR_NOT_ENCODER, 0xFFFF, QAR_ERROR_NOT_ENCODER,
         0xFFFF},
    };
    // A state pointer that must never be followed: any read of it faults.
    void *const poison = reinterpret_cast<void *>(uintptr_t(0x10));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Built anew for every row, so a call that altered one record cannot influence the next
        // row.
        CodecHandle forged = {c.magic, c.kind, poison};
        MarkedStream s;
        // 0xFFFF marks the calls that such a record would pass: it would be taken for live.
        if (c.encode != 0xFFFF) {
            EXPECT_EQ(CodecEncodeFrame(&forged, &s.stream), c.encode);
        }
        if (c.decode != 0xFFFF) {
            EXPECT_EQ(CodecDecodeFrame(&forged, &s.stream), c.decode);
        }
        // The close calls take the address of the host's variable because a successful close may
        // change it. The same variable goes through both refused closes, so the comparison after
        // them covers both.
        CodecHandle *variable = &forged;
        if (c.closeEncoder != 0xFFFF) {
            EXPECT_EQ(CodecCloseEncoder(&variable), c.closeEncoder);
        }
        if (c.closeDecoder != 0xFFFF) {
            EXPECT_EQ(CodecCloseDecoder(&variable), c.closeDecoder);
        }
        EXPECT_EQ(variable, &forged) << "a refused close keeps the host's variable";
        EXPECT_TRUE(s.Untouched());
        EXPECT_EQ(forged.magic, c.magic);
        EXPECT_EQ(forged.kind, c.kind);
        EXPECT_EQ(forged.state, poison);
    }
}

// The magic is right here, so the refusals rest on the kind or on the absent stream. Both handles
// must also survive: the Instance destructors still close them at the end of each round.
TEST(HostileHandles, LiveHandlesOfTheOtherKindOrWithoutAStreamAreRefused) {
    for (int entry : AllEntries()) {
        SCOPED_TRACE(entry);
        Instance encoder(true, entry), decoder(false, entry);
        ASSERT_NE(encoder.handle, nullptr);
        ASSERT_NE(decoder.handle, nullptr);
        MarkedStream s;
        // A null stream on a live handle is reported with the same code as a bad magic, not with
        // QAR_ERROR_BAD_STREAM, which is for a stream that exists but cannot be used.
        EXPECT_EQ(CodecEncodeFrame(encoder.handle, nullptr), QAR_ERROR_BAD_MAGIC);
        EXPECT_EQ(CodecDecodeFrame(decoder.handle, nullptr), QAR_ERROR_BAD_MAGIC);
        EXPECT_EQ(CodecEncodeFrame(decoder.handle, &s.stream), QAR_ERROR_NOT_ENCODER);
        EXPECT_EQ(CodecDecodeFrame(encoder.handle, &s.stream), QAR_ERROR_NOT_DECODER);
        // The closes get copies of the handles, so the owners keep their own pointers even if a
        // refused close should clear the variable it was given.
        CodecHandle *e = encoder.handle, *d = decoder.handle;
        EXPECT_EQ(CodecCloseDecoder(&e), QAR_ERROR_NOT_DECODER);
        EXPECT_EQ(CodecCloseEncoder(&d), QAR_ERROR_NOT_ENCODER);
        EXPECT_EQ(e, encoder.handle);
        EXPECT_EQ(d, decoder.handle);
        EXPECT_TRUE(s.Untouched());
    }
}

// Streams no call may read or write: each must give 6180, leave the ring and
// the cursors as they were, and hand the decoder's host a silent frame.
struct StreamFault {
    const char *name;
    bool nullRing;
    // The size told to the library. The tests allocate 16 bytes more than this, so a byte touched
    // just past the stated end is still memory they can inspect.
    uint16_t ringSize;
    BitCursor cursor;  // the cursor of the call under test
};
// The rows cover the four ways a stream can be unusable: no ring, no size, a byte index at or past
// the size, and a bit offset above 7. In a ring of 64 bytes the last good index is 63, so {64, 0}
// is the nearest bad one.
const StreamFault kStreamFaults[] = {
    {"null ring", true, 64, {0, 0}},
    {"empty ring", false, 0, {0, 0}},
    {"null and empty ring", true, 0, {0, 0}},
    {"cursor one past the end", false, 64, {64, 0}},
    {"cursor far beyond", false, 64, {65535, 0}},
    {"bit offset 8", false, 64, {0, 8}},
    {"bit offset 255", false, 64, {10, 255}},
    {"one-byte ring, bit offset 9", false, 1, {0, 9}},
};

// Two encoders of one entry are compared: tried receives all the refused calls and fresh none. If
// a refusal had fed samples into the encoder's history or advanced any of its state, the frames
// they code afterwards could differ.
TEST(HostileStreams, EncoderRefusesUnusableStreamsAndForgetsTheCall) {
    for (int entry : AllEntries()) {
        SCOPED_TRACE(entry);
        const Entry e = DescribeEntry(entry);
        Random rng{static_cast<uint64_t>(entry)};
        std::vector<int16_t> input(e.PcmCount());
        for (int16_t &v : input) v = rng.Sample();
        Instance tried(true, entry), fresh(true, entry);
        for (const StreamFault &f : kStreamFaults) {
            SCOPED_TRACE(f.name);
            // The guard bytes give the cursor rows something to hit: for the cursor {64, 0} the
            // vector has 80 bytes, and a write at byte 64 would change one of the last 16. They
            // also keep the vector non-empty when the stated size is 0.
            std::vector<uint8_t> storage(static_cast<size_t>(f.ringSize) + 16, 0xC3);  // 16 guard bytes
            StreamBuffer s{};
            s.pcm = input.data();
            s.packed = f.nullRing ? nullptr : storage.data();
            s.packedSize = f.ringSize;
            // The fault goes into the write cursor, the one the encoder uses, while the read
            // cursor stays at zero, so a refusal can only come from the ring or the write cursor.
            s.writeCursor = f.cursor;
            s.readCursor = BitCursor{0, 0};
            EXPECT_EQ(CodecEncodeFrame(tried.handle, &s), QAR_ERROR_BAD_STREAM);
            EXPECT_TRUE(SameCursor(s.writeCursor, f.cursor));
            EXPECT_TRUE(std::all_of(storage.begin(), storage.end(), [](uint8_t b) { return b == 0xC3; }));
        }
        // A good ring without samples is refused too.
        std::vector<uint8_t> ring(e.FrameBytes(), 0xC3);
        // Value-initialised, so the sample pointer is null and both cursors stand at zero. The
        // ring holds one whole frame, which leaves the absent samples as the only fault.
        StreamBuffer noPcm{};
        noPcm.packed = ring.data();
        noPcm.packedSize = static_cast<uint16_t>(ring.size());
        EXPECT_EQ(CodecEncodeFrame(tried.handle, &noPcm), QAR_ERROR_BAD_STREAM);
        EXPECT_TRUE(std::all_of(ring.begin(), ring.end(), [](uint8_t b) { return b == 0xC3; }));
        // The refused calls left no trace: both encoders now code the same frames bit for bit.
        for (int frame = 0; frame < 3; ++frame) {
            // Both rings start zeroed so that bits the frame does not fill in its last byte are
            // equal and whole vectors can be compared. The first frame codes the very input the
            // refused calls were given.
            std::vector<uint8_t> a(e.FrameBytes(), 0), b(e.FrameBytes(), 0);
            StreamBuffer sa{}, sb{};
            sa.pcm = sb.pcm = input.data();
            sa.packed = a.data();
            sb.packed = b.data();
            sa.packedSize = sb.packedSize = e.FrameBytes();
            sa.readCursor = BitCursor{65535, 99};  // the encoder has no use for the read cursor
            ASSERT_EQ(CodecEncodeFrame(tried.handle, &sa), QAR_OK);
            ASSERT_EQ(CodecEncodeFrame(fresh.handle, &sb), QAR_OK);
            EXPECT_EQ(a, b) << "frame " << frame;
            for (int16_t &v : input) v = rng.Sample();
        }
    }
}

// The decoder's refusal differs from the encoder's in that it still writes: one frame of zeros and
// its sample count. The test therefore checks where the writing stops as well as what was written,
// then compares the decoder with a fresh one as the encoder test does.
TEST(HostileStreams, DecoderRefusesUnusableStreamsWithASilentFrame) {
    for (int entry : AllEntries()) {
        SCOPED_TRACE(entry);
        const Entry e = DescribeEntry(entry);
        Instance tried(false, entry), fresh(false, entry);
        for (const StreamFault &f : kStreamFaults) {
            SCOPED_TRACE(f.name);
            std::vector<uint8_t> storage(static_cast<size_t>(f.ringSize) + 16, 0x3C);
            std::vector<int16_t> pcm(e.PcmCount() + 8, 0x1234);  // 8 guard samples after the frame
            StreamBuffer s{};
            s.pcm = pcm.data();
            s.sampleCount = 99;
            // The pointer is null only in the rows that ask for it; the storage exists in all of
            // them, so its bytes can be checked after every call.
            s.packed = f.nullRing ? nullptr : storage.data();
            s.packedSize = f.ringSize;
            s.readCursor = f.cursor;
            s.writeCursor = BitCursor{0, 0};
            EXPECT_EQ(CodecDecodeFrame(tried.handle, &s), QAR_ERROR_BAD_STREAM);
            EXPECT_TRUE(SameCursor(s.readCursor, f.cursor));
            EXPECT_EQ(s.sampleCount, e.samplesPerFrame) << "the silent frame's samples per channel";
            EXPECT_TRUE(std::all_of(pcm.begin(), pcm.begin() + e.PcmCount(), [](int16_t v) { return v == 0; }));
            EXPECT_TRUE(std::all_of(pcm.begin() + e.PcmCount(), pcm.end(), [](int16_t v) { return v == 0x1234; }))
                << "the silent frame ran past the frame's samples";
            EXPECT_TRUE(std::all_of(storage.begin(), storage.end(), [](uint8_t b) { return b == 0x3C; }));
            s.pcm = nullptr;
            // Set back to 99 because the call above has just stored the frame length. The 0
            // expected below must then come from this call.
            s.sampleCount = 99;
            EXPECT_EQ(CodecDecodeFrame(tried.handle, &s), QAR_ERROR_BAD_STREAM) << "without a PCM buffer";
            EXPECT_EQ(s.sampleCount, 0) << "nothing written without a PCM buffer";
        }
        // Refusals leave the decoder's state alone: it decodes like a fresh one.
        Random rng{1000u + entry};
        std::vector<uint8_t> ring(2 * e.FrameBytes());
        for (int frame = 0; frame < 3; ++frame) {
            for (uint8_t &b : ring) b = rng.Byte();
            // Random bits could give any type, the 4-bit missing-frame mark included. Forcing
            // types 0, 1 and 2 in turn makes both decoders read whole frames with arbitrary
            // fields.
            PutFrameType(&ring, BitCursor{0, 0}, frame);
            std::vector<int16_t> a(e.PcmCount()), b(e.PcmCount());
            StreamBuffer sa{}, sb{};
            sa.packed = sb.packed = ring.data();
            sa.packedSize = sb.packedSize = static_cast<uint16_t>(ring.size());
            sa.writeCursor = BitCursor{65535, 99};  // the decoder has no use for the write cursor
            ASSERT_TRUE(DecodeChecked(tried.handle, e, &sa, &a));
            ASSERT_TRUE(DecodeChecked(fresh.handle, e, &sb, &b));
            EXPECT_EQ(a, b) << "frame " << frame;
        }
    }
}

TEST(HostileArguments, FormatIndicesBeyondTheCatalogueOpenNothing) {
    const long live = ReadHeapCounters().live;
    // An index cut to 8 bits would turn 256 into 0 and 4097 into 1, and so would open a real
    // entry; 0x8000 and 0xFFFF would be negative in a signed 16-bit type.
    for (uint16_t index : {uint16_t(32), uint16_t(33), uint16_t(34), uint16_t(255), uint16_t(256), uint16_t(4097),
                           uint16_t(0x8000), uint16_t(0xFFFF)}) {
        SCOPED_TRACE(index);
        // Starts as a non-null address that is never followed, so the null expected afterwards can
        // only have been written by the refused open.
        CodecHandle *handle = reinterpret_cast<CodecHandle *>(uintptr_t(8));
        EXPECT_EQ(CodecOpenEncoder(index, &handle), QAR_ERROR_OPEN_FAILED);
        EXPECT_EQ(handle, nullptr);
        handle = reinterpret_cast<CodecHandle *>(uintptr_t(8));
        EXPECT_EQ(CodecOpenDecoder(index, &handle), QAR_ERROR_OPEN_FAILED);
        EXPECT_EQ(handle, nullptr);
        FormatDescription d;
        // Filled with a pattern so that the zeros must come from the call. The check runs over all
        // sizeof d bytes, which takes in any padding between the fields.
        std::memset(&d, 0x77, sizeof d);
        EXPECT_EQ(CodecGetFormatInfo(index, &d), QAR_ERROR_OPEN_FAILED);
        const uint8_t *bytes = reinterpret_cast<const uint8_t *>(&d);
        EXPECT_TRUE(std::all_of(bytes, bytes + sizeof d, [](uint8_t b) { return b == 0; }));
    }
    // No place to put the handle, or no record to fill: refused before anything is allocated.
    EXPECT_EQ(CodecOpenEncoder(0, nullptr), QAR_ERROR_OPEN_FAILED);
    EXPECT_EQ(CodecOpenDecoder(0, nullptr), QAR_ERROR_OPEN_FAILED);
    EXPECT_EQ(CodecGetFormatInfo(0, nullptr), QAR_ERROR_OPEN_FAILED);
    // Compared once for the whole test, so anything left behind by any of the refused opens above
    // would show here.
    EXPECT_EQ(ReadHeapCounters().live, live);
}

TEST(HostileArguments, InformationCallsTakeNullOutputs) {
    using Call = ResultCode (*)(uint32_t *, uint16_t *);
    const Call calls[16] = {CodecFourCcQARz, CodecFourCcQARy, CodecFourCcQARx, CodecFourCcQARw,
                            CodecFourCcQARv, CodecFourCcQARu, CodecFourCcQARt, CodecFourCcQARs,
                            CodecFourCcQARr, CodecFourCcQARq, CodecFourCcQARk, CodecFourCcQARj,
                            CodecFourCcQARi, CodecFourCcQARL, CodecFourCcJQ03, CodecFourCcJQ04};
    for (Call call : calls) {
        uint32_t code = 0;
        uint16_t tag = 0;
        // Each output is optional by itself: null for both, then for either one, while the output
        // that is present must still be filled. Both variables start at zero for every function,
        // so a value left by the previous one cannot pass.
        EXPECT_EQ(call(nullptr, nullptr), QAR_OK);
        EXPECT_EQ(call(&code, nullptr), QAR_OK);
        EXPECT_EQ(call(nullptr, &tag), QAR_OK);
        EXPECT_NE(code, 0u);
        EXPECT_EQ(tag, QAR_WAVE_FORMAT_TAG);
    }
    EXPECT_EQ(CodecQueryCapability(0xFFFFFFFFu, nullptr), QAR_OK);
    EXPECT_EQ(CodecQueryExtension(nullptr), QAR_EXTENSION_ANSWER);
    // For areas 4 and 0xFFFFFFFF null outputs are accepted, whereas areas 0, 1 and 3 below are
    // refused although their outputs are valid. A refusal must leave all three outputs at their
    // starting values.
    EXPECT_EQ(CodecGetTable(4, nullptr, nullptr, nullptr), QAR_OK);
    EXPECT_EQ(CodecGetTable(0xFFFFFFFFu, nullptr, nullptr, nullptr), QAR_OK);
    for (uint32_t area : {0u, 1u, 3u}) {
        uint32_t count = 55;
        uint16_t width = 66;
        // The address of count serves only as a recognisable non-null value, to show that the
        // refused call did not replace the pointer.
        const void *table = &count;
        EXPECT_EQ(CodecGetTable(area, &count, &width, &table), QAR_ERROR_AREA_TOO_SMALL);
        EXPECT_EQ(count, 55u);
        EXPECT_EQ(width, 66);
        EXPECT_EQ(table, &count);
    }
}

// --- Arbitrary bytes ------------------------------------------------------------------

class ArbitraryBytes : public ::testing::TestWithParam<int> {};

// Rings of every awkward size, random contents, cursors anywhere inside: a long
// run of frames of any type, crossing the ring's end again and again.
TEST_P(ArbitraryBytes, AnyRingDecodesToFiniteBoundedOutput) {
    const Entry e = DescribeEntry(GetParam());
    const uint16_t frame = e.FrameBytes();
    // The first four sizes are there for frames that lap the ring or just miss fitting. In a
    // one-byte ring a frame of 743 bits, for example, would move the cursor by 743 % 8 = 7 bits.
    // The sizes next to the frame's own make each start drift a little, and 65535 is the largest
    // size the field can state.
    const uint16_t sizes[] = {1, 2, 7, static_cast<uint16_t>(frame - 1), frame, static_cast<uint16_t>(frame + 1),
                              static_cast<uint16_t>(3 * frame + 5), 65535};
    Random rng{0xB17E5u + static_cast<uint64_t>(e.index)};
    std::vector<int16_t> pcm(e.PcmCount());
    for (uint16_t size : sizes) {
        SCOPED_TRACE(::testing::Message() << "ring of " << size << " bytes");
        std::vector<uint8_t> ring(size);  // exactly sized: a sanitizer build sees any access outside
        for (uint8_t &b : ring) b = rng.Byte();
        // The last-bit start puts only the first bit of the type before the end: in a one-byte
        // ring it is bit 7 of byte 0, and in the largest ring bit 7 of byte 65534.
        for (BitCursor start : {BitCursor{0, 0}, CursorAt(8u * size - 1), CursorAt(rng.Below(8u * size))}) {
            // A new decoder for each start keeps a failure independent of what earlier rings left
            // in the state. Within the ten frames the state and the read cursor do carry on.
            Instance decoder(false, e.index);
            ASSERT_NE(decoder.handle, nullptr);
            StreamBuffer s{};
            s.packed = ring.data();
            s.packedSize = size;
            s.readCursor = start;
            for (int f = 0; f < 10; ++f) ASSERT_TRUE(DecodeChecked(decoder.handle, e, &s, &pcm)) << "frame " << f;
        }
    }
}

// Every FrameType, 9 .. 14 and the missing-frame mark included, at every bit
// offset, with its fields all zeros, all ones, alternating or random, and the
// frame running across the ring's end.
TEST_P(ArbitraryBytes, EveryFrameTypeAtEveryBitOffset) {
    const Entry e = DescribeEntry(GetParam());
    // Three bytes more than a frame, with the start in the middle. With a frame of 93 bytes the
    // ring has 96 and the start is byte 48, so 48 bytes lie before the end and the rest of the
    // frame continues from byte 0.
    const size_t ringSize = static_cast<size_t>(e.FrameBytes()) + 3;
    Random rng{0x7F7Eu + static_cast<uint64_t>(e.index)};
    std::vector<int16_t> pcm(e.PcmCount());
    // A single decoder takes all 16 * 4 * 8 = 512 frames, so each type also meets the state left
    // by the one before it, including that of a missing frame.
    Instance decoder(false, e.index);
    ASSERT_NE(decoder.handle, nullptr);
    for (int type = 0; type < 16; ++type) {
        for (int pattern = 0; pattern < 4; ++pattern) {
            std::vector<uint8_t> ring(ringSize);
            for (uint8_t &b : ring) b = pattern == 0 ? 0x00 : pattern == 1 ? 0xFF : pattern == 2 ? 0xAA : rng.Byte();
            for (uint8_t offset = 0; offset < 8; ++offset) {
                SCOPED_TRACE(::testing::Message() << "type " << type << " pattern " << pattern << " offset " << int(offset));
                const BitCursor start{static_cast<uint16_t>(ringSize / 2), offset};  // the frame wraps
                // Bits of earlier stamps stay in the ring, but only up to 7 bits behind the new
                // start. The frame ends at least 3 bytes short of a full lap, so it never reads
                // them and its fields keep the intended pattern.
                PutFrameType(&ring, start, type);
                StreamBuffer s{};
                s.packed = ring.data();
                s.packedSize = static_cast<uint16_t>(ringSize);
                s.readCursor = start;
                ASSERT_TRUE(DecodeChecked(decoder.handle, e, &s, &pcm));
            }
        }
    }
    // A long loss after all that: concealment stays finite and in range.
    std::vector<uint8_t> lost(4, 0xFF);
    // With all bits set, each group of 4 reads as type 15. The 40 frames use 160 bits, five laps
    // of this 32-bit ring, and the read cursor is carried from call to call.
    StreamBuffer s{};
    s.packed = lost.data();
    s.packedSize = static_cast<uint16_t>(lost.size());
    for (int f = 0; f < 40; ++f) ASSERT_TRUE(DecodeChecked(decoder.handle, e, &s, &pcm)) << "lost frame " << f;
}

// A ring smaller than a frame, or a frame that crosses the end of the largest
// ring: the encoder wraps and overwrites its own start but never leaves the ring.
TEST_P(ArbitraryBytes, EncoderWrapsFramesAroundAnyRing) {
    const Entry e = DescribeEntry(GetParam());
    Random rng{0xE11Cu + static_cast<uint64_t>(e.index)};
    std::vector<int16_t> input(e.PcmCount());
    // The same encoder goes through all the rings: the cursor belongs to the stream, so changing
    // rings between frames must not disturb the encoder.
    Instance encoder(true, e.index);
    ASSERT_NE(encoder.handle, nullptr);
    struct Ring {
        uint16_t size;
        uint32_t startBit;
    };
    // The starts leave few bits before the end: {2, 13} leaves three and 8 * 65535 - 1 just one,
    // so there the 4-bit type itself is split. From 8 * 65535 - 9 one bit goes into the
    // second-last byte, eight into the last, and the rest wraps.
    const Ring rings[] = {{1, 0}, {1, 7}, {2, 13}, {3, 5}, {static_cast<uint16_t>(e.FrameBytes() - 1), 3},
                          {65535, 8u * 65535 - 1}, {65535, 8u * 65535 - 9}};
    for (const Ring &r : rings) {
        SCOPED_TRACE(::testing::Message() << "ring of " << r.size << " bytes from bit " << r.startBit);
        std::vector<uint8_t> ring(r.size, 0);  // exactly sized
        StreamBuffer s{};
        s.packed = ring.data();
        s.packedSize = r.size;
        s.writeCursor = CursorAt(r.startBit);
        for (int f = 0; f < 3; ++f) {
            for (int16_t &v : input) v = rng.Sample();
            s.pcm = input.data();
            const uint32_t from = BitPosition(s.writeCursor);
            ASSERT_EQ(CodecEncodeFrame(encoder.handle, &s), QAR_OK);
            ASSERT_LT(s.writeCursor.byteIndex, r.size);
            ASSERT_LT(s.writeCursor.bitOffset, 8);
            // Only the cursor is checked, since in a ring shorter than the frame the later bits
            // overwrite the earlier ones and nothing decodable is left.
            ASSERT_EQ(BitPosition(s.writeCursor), (from + e.bitsPerFrame) % (8u * r.size));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Entries, ArbitraryBytes, ::testing::ValuesIn(AllEntries()));

// --- Degenerate encoder input ------------------------------------------------------------

enum class Signal { kSilence, kDcHigh, kDcLow, kAlternating, kNoise, kImpulse, kSquare, kOppositeChannels };

struct SignalCase {
    const char *name;
    Signal signal;
};

// Builds one interleaved frame. Only kNoise draws from rng, so the other signals leave the
// caller's random sequence where it was, and only kImpulse depends on the frame number.
std::vector<int16_t> MakeFrame(Signal signal, const Entry &e, int frame, Random *rng) {
    std::vector<int16_t> pcm(e.PcmCount(), 0);
    for (size_t i = 0; i < pcm.size(); ++i) {
        const size_t t = i / e.channels;
        switch (signal) {
            case Signal::kSilence: break;
            case Signal::kDcHigh: pcm[i] = 32767; break;
            case Signal::kDcLow: pcm[i] = -32768; break;
            // Flips at every sample time with both channels alike, which puts the energy at the
            // highest frequency the rate can carry.
            case Signal::kAlternating: pcm[i] = t % 2 ? -32767 : 32767; break;
            case Signal::kNoise: pcm[i] = rng->Sample(); break;
            // The impulse comes in the second frame, at sample 100 of each channel, so it follows
            // a fully silent frame; all the other frames are silent.
            case Signal::kImpulse: pcm[i] = frame == 1 && t == 100 ? 32767 : 0; break;
            // Three samples high and three low, a period of six: t = 0 to 2 gives 32767 and t = 3
            // to 5 gives -32768.
            case Signal::kSquare: pcm[i] = (t / 3) % 2 ? -32768 : 32767; break;
            // Uses the interleaved index and not t. In stereo one channel stays at the upper
            // extreme and the other at the lower; in mono the same expression alternates from
            // sample to sample.
            case Signal::kOppositeChannels: pcm[i] = i % 2 ? -32768 : 32767; break;
        }
    }
    return pcm;
}

class DegenerateInput : public ::testing::TestWithParam<SignalCase> {};

// Every entry on both arithmetic paths codes the signal frame after frame: each
// call returns (the frame counter reaches its end), writes exactly one frame of
// a valid FrameType, keeps its scratch within the arena, and the decoder gives
// finite, bounded samples back.
TEST_P(DegenerateInput, EveryEntryCodesItAndDecodesFinite) {
    const SignalCase &c = GetParam();
    constexpr int kFrames = 5;
    for (int entry : AllEntries()) {
        for (int path = 0; path < 2; ++path) {
            SCOPED_TRACE(::testing::Message() << "entry " << entry << (path ? " 16-bit path" : " float path"));
            const Entry e = DescribeEntry(entry);
            Instance encoder(true, entry, path), decoder(false, entry);
            ASSERT_NE(encoder.handle, nullptr);
            ASSERT_NE(decoder.handle, nullptr);
            const EncoderState *state = static_cast<const EncoderState *>(encoder.handle->state);
            // Makes sure the override took hold. Without this check both rounds could run the same
            // arithmetic and the other path would go untested unnoticed.
            ASSERT_EQ(state->integerPath, path);
            Random rng{static_cast<uint64_t>(entry * 2 + path)};
            // One byte more than a frame, so frames do not keep starting at bit 0. A frame of 743
            // bits would get a ring of 94 bytes, or 752 bits: the second one starts at bit 743 and
            // wraps to end at 734.
            std::vector<uint8_t> ring(e.FrameBytes() + 1u, 0);
            std::vector<int16_t> out(e.PcmCount());
            StreamBuffer enc{}, dec{};
            enc.packed = dec.packed = ring.data();
            enc.packedSize = dec.packedSize = static_cast<uint16_t>(ring.size());
            int framesCoded = 0;
            // Read after both opens, so that only the coding of frames is measured. The vectors
            // made inside the loop must not count, which holds only while the counter covers the
            // library's own heap.
            const long allocations = ReadHeapCounters().allocations;
            for (int f = 0; f < kFrames; ++f) {
                const std::vector<int16_t> in = MakeFrame(c.signal, e, f, &rng);
                const BitCursor from = enc.writeCursor;
                enc.pcm = const_cast<int16_t *>(in.data());
                ASSERT_EQ(CodecEncodeFrame(encoder.handle, &enc), QAR_OK);
                ++framesCoded;
                ASSERT_EQ(BitPosition(enc.writeCursor), (BitPosition(from) + e.bitsPerFrame) % (8u * ring.size()));
                // The encoder may write types 0 to 8 only. The decoder accepts the higher ones
                // too, so this has to be checked here, before decoding.
                ASSERT_LE(FrameTypeAt(ring, from), 8) << "frame " << f;
                // The decoder is pointed at the frame just written. It must read it now, since the
                // ring holds little more than one frame and the next one overwrites it.
                dec.readCursor = from;
                ASSERT_TRUE(DecodeChecked(decoder.handle, e, &dec, &out)) << "frame " << f;
            }
            EXPECT_EQ(framesCoded, kFrames);
            // Stores the largest scratch use in the test report under a name made of entry and
            // path, so that the room left below kEncoderArenaBytes can be followed without a
            // failure.
            RecordProperty("entry" + std::to_string(entry) + "_path" + std::to_string(path) + "_arena_high_water",
                           static_cast<int>(ScratchHighWaterBytes(state->arena)));
            EXPECT_EQ(ReadHeapCounters().allocations, allocations) << "frames allocate nothing";
            EXPECT_LE(ScratchHighWaterBytes(state->arena), kEncoderArenaBytes);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Signals, DegenerateInput,
    ::testing::Values(SignalCase{"Silence", Signal::kSilence}, SignalCase{"DcAtPlus32767", Signal::kDcHigh},
                      SignalCase{"DcAtMinus32768", Signal::kDcLow},
                      SignalCase{"AlternatingExtremes", Signal::kAlternating},
                      SignalCase{"FullScaleWhiteNoise", Signal::kNoise}, SignalCase{"SingleImpulse", Signal::kImpulse},
                      SignalCase{"FullScaleSquare", Signal::kSquare},
                      SignalCase{"OppositeExtremesPerChannel", Signal::kOppositeChannels}),
    [](const ::testing::TestParamInfo<SignalCase> &info) { return std::string(info.param.name); });

class DegenerateSequence : public ::testing::TestWithParam<int> {};

// A long run that jumps between the degenerate signals frame by frame, so the
// state the encoder and decoder carry (predictors, level memories, transient
// detector, block switching) meets every extreme after every other.
TEST_P(DegenerateSequence, JumpsBetweenExtremesStayInBounds) {
    const Entry e = DescribeEntry(GetParam());
    const Signal signals[] = {Signal::kSilence, Signal::kDcHigh,  Signal::kDcLow,  Signal::kAlternating,
                              Signal::kNoise,   Signal::kImpulse, Signal::kSquare, Signal::kOppositeChannels};
    for (int path = 0; path < 2; ++path) {
        SCOPED_TRACE(path ? "16-bit path" : "float path");
        Instance encoder(true, e.index, path), decoder(false, e.index);
        ASSERT_NE(encoder.handle, nullptr);
        ASSERT_NE(decoder.handle, nullptr);
        Random rng{0x5E0u + static_cast<uint64_t>(e.index * 2 + path)};
        std::vector<uint8_t> ring(2u * e.FrameBytes() + 3, 0);
        std::vector<int16_t> out(e.PcmCount());
        StreamBuffer enc{}, dec{};
        enc.packed = dec.packed = ring.data();
        enc.packedSize = dec.packedSize = static_cast<uint16_t>(ring.size());
        for (int f = 0; f < 48; ++f) {
            // The bound must equal the length of the signals array, here and in the second draw
            // below.
            const Signal signal = signals[rng.Below(8)];
            // Now and then a whole frame of one extreme, now and then a frame cut in two.
            std::vector<int16_t> in = MakeFrame(signal, e, f, &rng);
            // In about one frame of three, the second half is replaced by that of another signal,
            // so the jump between extremes falls inside a frame and not only on its border.
            if (rng.Below(3) == 0) {
                const std::vector<int16_t> other = MakeFrame(signals[rng.Below(8)], e, f, &rng);
                std::copy(other.begin() + static_cast<long>(other.size() / 2), other.end(),
                          in.begin() + static_cast<long>(in.size() / 2));
            }
            const BitCursor from = enc.writeCursor;
            enc.pcm = in.data();
            ASSERT_EQ(CodecEncodeFrame(encoder.handle, &enc), QAR_OK) << "frame " << f;
            ASSERT_LE(FrameTypeAt(ring, from), 8) << "frame " << f;
            // Nothing sets the decoder's cursor in this test. It has to arrive at the encoder's
            // position by itself, frame after frame, which shows that both sides count the same
            // number of bits.
            ASSERT_TRUE(SameCursor(dec.readCursor, from));
            ASSERT_TRUE(DecodeChecked(decoder.handle, e, &dec, &out)) << "frame " << f;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Entries, DegenerateSequence, ::testing::ValuesIn(AllEntries()));

// --- Shared scratch under churn ------------------------------------------------------------

// Shared mode is process-wide and cannot be undone: the scenario runs in a child
// process. A failed check names its line on stderr and exits 1.
#define CHILD_CHECK(condition)                                                     \
    do {                                                                           \
        if (!(condition)) {                                                        \
            std::fprintf(stderr, "line %d: %s\n", __LINE__, #condition);           \
            std::fflush(stderr);                                                   \
            _exit(1);                                                              \
        }                                                                          \
    } while (0)

constexpr int kChurnEntries[] = {0, 4, 6, 8, 12, 14};
// The length of each reference. ChurnStep compares no instance beyond this many frames.
constexpr int kChurnFrames = 8;

// What private instances make of each entry's signal: the packed frames (each
// frame from byte 0 of its own ring) and the decoder's samples for them.
struct ChurnReference {
    Entry entry;
    // The outer index of this and the next two vectors is the frame number, so element f of each
    // belongs to the same frame.
    std::vector<std::vector<int16_t>> input;
    std::vector<std::vector<uint8_t>> packed;
    std::vector<std::vector<int16_t>> decoded;
};

// Must run while scratch is still private, since its results are what the shared mode is measured
// against. Each entry gets its own encoder and decoder pair, used for nothing else.
std::vector<ChurnReference> MakeChurnReferences() {
    std::vector<ChurnReference> refs;
    for (int entry : kChurnEntries) {
        ChurnReference r{DescribeEntry(entry), {}, {}, {}};
        Random rng{static_cast<uint64_t>(entry) + 31};
        Instance encoder(true, entry), decoder(false, entry);
        for (int f = 0; f < kChurnFrames; ++f) {
            std::vector<int16_t> in(r.entry.PcmCount());
            // The phase runs on from frame to frame through f * in.size(). The sine reaches 8000
            // and the noise, shifted right by 3, lies between -4096 and 4095, so the sum stays
            // well inside 16 bits.
            for (size_t i = 0; i < in.size(); ++i)
                in[i] = static_cast<int16_t>(8000.0 * std::sin(0.05 * double(i + f * in.size())) + (rng.Sample() >> 3));
            std::vector<uint8_t> ring(r.entry.FrameBytes(), 0);
            std::vector<int16_t> out(r.entry.PcmCount());
            StreamBuffer s{};
            s.pcm = in.data();
            s.packed = ring.data();
            s.packedSize = r.entry.FrameBytes();
            CodecEncodeFrame(encoder.handle, &s);
            // One stream serves both calls: the encoder moves the write cursor and leaves the read
            // cursor at 0, where this frame starts, so only the sample buffer has to change.
            s.pcm = out.data();
            CodecDecodeFrame(decoder.handle, &s);
            r.input.push_back(in);
            r.packed.push_back(ring);
            r.decoded.push_back(out);
        }
        refs.push_back(r);
    }
    return refs;
}

struct ChurnInstance {
    CodecHandle *handle;
    bool encoder;
    // An index into the references and not a catalogue entry: index 2 means the third element of
    // kChurnEntries.
    size_t reference;
    int frame;  // frames done
};

// One frame on an instance, checked against the private reference.
void ChurnStep(ChurnInstance *inst, const std::vector<ChurnReference> &refs) {
    const ChurnReference &r = refs[inst->reference];
    const int f = inst->frame % kChurnFrames;
    // After eight frames inst->frame stays at 8 and f is 0, so the instance does nothing more
    // until it is closed. Starting again from frame 0 would not match, because the codec's state
    // has moved on since.
    if (inst->frame > 0 && f == 0) return;  // the references cover one pass only
    std::vector<uint8_t> ring(r.entry.FrameBytes(), 0);
    std::vector<int16_t> out(r.entry.PcmCount());
    StreamBuffer s{};
    s.packed = ring.data();
    s.packedSize = r.entry.FrameBytes();
    if (inst->encoder) {
        s.pcm = const_cast<int16_t *>(r.input[f].data());
        CHILD_CHECK(CodecEncodeFrame(inst->handle, &s) == QAR_OK);
        CHILD_CHECK(ring == r.packed[f]);
    } else {
        // The decoder is given the reference's packed frame and not the output of a churned
        // encoder, so a fault in one kind cannot appear as a fault in the other. The stream
        // already points into ring, so the copy has to keep the same length.
        ring = r.packed[f];
        s.pcm = out.data();
        CHILD_CHECK(CodecDecodeFrame(inst->handle, &s) == QAR_OK);
        CHILD_CHECK(out == r.decoded[f]);
    }
    ++inst->frame;
}

void CloseChurnInstance(ChurnInstance *inst) {
    if (inst->encoder) {
        CHILD_CHECK(CodecCloseEncoder(&inst->handle) == QAR_OK);
    } else {
        CHILD_CHECK(CodecCloseDecoder(&inst->handle) == QAR_OK);
    }
}

// A fixed random sequence of opens and closes of both kinds, with frames on
// every live instance in between, and opens whose allocations fail while other
// instances are live. Every instance must code exactly as a private one does
// (so no arena works in a released or moved buffer, which a sanitizer build
// also reports directly), and the shared buffer must go when the last user does.
void SharedScratchChurn(const std::vector<ChurnReference> *refs) {
    // Runs in the child process and never returns: it ends either in a failed CHILD_CHECK or in
    // _exit(0). This count is the baseline for the last check.
    const long liveAtStart = ReadHeapCounters().live;
    CHILD_CHECK(EnableSharedScratch() == QAR_OK);
    CHILD_CHECK(IsScratchPrivate() == 0);
    // Bound as a reference so that each later check sees the current user count and buffer; a copy
    // would stay at the values from before the first open.
    const SharedScratchState &shared = ReadSharedScratchState();
    Random rng{20240601};
    std::vector<ChurnInstance> live;
    for (int step = 0; step < 160; ++step) {
        const uint32_t action = rng.Below(10);
        // Actions 0 to 3 open, 4 to 6 close and 7 to 9 run a frame on every instance. With seven
        // instances live an open turns into a close, and with none a close turns into an empty
        // round of frames, so the sequence cannot get stuck at either end.
        if (action < 4 && live.size() < 7) {
            const size_t ref = rng.Below(static_cast<uint32_t>(refs->size()));
            const bool encoder = rng.Below(2) == 0;
            const uint16_t index = static_cast<uint16_t>(2 * (*refs)[ref].entry.index);
            CodecHandle *h = nullptr;
            if (action == 0 && !live.empty()) {
                // An open that fails at some allocation: nothing changes for the live instances.
                const uint16_t usersBefore = shared.sharedUsers;
                const long liveBefore = ReadHeapCounters().live;
                // The failing allocation is drawn from 1 to 12 and switched off again right after
                // the open. An open that succeeds all the same is not an error: it joins the live
                // instances below.
                FailAllocationAfter(1 + rng.Below(12));
                const ResultCode rc = encoder ? CodecOpenEncoder(index, &h) : CodecOpenDecoder(index, &h);
                FailAllocationAfter(0);
                if (rc != QAR_OK) {
                    CHILD_CHECK(rc == QAR_ERROR_OPEN_FAILED && h == nullptr);
                    CHILD_CHECK(shared.sharedUsers == usersBefore);
                    CHILD_CHECK(ReadHeapCounters().live == liveBefore);
                    // Skips the checks at the end of the step, which is why the user count and the
                    // heap have just been compared here.
                    continue;
                }
            } else {
                CHILD_CHECK((encoder ? CodecOpenEncoder(index, &h) : CodecOpenDecoder(index, &h)) == QAR_OK);
            }
            live.push_back({h, encoder, ref, 0});
        } else if (action < 7 && !live.empty()) {
            // Picks any live instance and not the latest, so users of the shared buffer leave in
            // an order unrelated to the one they came in.
            const size_t k = rng.Below(static_cast<uint32_t>(live.size()));
            CloseChurnInstance(&live[k]);
            live.erase(live.begin() + static_cast<long>(k));
        } else {
            for (ChurnInstance &inst : live) ChurnStep(&inst, *refs);
        }
        // Holds after every step: one user per live instance, encoder or decoder, and a buffer
        // exactly as long as there is a user.
        CHILD_CHECK(shared.sharedUsers == live.size());
        CHILD_CHECK((shared.sharedBuffer == nullptr) == live.empty());
    }
    while (!live.empty()) {
        ChurnStep(&live.back(), *refs);
        CloseChurnInstance(&live.back());
        live.pop_back();
    }
    CHILD_CHECK(shared.sharedBuffer == nullptr && shared.sharedSize == 0);
    // The FFT tables are a process-wide cache and not the property of an instance, so they have to
    // go before the heap is counted.
    ReleaseFftTables();
    // Compared with <= because tables already cached when the baseline was read are counted in it,
    // and the release above frees those as well.
    CHILD_CHECK(ReadHeapCounters().live <= liveAtStart);
    // Leaves at once, without running the exit handlers and static destructors the child inherited
    // from the test program.
    _exit(0);
}

// GoogleTest runs suites whose name ends in DeathTest ahead of the others. The references are made
// in the parent while scratch is private, and the child works on its own copy of them.
TEST(SharedScratchDeathTest, ChurnOfOpensAndClosesCodesAsPrivateInstancesDo) {
    const std::vector<ChurnReference> refs = MakeChurnReferences();
    ASSERT_EQ(IsScratchPrivate(), 1);
    EXPECT_EXIT(SharedScratchChurn(&refs), ::testing::ExitedWithCode(0), "");
    EXPECT_EQ(IsScratchPrivate(), 1) << "the scenario ran in a child process";
}

// --- A failing heap ---------------------------------------------------------------------

class FailingHeap : public ::testing::TestWithParam<int> {};

// Every allocation of an open, in turn, fails: the open returns 6000 with a
// null handle and leaves nothing allocated; past the last one the open works.
TEST_P(FailingHeap, EveryOpenFailsCleanlyAtEveryAllocation) {
    const int entry = GetParam();
    for (int path = 0; path < 2; ++path) {
        for (bool encoder : {true, false}) {
            if (!encoder && path == 1) continue;  // the arithmetic path is the encoder's only
            SCOPED_TRACE(::testing::Message() << (encoder ? "encoder" : "decoder") << " path " << path);
            ReleaseFftTables();  // every close empties the process-wide cache; start from it empty
            const long baseline = ReadHeapCounters().live;
            // Counts from 1, as 0 switches the failure off. Each round lets the open get one
            // allocation further, so every cleanup path is visited in order.
            long failing = 1;
            for (;; ++failing) {
                // Bounds a loop that otherwise ends only when an open succeeds.
                ASSERT_LT(failing, 1000) << "the open never succeeded";
                CodecHandle *handle = reinterpret_cast<CodecHandle *>(uintptr_t(8));
                OverrideIntegerPath(path);
                FailAllocationAfter(failing);
                // Alternates between the two format indices of an entry, 6 and 7 for entry 3, so
                // both are opened under failure.
                const uint16_t index = static_cast<uint16_t>(2 * entry + (failing & 1));
                const ResultCode rc = encoder ? CodecOpenEncoder(index, &handle) : CodecOpenDecoder(index, &handle);
                // Switched off before anything else runs, so that the close and the next round
                // work with a sound heap.
                FailAllocationAfter(0);
                OverrideIntegerPath(-1);
                if (rc == QAR_OK) {
                    ASSERT_NE(handle, nullptr);
                    EXPECT_EQ(encoder ? CodecCloseEncoder(&handle) : CodecCloseDecoder(&handle), QAR_OK);
                    break;
                }
                ASSERT_EQ(rc, QAR_ERROR_OPEN_FAILED) << "allocation " << failing;
                ASSERT_EQ(handle, nullptr) << "allocation " << failing;
                // An open that failed late may already have put tables into the shared cache. They
                // belong to no handle, so they are dropped before the heap is compared with the
                // baseline.
                ReleaseFftTables();
                ASSERT_EQ(ReadHeapCounters().live, baseline) << "allocation " << failing << " failed";
            }
            // Here failing is the first round that succeeded. If the failure hook never fired, the
            // open would succeed in round 1 and every check above would be skipped, which this
            // bound catches.
            EXPECT_GT(failing, 10) << "an open makes many allocations";
            ReleaseFftTables();
            EXPECT_EQ(ReadHeapCounters().live, baseline);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Entries, FailingHeap, ::testing::ValuesIn(AllEntries()));

}  // namespace
