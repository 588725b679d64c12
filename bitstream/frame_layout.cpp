/*
 * Turns a variant's configuration into the ordered field lists of its frames, and moves single
 * fields between integers and a byte ring addressed by bit. ListFrameFields is the root: the Add
 * helpers push a record word and a width per field into a FieldSink, and BuildFrameLayout runs it
 * once per block kind to keep widths, counts and bit totals. AppendFillerFields has to run after
 * that, because BuildFrameLayout sets the counts afresh. WriteField and ReadField keep the same
 * kind of cursor, a byte position and a bit offset of 0 to 7, and wrap at the ring's end.
 */
#include "bitstream/frame_layout.h"

#include <cassert>

#include "api/variant_catalogue.h"

namespace {

void AdvanceByte(uint16_t ringSize, uint16_t *bytePos) {
    ++*bytePos;
    if (*bytePos >= ringSize) *bytePos = 0;
}

// Collects the fields of a list; keeps counting past the capacity so the
// caller can see that a list would not fit.
struct FieldSink {
    // Both arrays may be null, so a caller can ask for the words, the widths or just the count.
    int16_t *words;
    uint8_t *widths;
    int32_t count;

    void Add(int32_t word, int32_t width) {
        if (count < kMaxFrameFields) {
            if (words) words[count] = static_cast<int16_t>(word);
            if (widths) widths[count] = static_cast<uint8_t>(width);
        }
        // Counts even a field that was not stored, so a result above kMaxFrameFields tells the
        // caller that the list was cut.
        ++count;
    }
};

// Subvector i of n carries its share of `bits` as an A index (the odd bit)
// and a B index; the A words come first, the B words n words later.
void AddSubvectors(FieldSink *sink, int32_t firstWord, int32_t n, int32_t bits) {
    for (int32_t i = 0; i < n; ++i) {
        // With 10 bits over 4 subvectors the shares are 3, 3, 2, 2. A share of 3 gives an A index
        // of 2 bits and a B index of 1. A share of 1 leaves B with width 0: the field stays in the
        // list but takes no bits in the frame.
        const int32_t share = EvenShare(bits, n, i);
        sink->Add(firstWord + i, (share + 1) / 2);
        sink->Add(firstWord + n + i, share / 2);
    }
}

void AddEnvelope(FieldSink *sink, const VariantConfig *c, int32_t channel) {
    // Each channel owns 23 consecutive words, so channel 1 starts at 718 + 23 = 741: the set, the
    // first stage, then one word per split.
    const int32_t first = kRecordLsfRecords + kRecordLsfRecordWords * channel;
    sink->Add(first, c->lsfSetBits);
    sink->Add(first + 1, c->lsfFirstStageBits);
    for (int32_t s = 0; s < c->lsfSplitCount; ++s) sink->Add(first + 2 + s, c->lsfSecondStageBits);
}

void AddLongList(FieldSink *sink, const VariantConfig *c) {
    const int32_t channels = c->channelCount;
    // The order of these calls is the order of the bits in the frame; swapping two of them changes
    // the format for packer and unpacker alike.
    AddSubvectors(sink, kRecordResidualIndices, c->longSubvectorCount, c->longResidualBits);
    for (int32_t ch = 0; ch < channels; ++ch)
        for (int32_t k = 0; k < c->longLevelSplitCount; ++k)
            sink->Add(kRecordLevelIndices + ch * c->longLevelSplitCount + k, c->longLevelBits);
    for (int32_t ch = 0; ch < channels; ++ch) sink->Add(kRecordLevelChoices + ch, 1);
    for (int32_t ch = 0; ch < channels; ++ch) sink->Add(kRecordGainIndices + ch, c->globalGainBits);
    for (int32_t ch = 0; ch < channels; ++ch) AddEnvelope(sink, c, ch);
    AddSubvectors(sink, kRecordPeriodicIndices, c->periodicSubvectorCount, c->periodicBits);
    for (int32_t ch = 0; ch < channels; ++ch) {
        sink->Add(kRecordPitchIndices + ch, c->pitchBits);
        sink->Add(kRecordPeriodicGains + ch, c->periodicGainBits);
    }
}

// Medium and short lists share one shape: per-block levels, choices and gains.
void AddBlockList(FieldSink *sink, const VariantConfig *c, int32_t subvectors, int32_t residualBits,
                  int32_t blocks, int32_t splits, int32_t levelBits) {
    const int32_t channels = c->channelCount;
    AddSubvectors(sink, kRecordResidualIndices, subvectors, residualBits);
    for (int32_t ch = 0; ch < channels; ++ch)
        for (int32_t j = 0; j < blocks; ++j)
            for (int32_t k = 0; k < splits; ++k)
                sink->Add(kRecordLevelIndices + (ch * blocks + j) * splits + k, levelBits);
    for (int32_t ch = 0; ch < channels; ++ch)
        for (int32_t j = 0; j < blocks; ++j) sink->Add(kRecordLevelChoices + ch * blocks + j, 1);
    for (int32_t ch = 0; ch < channels; ++ch) {
        // A channel takes blocks + 1 gain words, the global gain first and then one per block.
        // With 8 blocks, channel 1 starts 9 words after channel 0.
        const int32_t first = kRecordGainIndices + ch * (blocks + 1);
        sink->Add(first, c->globalGainBits);
        for (int32_t j = 1; j <= blocks; ++j) sink->Add(first + j, c->blockGainBits);
    }
    for (int32_t ch = 0; ch < channels; ++ch) AddEnvelope(sink, c, ch);
}

}  // namespace

