// The decoder instance: configuration and tables built at open, the state
// carried from frame to frame, and the concealment counters.
#ifndef QAR_DECODER_DECODER_STATE_H
#define QAR_DECODER_DECODER_STATE_H

#include <cstdint>

#include "api/scratch_arena.h"
#include "api/variant_config.h"
#include "bitstream/frame_budget.h"
#include "bitstream/frame_layout.h"
#include "dsp/harmonics.h"
#include "dsp/lapped_transform.h"
#include "dsp/working_codebooks.h"

constexpr uint32_t kDecoderArenaBytes = 138500;
constexpr int32_t kOutputBufferFloats = 5112;

struct LsfDequantiser {
    float *codebook;        // 80 rows of 20, as the encoder's quantiser tables
    float *predictor;       // 2 rows of 20
    int32_t predictionDepth;  // -1 at open
    float lastLsf[2][21];   // each channel's last dequantised frequencies (1-based)
};

struct DecoderState {
    VariantConfig config;
    float *outputBuffer;          // the frame's samples, channel after channel
    float *lsfPredictorMemory;    // 2 x 21
    LsfDequantiser *lsfDequantiser;
    float *overlapBuffer;         // L per channel
    float *longLevelMemory, *mediumLevelMemory, *shortLevelMemory;  // 128, 40, 20
    SubvectorLayout *subvectorLayout;  // three sections: long, medium, short
    float *envelopeRamps;         // 56
    PeriodicLayout *periodicLayout;
    ScratchArena *arena;
    FrameLayout *frameLayout;
    float *spectrum;              // the decoded spectrum, K x L
    float *concealWindow;
    float *mediumTransitionWindow, *shortTransitionWindow;  // L each
    int32_t concealWindowLength;
    int32_t missingFrames;
    int32_t framesConcealed;
    int32_t previousFrameType;
    WorkingCodebooks codebooks;
    HarmonicConfig harmonic;
    BlockWindows windows;
    float frequencyCosineTable[4096];
    InterleaveTables interleave;
};

int InitDecoderState(DecoderState **stateSlot, uint32_t variantCode);
// The same with the table set `set` in place of the library's (the codebook
// trainer's decoders; null keeps the library's).
int InitDecoderStateWithSet(DecoderState **stateSlot, uint32_t variantCode, const CodebookSet *set);
int ReleaseDecoderState(DecoderState **stateSlot);

// Unpacks are done by the entry point; this synthesises (or conceals) one frame into outputBuffer.
void SynthesiseFrame(ScratchArena *arena, FrameRecord *record, float *output, DecoderState *state);

#endif
