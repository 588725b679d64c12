// Opening and closing a decoder: every table is derived from the VariantCode by
// the same routines the encoder's set-up calls, so widths, interleave positions
// and codebooks agree without anything being transmitted.
#include "decoder/decoder_state.h"

#include <cmath>

#include "api/heap.h"
#include "decoder/decoder_stages.h"
#include "dsp/fft.h"
#include "dsp/lsf_reconstruction.h"

namespace {

constexpr float kInitialLevelMemory = 0.1f;  // the encoder's previous levels start at the same value
constexpr int32_t kLsfCodebookFloats = 1600;
constexpr int32_t kLsfPredictorFloats = 40;
// One row of 21 floats per channel, the stride at which DequantiseChannelLsf steps through the
// predictor memory.
constexpr int32_t kLsfMemoryFloats = 2 * 21;
// A fixed size, while the synthesis indexes the buffer by channel * L, so channelCount *
// longBlockLength must not exceed 4096.
constexpr int32_t kOverlapFloats = 4096;
// Capacities, not lengths in use: band count times channel count must stay within them, because
// FillLevelMemory does no bounds check.
constexpr int32_t kLongLevelFloats = 128, kMediumLevelFloats = 40, kShortLevelFloats = 20;

// The slot is written before the test, so after a failure it holds null rather than a stale
// pointer. No constructors run, so T must be usable as zeroed memory.
template <typename T>
bool AllocateArray(T **slot, int32_t count) {
    *slot = static_cast<T *>(AllocateZeroed(sizeof(T) * static_cast<size_t>(count)));
    return *slot != nullptr;
}

int32_t ConcealWindowLengthOf(int32_t sampleRateKhz) {
    switch (sampleRateKhz) {
        case 8: return 261;
        case 11: return 361;
        case 16: return 523;
        case 22: return 721;
        default: return 1435;
    }
}

// Dividing by n + 1 and starting at i = 1 leaves out the two zero end points. For n = 261 the
// middle sample, i = 131, has an angle of pi and a value of 0.5 * (1 + 1) = 1.
void FillHann(float *window, int32_t n) {
    for (int32_t i = 1; i <= n; ++i) {
        const long double angle = static_cast<long double>(kConcealWindowAngle) * i / (n + 1);
        window[i - 1] = static_cast<float>(static_cast<long double>(kConcealWindowScale) *
                                           (static_cast<long double>(kConcealWindowOffset) - std::cos(angle)));
    }
}

// zeros, then the slope of `slopeLength` values, then ones up to L.
void FillTransitionWindow(float *window, int32_t longLength, int32_t zeros, const float *slope,
                          int32_t slopeLength) {
    // One index runs through all three loops, so zeros + slopeLength must not exceed longLength;
    // the slope loop itself has no check against the window's end.
    int32_t k = 0;
    for (; k < zeros; ++k) window[k] = 0.0f;
    for (int32_t j = 0; j < slopeLength; ++j, ++k) window[k] = slope[j];
    for (; k < longLength; ++k) window[k] = 1.0f;
}

void FillLevelMemory(float *memory, int32_t count) {
    for (int32_t i = 0; i < count; ++i) memory[i] = kInitialLevelMemory;
}

// Returns 1 at the first failure and frees nothing, leaving the partial state to
// ReleaseDecoderState. The order matters: the arena serves the table builders, the codebooks feed
// the LSF tables, and the block windows supply the slopes of the transition windows.
int BuildDecoderState(DecoderState *s, const CodebookSet *trainedSet) {
    VariantConfig &c = s->config;
    if (CreateScratchArena(&s->arena, kDecoderArenaBytes, nullptr)) return 1;
    if (!AllocateArray(&s->frameLayout, 1)) return 1;

    const CodebookSet *set =
        trainedSet ? trainedSet : SelectCodebookSet(c.sampleRateKhz, c.bitRateKbps, c.generation);
    if (!set) return 1;
    if (BuildFloatCodebooks(&s->codebooks, set, &c.parameters->tableSizes, kCodebookEnergyScale)) return 1;

    if (!AllocateArray(&s->subvectorLayout, 3) || !AllocateArray(&s->periodicLayout, 1)) return 1;
    if (BuildFrameTables(s->arena, &c, &s->interleave, s->subvectorLayout, s->periodicLayout)) return 1;

    if (!AllocateArray(&s->outputBuffer, kOutputBufferFloats)) return 1;
    if (!AllocateArray(&s->spectrum, c.channelCount * c.longBlockLength)) return 1;
    if (!AllocateArray(&s->lsfPredictorMemory, kLsfMemoryFloats)) return 1;
    // The first frame overlap-adds onto this buffer before anything has been stored in it, so it
    // relies on starting as silence.
    if (!AllocateArray(&s->overlapBuffer, kOverlapFloats)) return 1;
    if (!AllocateArray(&s->lsfDequantiser, 1)) return 1;
    LsfDequantiser *lsf = s->lsfDequantiser;
    if (!AllocateArray(&lsf->codebook, kLsfCodebookFloats) || !AllocateArray(&lsf->predictor, kLsfPredictorFloats))
        return 1;
    BuildLsfQuantiserTables(s->arena, s->codebooks.lsfSourceTable, &c, lsf->codebook, lsf->predictor);
    // DequantiseChannelLsf increments this at channel 0 before testing it: the first frame sees 0
    // and uses no prediction, the second sees 1, and it is held at 1 from then on.
    lsf->predictionDepth = -1;

    BuildFrequencyCosineTable(s->frequencyCosineTable, c.longBlockLength);
    BuildBlockWindows(&s->windows, c.longBlockLength, c.mediumBlockLength, c.shortBlockLength);

    if (!AllocateArray(&s->longLevelMemory, kLongLevelFloats) ||
        !AllocateArray(&s->mediumLevelMemory, kMediumLevelFloats) ||
        !AllocateArray(&s->shortLevelMemory, kShortLevelFloats))
        return 1;
    FillLevelMemory(s->longLevelMemory, c.longBandCount * c.channelCount);
    FillLevelMemory(s->mediumLevelMemory, c.mediumBandCount * c.channelCount);
    FillLevelMemory(s->shortLevelMemory, c.shortBandCount * c.channelCount);
    if (!AllocateArray(&s->envelopeRamps, kEnvelopeRampCount)) return 1;
    BuildEnvelopeRamps(s->envelopeRamps);
    s->harmonic = HarmonicConfigOfVariant(c);

    const int32_t L = c.longBlockLength, M = c.mediumBlockLength, S = c.shortBlockLength;
    s->concealWindowLength = ConcealWindowLengthOf(c.sampleRateKhz);
    if (!AllocateArray(&s->concealWindow, s->concealWindowLength)) return 1;
    FillHann(s->concealWindow, s->concealWindowLength);
    if (!AllocateArray(&s->mediumTransitionWindow, L) || !AllocateArray(&s->shortTransitionWindow, L)) return 1;
    // (L - M) / 2 zeros, M slope values and (L - M) / 2 ones make up L, with the slope centred on
    // L / 2.
    FillTransitionWindow(s->mediumTransitionWindow, L, (L - M) / 2, s->windows.mediumWindow, M);
    // The slope is only S / 2 long, so S / 4 more zeros keep it centred. With L = 2048 and S =
    // 256, for example, there are 64 + 896 = 960 zeros, 128 slope values and 960 ones.
    FillTransitionWindow(s->shortTransitionWindow, L, S / 4 + (L - S) / 2, s->windows.shortWindow, S / 2);

    BuildFrameLayout(s->arena, s->frameLayout, &c);
    AppendFillerFields(s->frameLayout, c.lookup);
    return 0;
}

}  // namespace