void WriteField(uint8_t *ring, uint16_t ringSize, uint16_t *bytePos, uint8_t *bitOff, uint16_t value, int width) {
    assert(width >= 0 && width <= 16);
    // A rejected call leaves the cursor where it is, which is what makes fields of width 0
    // harmless.
    if (!ring || *bytePos >= ringSize || width <= 0) return;
    if (width > 16) width = 16;
    // A value wider than its field is cut to the field rather than spilling
    // into the fields next to it.
    const uint32_t bits = value & ((1u << width) - 1u);
    uint32_t offset = *bitOff & 7u;
    // The bits below the cursor belong to the field before; whatever lies at
    // and above it is stale, so a frame may start mid-byte in a used ring.
    const uint32_t kept = ring[*bytePos] & ((1u << offset) - 1u);
    ring[*bytePos] = static_cast<uint8_t>(kept | (bits << offset));
    uint32_t shift = 8 - offset;
    offset += static_cast<uint32_t>(width);
    // A field may touch up to three bytes. Writing 22 (10110) in 5 bits at offset 6 puts its low
    // bits 10 in the current byte; shift is then 2 and offset 11, so the next byte gets 22 >> 2 =
    // 5 and the offset ends at 3.
    while (offset > 8) {
        AdvanceByte(ringSize, bytePos);
        offset -= 8;
        ring[*bytePos] = static_cast<uint8_t>(bits >> shift);  // a fresh byte: overwritten, not ORed
        shift += 8;
    }
    // A byte filled exactly moves the cursor on but leaves the next byte untouched; the next field
    // overwrites its stale bits.
    if (offset == 8) {
        offset = 0;
        AdvanceByte(ringSize, bytePos);
    }
    *bitOff = static_cast<uint8_t>(offset);
}

void ReadField(const uint8_t *ring, uint16_t ringSize, uint16_t *bytePos, uint8_t *bitOff, uint16_t *valueOut,
               int width) {
    assert(width >= 0 && width <= 16);
    *valueOut = 0;
    if (!ring || *bytePos >= ringSize || width <= 0) return;
    if (width > 16) width = 16;
    const uint32_t mask = (1u << width) - 1u;
    uint32_t offset = *bitOff & 7u;
    uint32_t value = (static_cast<uint32_t>(ring[*bytePos]) >> offset) & mask;
    uint32_t shift = 8 - offset;
    offset += static_cast<uint32_t>(width);
    while (offset > 8) {
        AdvanceByte(ringSize, bytePos);
        // Masks with the part of the field still to come, so bits of the following field in the
        // same byte stay out. For 5 bits at offset 6, two bits come from the first byte, and mask
        // >> 2 = 7 takes three more, placed from bit 2 up.
        value |= ((mask >> shift) & ring[*bytePos]) << shift;
        shift += 8;
        offset -= 8;
    }
    if (offset == 8) {
        offset = 0;
        AdvanceByte(ringSize, bytePos);
    }
    *bitOff = static_cast<uint8_t>(offset);
    *valueOut = static_cast<uint16_t>(value);
}

