// The packer and the unpacker: a FrameRecord in, a packed frame out, and back.
#include <cassert>

#include "bitstream/frame_layout.h"

namespace {

// The FrameParameters of one frame and the record word behind each value.
struct FrameParameterScratch {
    // Entry k of both arrays belongs to field k of the frame. Filler fields get a value but no
    // word, so words is only valid up to the listed count.
    uint16_t values[kMaxFrameFields];
    int16_t words[kMaxFrameFields];
};

// Takes the scratch from the arena rather than the heap. Each push needs the matching
// PopParameters before the function returns.
FrameParameterScratch *PushParameters(ScratchArena *arena) {
    return PushScratchArray<FrameParameterScratch>(arena, 1);
}
void PopParameters(ScratchArena *arena) { PopScratchArray<FrameParameterScratch>(arena, 1); }

// Values in list order from the record; the filler fields after the list carry 0.
void BuildFrameParameters(const FrameRecord *record, const VariantConfig *config, const FrameLayout *layout,
                          int32_t blockKind, FrameParameterScratch *scratch) {
    const int32_t fieldCount = layout->fieldCount[blockKind];
    // The layout holds the widths but not the record words, so the list is walked again here, in
    // the same order that built the layout.
    int32_t listed = ListFrameFields(config, blockKind, scratch->words, nullptr);
    assert(listed <= fieldCount && "the layout was built for another configuration");
    if (listed > fieldCount) listed = fieldCount;
    for (int32_t k = 0; k < listed; ++k) {
        const int32_t value = record->words[scratch->words[k]];
#ifndef NDEBUG
        const int32_t width = layout->widths[blockKind][k];
        // A field of width 0 accepts only the value 0. Without asserts, WriteField cuts a value
        // that is too wide.
        assert(value >= 0 && value < (1 << width) && "a FrameRecord value does not fit its field");
#endif
        scratch->values[k] = static_cast<uint16_t>(value);
    }
    for (int32_t k = listed; k < fieldCount; ++k) scratch->values[k] = 0;
}

// The inverse of BuildFrameParameters; the filler values are dropped.
void DecodeFrameParameters(FrameParameterScratch *scratch, int32_t frameType, int32_t blockKind,
                           const FrameLayout *layout, const VariantConfig *config, FrameRecord *record) {
    int32_t listed = ListFrameFields(config, blockKind, scratch->words, nullptr);
    if (listed > layout->fieldCount[blockKind]) listed = layout->fieldCount[blockKind];
    // Short-block lists, and variants without the sparse field, do not store this word, so the
    // value of an earlier frame would otherwise remain in a reused record.
    record->words[kRecordSparseMode] = 0;
    for (int32_t k = 0; k < listed; ++k) record->words[scratch->words[k]] = scratch->values[k];
    record->words[kRecordFrameType] = frameType;
    // The block kind is not sent in the frame; it follows from the FrameType.
    record->words[kRecordBlockKind] = blockKind;
    // The two bits have been read already, which keeps the cursor in step, and only their effect
    // is dropped.
    if (!HonoursSparseField(config)) record->words[kRecordSparseMode] = 0;
}

}  // namespace

// Leaves the cursor just behind the frame, advanced by the sum of the field widths, so the next
// frame may start in the middle of a byte.
void PackFrame(ScratchArena *arena, const FrameRecord *record, uint8_t *ring, uint16_t *bytePos, uint8_t *bitOff,
               uint16_t ringSize, const FrameLayout *layout, const VariantConfig *config) {
    assert(record->words[kRecordFrameType] >= 0 && record->words[kRecordFrameType] <= kFrameMedium);
    // The block kind picks both the field list and the row of widths, so it must come from the
    // same FrameType that is written as the first field.
    const int32_t blockKind = BlockKindOfFrameType(record->words[kRecordFrameType]);
    FrameParameterScratch *scratch = PushParameters(arena);
    BuildFrameParameters(record, config, layout, blockKind, scratch);
    const uint8_t *widths = layout->widths[blockKind];
    for (int32_t k = 0; k < layout->fieldCount[blockKind]; ++k)
        WriteField(ring, ringSize, bytePos, bitOff, scratch->values[k], widths[k]);
    PopParameters(arena);
}

int32_t UnpackFrame(ScratchArena *arena, FrameRecord *record, const uint8_t *ring, uint16_t *bytePos,
                    uint8_t *bitOff, uint16_t ringSize, const FrameLayout *layout, const VariantConfig *config) {
    uint16_t frameType = 0;
    // Read on its own, with the width of 4 that ListFrameFields gives the first field, because it
    // decides how the remaining bits are divided.
    ReadField(ring, ringSize, bytePos, bitOff, &frameType, 4);
    if (frameType == kFrameMissing) {
        // Only the 4 bits are consumed; the record tells synthesis to conceal.
        record->words[kRecordFrameType] = kFrameMissing;
        // Returns before the scratch is pushed, so there is nothing to pop. The other words of the
        // record keep what they held.
        return kFrameMissing;
    }
    const int32_t blockKind = BlockKindOfFrameType(frameType);
    // Types 9 .. 14 are not window shapes; they are read as short-block frames.
    if (blockKind == kBlockShort) frameType = kFrameShort;
    FrameParameterScratch *scratch = PushParameters(arena);
    // Field 0 is already consumed, so the loop starts at 1 and this entry is filled by hand. For a
    // type such as 11 it holds 2, which is also the value returned.
    scratch->values[0] = frameType;
    const uint8_t *widths = layout->widths[blockKind];
    // Filler is read as well, though its values are dropped later, so that the cursor ends at the
    // start of the next frame.
    for (int32_t k = 1; k < layout->fieldCount[blockKind]; ++k)
        ReadField(ring, ringSize, bytePos, bitOff, &scratch->values[k], widths[k]);
    DecodeFrameParameters(scratch, frameType, blockKind, layout, config, record);
    PopParameters(arena);
    return frameType;
}