// The offsets are shared with the envelope evaluation: rising and falling ramps start at 0 and 8
// (eighths), 16 and 31 (sixteenths), 46 and 48 (halves), 50 and 53 (quarters). Entries 7, 15, 47
// and 49 are gaps that stay zero.
void BuildEnvelopeRamps(float *ramps) {
    for (int32_t i = 0; i < kEnvelopeRampCount; ++i) ramps[i] = 0.0f;
    for (int32_t i = 1; i <= 7; ++i) {
        // Weight i / 8 sits at index i - 1, so a reader can take every second entry for a span of
        // 4: its first step reads index 1, which is 2 / 8 = 0.25.
        ramps[i - 1] = static_cast<float>(i) * kRampStep8;
        ramps[8 + i - 1] = 1.0f - static_cast<float>(i) * kRampStep8;
    }
    for (int32_t j = 1; j <= 15; ++j) {
        ramps[16 + j - 1] = static_cast<float>(j) * kRampStep16;
        ramps[31 + j - 1] = 1.0f - static_cast<float>(j) * kRampStep16;
    }
    ramps[46] = kRampStep2;
    ramps[48] = 1.0f - kRampStep2;
    for (int32_t k = 1; k <= 3; ++k) {
        ramps[50 + k - 1] = static_cast<float>(k) * kRampStep4;
        ramps[53 + k - 1] = 1.0f - static_cast<float>(k) * kRampStep4;
    }
}

