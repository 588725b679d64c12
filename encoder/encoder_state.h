// The encoder instance: configuration, tables built at open, and the records
// the per-frame stages keep from frame to frame.
#ifndef QAR_ENCODER_ENCODER_STATE_H
#define QAR_ENCODER_ENCODER_STATE_H

#include <cstdint>

#include "api/scratch_arena.h"
#include "api/variant_config.h"
#include "bitstream/frame_budget.h"
#include "bitstream/frame_layout.h"
#include "dsp/harmonics.h"
#include "dsp/lapped_transform.h"
#include "dsp/working_codebooks.h"
#include "encoder/masking_model.h"
#include "encoder/stereo_error.h"
#include "qar/qar.h"

struct TrainingTap;  // encoder/training_tap.h

// Where the tuned encoder chooses differently from the reference encoder, the
// stage asks this; both profiles run the one pipeline.
struct EncoderState;
inline bool TunedProfile(const EncoderState *state);

constexpr uint32_t kEncoderArenaBytes = 92000;
constexpr int32_t kInputBufferFloats = 12288;
constexpr int32_t kWorkAreaFloats = 24610;

// Work-area buffers (float offsets), each indexed by coefficient, channel c from c * L.
enum WorkAreaBuffer : int32_t {
    kWorkLevels = 0,        // W0: reconstructed band level of every coefficient
    kWorkSpectrum = 4096,   // the frame's spectrum
    kWorkEnvelope = 8192,   // ENV
    kWorkPeriodic = 12288,  // W1: coded periodic component
    kWorkGains = 16384,     // W2: dequantised gains (34)
    kWorkWeights = 16418,   // W3
    kWorkValues = 20514,    // W4
};

struct FrameTypeState {
    int32_t previousFrameType;
    int32_t previousShortRequest;
    int32_t previousMediumRequest;
};

struct TransientDetectorState {
    float history[2][2050];     // positions 1 .. W hold the newest W samples; 0 stays 0
    float window[2048];         // detector window of W points
    double lagWeight;           // lag-1 weight of a 0.02 lag window
    float previousPredictor[2];
    float levelHistory[2][3];   // P, P1, P2
    float errorHistory[2][3];   // J, J1, J2
    int32_t carriedShortRequest;
    float thresholds[4];        // Pa, Pb, Pc, Pd
    float decay;
    int32_t windowLength, hop, errorSpan, levelSpan;  // W, H, U, G
};

// The pitch search's candidates, fixed by the configuration: built once at
// open as the bins each candidate's sampling pattern reads, in pattern order.
constexpr int32_t kMaxPitchCandidates = 128;
constexpr int32_t kMaxPitchPositions = 64;
struct PitchSearchGrid {
    int32_t candidateCount;
    int32_t binsRead;  // no candidate reads a bin at or beyond this one
    int32_t binCount[kMaxPitchCandidates];
    int16_t bins[kMaxPitchCandidates][kMaxPitchPositions];
};

struct CepstrumAnalysisState {
    float work[4098];
    float window[4096];
    float cepstralPowers[2048];
    float ratioHistories[8];
    int32_t previousSparse;
};

struct LsfSearchTables {
    double chebyshev[200];
    int32_t builtOrder;
    float cosineGrid[512];
};

struct LsfPredictorMemory {
    float channel[2][21];
};

struct LsfQuantiserTables {
    float *codebook;    // 80 rows of 20: first stage, then second stage
    float *predictor;   // 2 rows of 20
    int32_t predictionDepth;  // -1 at open
};

struct BandLevelMemory {
    float lastMediumLevels[2048];
    float lastShortLevels[1024];
    int32_t previousFrameType;
    float longEnergy[4096];
    float longPreviousLevels[128];
    float mediumEnergy[2048];
    float mediumPreviousLevels[40];
    float shortEnergy[1024];
    float shortPreviousLevels[20];
};

// Residual codebooks of the 16-bit path: rows padded to multiples of 8, each
// table 8-byte aligned inside its own allocation.
struct PaddedCodebooks {
    int16_t *codebook[6];       // long A, long B, short A, short B, medium A, medium B
    int16_t *energy[6];
    void *allocation[12];       // what to release
    int32_t longRowStride, shortRowStride, mediumRowStride;  // padded strides
};

// Residual codebooks and energies in columns for the 256-bit preselection
// (ArrangeCodebookColumns), set only when the instance takes those kernels.
struct ColumnCodebooks {
    float *codebook[6];         // long A, long B, short A, short B, medium A, medium B
    float *energy[6];
};

