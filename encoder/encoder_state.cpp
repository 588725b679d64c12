// Opening and closing an encoder: everything the frames need is built here,
// so that no frame touches the heap.
#include "encoder/encoder_state.h"

#include <cmath>

#include "api/heap.h"
#include "dsp/fft.h"
#include "encoder/analysis.h"
#include "encoder/lsf_quantiser.h"
#include "encoder/periodic_component.h"
#include "encoder/processor_check.h"
#include "encoder/silent_side_blocks.h"

namespace {

// The lag window is the binomial window C(2m, m - k) / C(2m, m): its transform,
// the kernel that smooths the power spectrum, is cos^(2m)(w / 2). Solving
// cos^(2m)(pi x) = 1/2 for m gives m = 0.5 ln 0.5 / ln cos(pi x), so the kernel
// falls to half power at the record's lag-window width (x = width / rate).
constexpr double kLagHalfPower = 0.5;  // Ka: the level the kernel reaches at the width
constexpr double kLagAngle = 3.14159265358979323846;  // Kb: the kernel's argument at x is pi x (= w / 2)
constexpr double kLagStep = 1.0;       // Kc: binomial factors step by one

constexpr int32_t kLagWindowEntries = 21;
constexpr int32_t kLsfCodebookFloats = 1600;
constexpr int32_t kLsfPredictorFloats = 40;

constexpr float kInitialBlockLevel = 1.0f;      // last medium and short levels: unit level
constexpr float kInitialPreviousLevel = 0.1f;   // previous level residuals

template <typename T>
bool AllocateArray(T **slot, int32_t count) {
    *slot = static_cast<T *>(AllocateZeroed(sizeof(T) * static_cast<std::size_t>(count)));
    return *slot != nullptr;
}

void FillFloats(float *out, int32_t count, float value) {
    for (int32_t i = 0; i < count; ++i) out[i] = value;
}

void InitialiseBandLevelMemory(BandLevelMemory *m) {
    FillFloats(m->lastMediumLevels, 2048, kInitialBlockLevel);
    FillFloats(m->lastShortLevels, 1024, kInitialBlockLevel);
    m->previousFrameType = 0;
    FillFloats(m->longPreviousLevels, 128, kInitialPreviousLevel);
    FillFloats(m->mediumPreviousLevels, 40, kInitialPreviousLevel);
    FillFloats(m->shortPreviousLevels, 20, kInitialPreviousLevel);
}

int BuildLsfQuantiser(EncoderState *s) {
    if (!AllocateArray(&s->lsfQuantiser, 1)) return 1;
    LsfQuantiserTables *q = s->lsfQuantiser;
    if (!AllocateArray(&q->codebook, kLsfCodebookFloats)) return 1;
    if (!AllocateArray(&q->predictor, kLsfPredictorFloats)) return 1;
    BuildLsfQuantiserTables(s->arena, s->codebooks.lsfSourceTable, &s->config, q->codebook, q->predictor);
    q->predictionDepth = -1;
    return 0;
}

int BuildStageRecords(EncoderState *s) {
    const VariantConfig &c = s->config;
    if (BuildLsfQuantiser(s)) return 1;
    if (!AllocateArray(&s->frameTypeState, 1)) return 1;
    if (!AllocateArray(&s->lsfSearchTables, 1)) return 1;
    s->lsfSearchTables->builtOrder = 0;
    FillLsfCosineGrid(s->lsfSearchTables);
    if (!AllocateArray(&s->lsfPredictorMemory, 1)) return 1;
    if (!AllocateArray(&s->workArea, kWorkAreaFloats)) return 1;
    // W0 starts at unit level so a stage reading it before the first frame sees no zero.
    FillFloats(s->workArea, c.frameSampleCount, 1.0f);
    if (!AllocateArray(&s->transientDetector, 1)) return 1;
    ConfigureTransientDetector(s->transientDetector, c.sampleRateKhz, c.channelCount, c.longBlockLength,
                               c.lowRateMono);
    if (!AllocateArray(&s->bandLevelMemory, 1)) return 1;
    InitialiseBandLevelMemory(s->bandLevelMemory);
    if (!AllocateArray(&s->cepstrumAnalysis, 1)) return 1;
    if (c.channelCount == 2) {
        if (!AllocateArray(&s->stereoCross, 1)) return 1;
        s->stereoCross->blockKind = -1;
    }
    BuildRaisedCosineWindow(s->cepstrumAnalysis->window, 2 * c.longBlockLength);
    if (BuildTransformTables(&s->transform, c.longBlockLength, c.longLog2, c.mediumBlockLength, c.mediumLog2,
                             c.shortBlockLength, c.shortLog2))
        return 1;
    return 0;
}

int BuildEncoderState(EncoderState *s, const EncoderTrainingSetup *training) {
    VariantConfig &c = s->config;
    if (CreateScratchArena(&s->arena, kEncoderArenaBytes, nullptr)) return 1;
    if (!AllocateArray(&s->frameLayout, 1)) return 1;
    s->integerPath = DecideIntegerPath();
    s->wideKernels = s->integerPath ? 0 : DecideWideKernels();

    const CodebookSet *set = training && training->codebookSet
                                 ? training->codebookSet
                                 : SelectCodebookSet(c.sampleRateKhz, c.bitRateKbps, c.generation);
    if (!set) return 1;
    const float energyScale =
        training && training->codebookEnergyScale > 0.0f ? training->codebookEnergyScale : kCodebookEnergyScale;
    if (BuildFloatCodebooks(&s->codebooks, set, &c.parameters->tableSizes, energyScale)) return 1;
    s->trainingTap = training ? training->tap : nullptr;

    // The budget fills the subvector layouts, so they exist before it runs.
    if (!AllocateArray(&s->subvectorLayout, 3) || !AllocateArray(&s->periodicLayout, 1)) return 1;
    if (BuildFrameTables(s->arena, &c, &s->interleave, s->subvectorLayout, s->periodicLayout)) return 1;
    s->shortLayoutSeparatesChannels = ShortLayoutSeparatesChannels(&c, &s->interleave, &s->subvectorLayout[2]);
    if (s->integerPath && BuildPaddedCodebooks(s)) return 1;
    if (s->wideKernels && BuildColumnCodebooks(s)) return 1;

    s->profile = QAR_PROFILE_REFERENCE;
    s->exhaustiveSearch = 0;
    s->harmonic = HarmonicConfigOfVariant(c);
    if (PreparePitchSearch(&s->harmonic, &s->pitchSearch)) return 1;

    if (BuildStageRecords(s)) return 1;
    // The forward transforms take the 256-bit FFT kernels with the searches.
    s->transform.fftFlags = s->wideKernels ? FftWideKernels : 0;
    if (BuildLagWindow(&s->lagWindow, c.parameters->lagWindowWidth, c.sampleRate, c.lsfOrder)) return 1;

    BuildFrequencyCosineTable(s->frequencyCosineTable, c.longBlockLength);
    BuildBlockWindows(&s->windows, c.longBlockLength, c.mediumBlockLength, c.shortBlockLength);
    BuildMaskingTables(&s->masking, c.sampleRate, c.longBlockLength, c.mediumBlockLength, c.shortBlockLength);

    if (!AllocateArray(&s->inputBuffer, kInputBufferFloats)) return 1;

    BuildFrameLayout(s->arena, s->frameLayout, &c);
    AppendFillerFields(s->frameLayout, c.lookup);
    return 0;
}

}  // namespace