int InitDecoderState(DecoderState **stateSlot, uint32_t variantCode) {
    return InitDecoderStateWithSet(stateSlot, variantCode, nullptr);
}

int InitDecoderStateWithSet(DecoderState **stateSlot, uint32_t variantCode, const CodebookSet *set) {
    if (!stateSlot) return 1;
    *stateSlot = nullptr;
    VariantConfig config;
    // Runs before any allocation, so a rejected code leaves the caller's slot null.
    if (DeriveVariantConfig(variantCode, &config)) return 1;
    // The concealment counters are set nowhere else during opening; they must start at zero, or
    // the first frame would be treated as following a loss.
    DecoderState *state = static_cast<DecoderState *>(AllocateZeroed(sizeof(DecoderState)));
    // Stored at once, so that a failure further on leaves everything built so far to the release.
    *stateSlot = state;
    if (!state) return 1;
    state->config = config;
    // The inverse transforms (complex, up to L/2 points) and the concealment's
    // L-sample real transforms find their tables built: no frame allocates.
    // The release lets go of the hold.
    if (HoldFftTables(config.longLog2)) return 1;
    return BuildDecoderState(state, set);
}

// Also accepts a state whose construction stopped halfway. The slot is cleared at the end, so a
// second call returns at once.
int ReleaseDecoderState(DecoderState **stateSlot) {
    if (!stateSlot || !*stateSlot) return 0;
    DecoderState *s = *stateSlot;
    ReleaseField(&s->longLevelMemory);
    ReleaseField(&s->mediumLevelMemory);
    ReleaseField(&s->shortLevelMemory);
    ReleaseField(&s->spectrum);
    ReleaseField(&s->overlapBuffer);
    ReleaseField(&s->lsfPredictorMemory);
    ReleaseField(&s->concealWindow);
    ReleaseField(&s->mediumTransitionWindow);
    ReleaseField(&s->shortTransitionWindow);
    // The two tables are reached through this struct, so they go before it, and the struct may not
    // exist yet after an early failure.
    if (s->lsfDequantiser) {
        ReleaseField(&s->lsfDequantiser->codebook);
        ReleaseField(&s->lsfDequantiser->predictor);
        ReleaseField(&s->lsfDequantiser);
    }
    ReleaseField(&s->subvectorLayout);
    ReleaseField(&s->envelopeRamps);
    ReleaseField(&s->periodicLayout);
    ReleaseCodebooks(&s->codebooks);
    ReleaseField(&s->outputBuffer);
    ReleaseField(&s->frameLayout);
    if (s->arena) ReleaseScratchArena(&s->arena);
    LetGoOfFftTables();
    // Comes last, since every release above reads its pointer from this block.
    ReleaseMemory(s);
    *stateSlot = nullptr;
    return 0;
}