// Frames of history the tuned speech tilt's pause share is taken over (2 s at 44.1 kHz).
constexpr int32_t kPauseHistoryFrames = 43;

// The recent frames' energies (encoder/speech_tilt.cpp), oldest overwritten first.
struct PauseTracker {
    float energy[kPauseHistoryFrames];
    int32_t filled;
    int32_t next;
    float speechShare;  // 0 (music-like) to 1 (speech-like) for the current frame
    float silentSideCutShare;  // the share of the cut above 8 kHz for mono material in stereo
};

struct EncoderState {
    VariantConfig config;
    int32_t profile;                // QAR_PROFILE_*: REFERENCE at open
    int32_t exhaustiveSearch;       // 0 at open: K = 64 when set (the BEST profile sets it)
    int32_t integerPath;            // the arithmetic path this instance was built for
    int32_t wideKernels;            // the float search takes the 256-bit kernels
    int32_t shortLayoutSeparatesChannels;  // ShortLayoutSeparatesChannels of the variant
    const TrainingTap *trainingTap;  // null but in the trainer's instances (EncoderTrainingSetup)
    float *inputBuffer;             // three blocks of channelCount x L
    LsfQuantiserTables *lsfQuantiser;
    FrameTypeState *frameTypeState;
    TransientDetectorState *transientDetector;
    LsfSearchTables *lsfSearchTables;
    LsfPredictorMemory *lsfPredictorMemory;
    float *workArea;
    BandLevelMemory *bandLevelMemory;
    CepstrumAnalysisState *cepstrumAnalysis;
    TransformSet transform;
    SubvectorLayout *subvectorLayout;  // three sections: long, medium, short
    double *lagWindow;                 // 21 entries
    PeriodicLayout *periodicLayout;
    ScratchArena *arena;
    FrameLayout *frameLayout;
    WorkingCodebooks codebooks;
    PaddedCodebooks padded;
    ColumnCodebooks columns;
    HarmonicConfig harmonic;
    PitchSearchGrid pitchSearch;  // of the grid the variant searches
    BlockWindows windows;
    float frequencyCosineTable[4096];
    InterleaveTables interleave;
    MaskingTables masking;  // the tuned weights' auditory bands, by block kind
    StereoCross *stereoCross;  // stereo only: the tuned weights' cross factors for the residual search
    PauseTracker pauseTracker;  // the tuned speech tilt's pause history (zero at open)
    int32_t silentSideFrame;    // NoteSilentSide of the current frame
};

// What the codebook trainer (tools/train) opens one encoder with in place of
// the library's own: a table set, the share with which a residual row's energy
// enters the search score, and the tap through which it watches the
// quantisers. Each of them null or 0 keeps the library's.
struct EncoderTrainingSetup {
    const CodebookSet *codebookSet;
    float codebookEnergyScale;
    const TrainingTap *tap;
};

// 0 on success, 1 on any failure (the slot then holds what was built, for ReleaseEncoderState).
int InitEncoderState(EncoderState **stateSlot, uint32_t variantCode);
// The same for one of the trainer's instances; training may be null.
int InitEncoderStateForTraining(EncoderState **stateSlot, uint32_t variantCode, const EncoderTrainingSetup *training);
int ReleaseEncoderState(EncoderState **stateSlot);

// Codes the middle block of the input buffer into the record.
void EncodeFramePipeline(ScratchArena *arena, float *framePointer, FrameRecord *record, EncoderState *state);

// Copies `count` samples of one channel starting `start` samples into its part of
// the current block (start may be negative by whole blocks).
void GatherChannelSegment(int32_t start, int32_t count, int32_t channel, const float *framePointer,
                          float *destination, int32_t longLength, int32_t channelCount);
// The same span of a stereo frame as the mean of its two channels (the mid signal).
void GatherMidSegment(int32_t start, int32_t count, const float *framePointer, float *destination,
                      int32_t longLength);

// Binomial lag window: entries 0 .. n for a half-power width x (width / sampling rate).
void ComputeLagWindow(double *out, int32_t n, double x);
// Allocates the 21-entry lag window into *slot and fills entries 0 .. order; 1 when the allocation fails.
int BuildLagWindow(double **slot, float width, double sampleRate, int32_t order);

inline bool TunedProfile(const EncoderState *state) { return state->profile != QAR_PROFILE_REFERENCE; }

#endif
