// Shared pieces of the fuzz targets: a reader that turns the fuzzer's bytes
// into choices, the catalogue facts the checks need, ring arithmetic, and a
// check that names the broken rule before it stops the run.
#ifndef QAR_FUZZ_FUZZ_SUPPORT_H
#define QAR_FUZZ_FUZZ_SUPPORT_H

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "qar/qar.h"

namespace fuzz {

// A failed rule is a finding: say which, then abort so libFuzzer keeps the input.
#define FUZZ_CHECK(condition, ...)                                                   \
    do {                                                                             \
        if (!(condition)) {                                                          \
            std::fprintf(stderr, "%s:%d: check failed: %s: ", __FILE__, __LINE__, #condition); \
            std::fprintf(stderr, __VA_ARGS__);                                       \
            std::fprintf(stderr, "\n");                                              \
            std::fflush(stderr);                                                     \
            std::abort();                                                            \
        }                                                                            \
    } while (0)

// Consumes the fuzzer's bytes front to back; past the end every read gives 0.
struct ByteReader {
    const uint8_t *data;
    size_t size;
    size_t at = 0;

    uint8_t U8() { return at < size ? data[at++] : 0; }
    uint16_t U16() {
        const uint16_t low = U8();
        return static_cast<uint16_t>(low | (U8() << 8));
    }
    uint32_t U32() {
        const uint32_t low = U16();
        return low | (static_cast<uint32_t>(U16()) << 16);
    }
    const uint8_t *Rest(size_t *count) {
        *count = at < size ? size - at : 0;
        return data + (at < size ? at : size);
    }
};

struct Entry {
    int index;
    int channels;
    int samplesPerFrame;
    int bitsPerFrame;
};

inline Entry DescribeEntry(int index) {
    FormatDescription d;
    std::memset(&d, 0, sizeof d);
    CodecGetFormatInfo(static_cast<uint16_t>(2 * index), &d);
    return {index, d.channelCount, d.samplesPerFrame, static_cast<int>(d.bitsPerFrame[0])};
}

// Bit position of a cursor in a ring, and the cursor of a bit position.
inline uint32_t BitPosition(BitCursor c) { return 8u * c.byteIndex + c.bitOffset; }
inline BitCursor CursorAt(uint32_t bit) {
    BitCursor c;
    c.byteIndex = static_cast<uint16_t>(bit / 8);
    c.bitOffset = static_cast<uint8_t>(bit % 8);
    return c;
}
inline bool InsideRing(BitCursor c, uint16_t ringSize) { return c.byteIndex < ringSize && c.bitOffset < 8; }

// The 4-bit FrameType at a cursor, read least-significant bit first with the wrap of the ring.
inline int FrameTypeAt(const uint8_t *ring, uint16_t ringSize, BitCursor c) {
    int type = 0;
    uint32_t bit = BitPosition(c);
    const uint32_t ringBits = 8u * ringSize;
    for (int k = 0; k < 4; ++k) {
        const uint32_t b = (bit + k) % ringBits;
        type |= ((ring[b / 8] >> (b % 8)) & 1) << k;
    }
    return type;
}

inline void CheckPcmInRange(const int16_t *pcm, size_t count, const char *what) {
    for (size_t i = 0; i < count; ++i) {
        FUZZ_CHECK(pcm[i] >= -32767 && pcm[i] <= 32767, "%s: sample %zu is %d", what, i, pcm[i]);
    }
}

inline void CheckFinite(const float *values, size_t count, const char *what) {
    for (size_t i = 0; i < count; ++i) {
        FUZZ_CHECK(std::isfinite(values[i]), "%s: value %zu is %g", what, i, static_cast<double>(values[i]));
    }
}

}  // namespace fuzz

#endif
