// Field widths of the packed frame per block kind, and the packer and
// unpacker that write a FrameRecord into the host's ring and read it back.
#ifndef QAR_BITSTREAM_FRAME_LAYOUT_H
#define QAR_BITSTREAM_FRAME_LAYOUT_H

#include <cstdint>

#include "api/scratch_arena.h"
#include "api/variant_config.h"
#include "bitstream/frame_record.h"

constexpr int kMaxFrameFields = 700;

// List index 0 long, 1 medium, 2 short (the BlockKind).
struct FrameLayout {
    int16_t fieldCount[3];
    uint16_t totalBits[3];
    uint8_t widths[3][kMaxFrameFields];
};
static_assert(sizeof(FrameLayout) == 2112, "FrameLayout is 2112 bytes");

// Writes `width` (1..16) bits of value least-significant bit first at (*bytePos, *bitOff).
void WriteField(uint8_t *ring, uint16_t ringSize, uint16_t *bytePos, uint8_t *bitOff, uint16_t value, int width);
void ReadField(const uint8_t *ring, uint16_t ringSize, uint16_t *bytePos, uint8_t *bitOff, uint16_t *valueOut,
               int width);

// bitCountsOut[i] = (totalBits + n - 1 - i) / n, lengthsOut[i] = (n + length * blocks - 1 - i) / n.
void SplitEvenly(uint8_t *bitCountsOut, int32_t *lengthsOut, int32_t n, int32_t totalBits, int32_t length,
                 int32_t blocks);

// The share of `total` that item i of n gets when it is split as evenly as
// possible, the first total mod n items taking one more. Bit counts and
// subvector lengths are both split by this one rule.
inline int32_t EvenShare(int32_t total, int32_t n, int32_t i) { return (total + n - 1 - i) / n; }

// Whether the frames of this variant carry the 2-bit sparse flag after the
// FrameType (short-block frames never do).
bool HasSparseField(const VariantConfig *config);
// Whether the decoder acts on that flag (thins long and medium blocks out to
// their strongest coefficients) rather than reading it as 0.
bool HonoursSparseField(const VariantConfig *config);

// The record word a field carries, for the fields without one (filler).
constexpr int16_t kNoRecordWord = -1;
// The field list of one block kind (0 long, 1 medium, 2 short), filler
// excluded, in frame order: the FrameRecord word each field carries and its
// width. Either output may be null; at most kMaxFrameFields entries are
// written. Returns the full number of fields of the list. This is the one
// definition of the frame's field order: the layout, the packer and the
// unpacker all walk it.
int32_t ListFrameFields(const VariantConfig *config, int32_t blockKind, int16_t *words, uint8_t *widths);

// Fills the three field lists from the configuration (the residual fields of
// the configuration must be set). The variant's filler is appended by
// AppendFillerFields.
void BuildFrameLayout(ScratchArena *arena, FrameLayout *layout, const VariantConfig *config);
void AppendFillerFields(FrameLayout *layout, const VariantLookup *variant);

// Encoder side: writes the record as one packed frame at the cursor.
void PackFrame(ScratchArena *arena, const FrameRecord *record, uint8_t *ring, uint16_t *bytePos, uint8_t *bitOff,
               uint16_t ringSize, const FrameLayout *layout, const VariantConfig *config);
// Decoder side: reads one frame at the cursor into the record. Returns the
// FrameType read (15 for a missing frame, of which only 4 bits are consumed).
int32_t UnpackFrame(ScratchArena *arena, FrameRecord *record, const uint8_t *ring, uint16_t *bytePos,
                    uint8_t *bitOff, uint16_t ringSize, const FrameLayout *layout, const VariantConfig *config);

#endif
