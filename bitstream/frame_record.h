// The per-frame record of every index of a frame, shared by the encoder's
// stages, the packer, the unpacker and the decoder's synthesis.
#ifndef QAR_BITSTREAM_FRAME_RECORD_H
#define QAR_BITSTREAM_FRAME_RECORD_H

#include <cstdint>

// Word offsets inside FrameRecord::words.
enum FrameRecordWord : int32_t {
    kRecordResidualIndices = 0,     // word i: A index of subvector i, word n + i: its B index
    kRecordLevelIndices = 620,      // band-level codebook indices (at most 32)
    kRecordLevelChoices = 652,      // band-level prediction choices, one per block (at most 32)
    kRecordGainIndices = 684,       // gain indices (at most 34)
    kRecordLsfRecords = 718,        // 23 words per channel: set, first stage, split rows
    kRecordLsfRecordWords = 23,
    kRecordPitchIndices = 764,      // one per channel
    kRecordPeriodicIndices = 766,   // A indices, then B indices of the periodic subvectors
    kRecordPeriodicGains = 806,     // one per channel
    kRecordSparseMode = 808,
    kRecordFrameType = 809,
    kRecordBlockKind = 810,
    kRecordWordCount = 811,
};

struct FrameRecord {
    int32_t words[kRecordWordCount];
};

// FrameType values: window shapes 0..8; 15 marks a missing frame.
enum FrameTypeValue : int32_t {
    kFrameLong = 0,
    kFrameLongToShort = 1,
    kFrameShort = 2,
    kFrameShortToLong = 3,
    kFrameShortToMedium = 4,
    kFrameMediumToLong = 5,
    kFrameLongToMedium = 6,
    kFrameMediumToShort = 7,
    kFrameMedium = 8,
    kFrameMissing = 15,
};

enum BlockKindValue : int32_t { kBlockLong = 0, kBlockMedium = 1, kBlockShort = 2 };

// Which block kind a FrameType codes (types above 8 other than 15 read as short).
inline int32_t BlockKindOfFrameType(int32_t frameType) {
    switch (frameType) {
        case 0: case 1: case 3: case 5: case 6: return kBlockLong;
        case 4: case 7: case 8: return kBlockMedium;
        default: return kBlockShort;
    }
}

#endif