void SplitEvenly(uint8_t *bitCountsOut, int32_t *lengthsOut, int32_t n, int32_t totalBits, int32_t length,
                 int32_t blocks) {
    // With n = 0 the loop does not run, so EvenShare never divides by zero here.
    for (int32_t i = 0; i < n; ++i) {
        if (bitCountsOut) bitCountsOut[i] = static_cast<uint8_t>(EvenShare(totalBits, n, i));
        if (lengthsOut) lengthsOut[i] = EvenShare(length * blocks, n, i);
    }
}

bool HasSparseField(const VariantConfig *config) { return config->bitRateKbps != 6; }

bool HonoursSparseField(const VariantConfig *config) {
    // The stereo variants at 32, 40 and 48 kbit/s per channel never thin
    // their spectrum out, whatever the frame carries.
    const int32_t totalRate = config->channelCount * config->bitRateKbps;
    return HasSparseField(config) && totalRate != 64 && totalRate != 80 && totalRate != 96;
}

int32_t ListFrameFields(const VariantConfig *c, int32_t blockKind, int16_t *words, uint8_t *widths) {
    FieldSink sink = {words, widths, 0};
    // The FrameType stays first in each list: the unpacker has to read it before it knows which
    // list applies.
    sink.Add(kRecordFrameType, 4);
    if (blockKind != kBlockShort && HasSparseField(c)) sink.Add(kRecordSparseMode, 2);
    switch (blockKind) {
        case kBlockLong:
            AddLongList(&sink, c);
            break;
        case kBlockMedium:
            AddBlockList(&sink, c, c->mediumSubvectorCount, c->mediumResidualBits, c->mediumBlocksPerChannel,
                         c->mediumLevelSplitCount, c->mediumLevelBits);
            break;
        default:
            AddBlockList(&sink, c, c->shortSubvectorCount, c->shortResidualBits, c->shortBlocksPerChannel,
                         c->shortLevelSplitCount, c->shortLevelBits);
            break;
    }
    return sink.count;
}

void BuildFrameLayout(ScratchArena *, FrameLayout *layout, const VariantConfig *config) {
    for (int32_t kind = 0; kind < 3; ++kind) {
        int32_t count = ListFrameFields(config, kind, nullptr, layout->widths[kind]);
        assert(count <= kMaxFrameFields && "a field list outgrows the frame layout");
        // Keeps the loop below, and later users of fieldCount, inside the widths array when
        // asserts are compiled out.
        if (count > kMaxFrameFields) count = kMaxFrameFields;
        uint32_t total = 0;
        for (int32_t k = 0; k < count; ++k) total += layout->widths[kind][k];
        layout->fieldCount[kind] = static_cast<int16_t>(count);
        layout->totalBits[kind] = static_cast<uint16_t>(total);
    }
}

void AppendFillerFields(FrameLayout *layout, const VariantLookup *variant) {
    for (int32_t kind = 0; kind < 3; ++kind) {
        // At most two filler fields go after the listed ones. They have no record word; the packer
        // recognises them by their place past the end of the list. A second call would append them
        // again.
        for (int32_t f = 0; f < variant->fillerCount && f < 2; ++f) {
            const int32_t count = layout->fieldCount[kind];
            assert(count < kMaxFrameFields);
            if (count >= kMaxFrameFields) break;
            layout->widths[kind][count] = variant->fillerBits[f];
            layout->fieldCount[kind] = static_cast<int16_t>(count + 1);
            layout->totalBits[kind] = static_cast<uint16_t>(layout->totalBits[kind] + variant->fillerBits[f]);
        }
    }
}