void ComputeLagWindow(double *out, int32_t n, double x) {
    if (n < 0) return;
    out[0] = 1.0;
    double m = 0.0;  // a width at or beyond half the rate (cosine <= 0) smooths completely
    const double cosine = std::cos(x * kLagAngle);
    if (x > 0.0 && cosine > 0.0) {
        const double logCosine = std::log(cosine);
        if (logCosine == 0.0) x = 0.0;  // too narrow to resolve: no smoothing
        else m = std::trunc(kLagHalfPower * std::log(kLagHalfPower) / logCosine);
    }
    if (x <= 0.0) {
        for (int32_t k = 1; k <= n; ++k) out[k] = 1.0;
        return;
    }
    double a = m, b = m, w = 1.0;
    for (int32_t k = 1; k <= n; ++k) {
        a += kLagStep;
        w = (w / a) * b;
        out[k] = w;
        b -= kLagStep;
    }
}

int BuildLagWindow(double **slot, float width, double sampleRate, int32_t order) {
    if (!AllocateArray(slot, kLagWindowEntries)) return 1;
    const int32_t n = order < kLagWindowEntries - 1 ? order : kLagWindowEntries - 1;
    ComputeLagWindow(*slot, n, static_cast<double>(width) / sampleRate);
    return 0;
}

int InitEncoderState(EncoderState **stateSlot, uint32_t variantCode) {
    return InitEncoderStateForTraining(stateSlot, variantCode, nullptr);
}

int InitEncoderStateForTraining(EncoderState **stateSlot, uint32_t variantCode, const EncoderTrainingSetup *training) {
    *stateSlot = nullptr;
    VariantConfig config;
    if (DeriveVariantConfig(variantCode, &config)) return 1;
    EncoderState *state = nullptr;
    if (!AllocateArray(&state, 1)) return 1;
    *stateSlot = state;
    // Every transform size up to the cepstral analysis's 2L-point one is built
    // now, so that no frame touches the heap; the release lets go of the hold.
    if (HoldFftTables(config.longLog2)) return 1;
    state->config = config;
    return BuildEncoderState(state, training);
}

int ReleaseEncoderState(EncoderState **stateSlot) {
    EncoderState *s = *stateSlot;
    if (!s) return 0;
    if (s->lsfQuantiser) {
        ReleaseField(&s->lsfQuantiser->codebook);
        ReleaseField(&s->lsfQuantiser->predictor);
        ReleaseField(&s->lsfQuantiser);
    }
    ReleaseField(&s->frameTypeState);
    ReleaseField(&s->transientDetector);
    ReleaseField(&s->lsfSearchTables);
    ReleaseCodebooks(&s->codebooks);
    ReleasePaddedCodebooks(&s->padded);
    ReleaseColumnCodebooks(&s->columns);
    ReleaseField(&s->lsfPredictorMemory);
    ReleaseField(&s->workArea);
    ReleaseField(&s->bandLevelMemory);
    ReleaseField(&s->cepstrumAnalysis);
    ReleaseField(&s->stereoCross);
    ReleaseTransformTables(&s->transform);
    ReleaseField(&s->subvectorLayout);
    ReleaseField(&s->lagWindow);
    ReleaseField(&s->periodicLayout);
    if (s->arena) ReleaseScratchArena(&s->arena);
    ReleaseField(&s->frameLayout);
    ReleaseField(&s->inputBuffer);
    // The shared transform tables go with the last open instance.
    LetGoOfFftTables();
    ReleaseMemory(s);
    *stateSlot = nullptr;
    return 0;
}
