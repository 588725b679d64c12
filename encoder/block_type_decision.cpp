// The frame's block type: a cepstral look at the analysis window (tonality and
// sparse mode), a transient detector over the span the next window covers,
// and the state machine that only ever switches through transition windows.
#include <cmath>

#if defined(__SSE2__) && defined(__x86_64__)
#include <emmintrin.h>
#define QAR_CEPSTRUM_SSE2 1
#endif

#include "dsp/batch_math.h"
#include "dsp/fft.h"
#include "dsp/vector_math.h"
#include "encoder/analysis.h"
#include "encoder/hop_sums.h"
#include "encoder/onset_pre_echo.h"
#include "encoder/silent_side_blocks.h"
#include "encoder/tuned_medium_blocks.h"
#include "encoder/tuned_transient_thresholds.h"

namespace {
// At 8 kHz (6 and 8 kbit/s a channel) the short blocks the onset test asks for
// cost more than the pre-echo they remove: PESQ +0.003 to +0.012 without them.
constexpr int32_t kOnsetRateFloorKhz = 8;

// --- Cepstral analysis -------------------------------------------------------
// Below the power one LSB of 16-bit input leaves in a bin, so an empty bin's log
// stays finite without lifting any real spectrum; also the floor of Q.
constexpr float kCepstrumFloor = 1.0f;              // epsilon
constexpr double kRatioAverage = 0.5;               // K_sum: both tests read the mean of this frame's ratio and the last
// The first ratio is the share of cepstral energy beyond quefrency 10. A rough log
// spectrum (noise) puts most of it there (0.9 for white noise, 0.35 and up for
// coloured noise and speech); the smooth log spectrum of a few partials seen
// through the window little (0.1 to 0.25). Flagging the smoothest spectra by it (a
// two-frame mean below 0.1 down to 0) never measured better than not flagging by it
// (mean NMR over the validation files: 1.587 dB never against 1.595 at 0.1 and 1.644 at
// 0.15; later -0.459 never against -0.458 at 0.05). One K_sum serves both tests, and
// positive, as the sparse test needs, it cannot turn "above" into "below"; a mean above
// a threshold would flag the noisiest frames. So K_tonal lies out of reach and only the
// peak test flags (against the below-0.1 form over 7 variants and the validation
// files: equal on music, 0.0005 dB better on speech).
constexpr double kTonalRatio = 1.0;                 // K_tonal: a mean of two shares never exceeds 1
// c1 eighty times c2 in power: one dominant low spectral peak shapes the whole log
// spectrum (1.494 dB at 40, 1.509 at 20, 10 worse; later 1.474 at 80 against 1.479
// at 40, 160 no better).
constexpr double kTonalPeakRatio = 80.0;            // K_peak
// Sparse mode: energy at quefrencies 10..29 against 10..99. A flat cepstrum (noise)
// gives 20/90 = 0.22; steady partials, whose spectrum a few strong lines carry,
// 0.45 to 0.9. Only clearly sparse spectra switch on (1.495 dB at 0.65, 1.509 at 0.55;
// with the trained tables clearing half the coefficients costs more than it frees:
// -0.395 dB at 0.65, -0.429 at 0.8, -0.445 at 1.0, where the ratio never reaches;
// with K_tonal -0.05 -0.452 at 0.85, -0.458 at 0.92 as at 1.0: 0.92 leaves the mode
// to nearly pure cepstral lines).
constexpr float kSparseOn = 0.92f;                  // K_on
constexpr float kSparseOff = 0.4f;                  // K_off: hysteresis so the flag does not flicker
constexpr int32_t kEnvelopeQuefrency = 10;          // quefrencies below belong to the envelope
constexpr int32_t kShortPeriodEnd = 30;
constexpr int32_t kPeriodEnd = 100;

// --- Transient detector ------------------------------------------------------
// An absolute floor in the units of J, which grows as the square root of the
// amplitude: steady noise and dense harmonics at full level wobble by some 3 %
// of J (about 45) against the 1.02 .. 1.05 medium thresholds of the low-rate
// variants; a rise must clear a third of that to ask for medium blocks: medium
// blocks on smaller rises measured better (1.509 dB at 30, 1.523 at 60, 120 worse;
// later 1.464 at 15 against 1.474 at 30, music the same).
constexpr float kMediumMargin = 15.0f;              // K_medium
// J falling by a fifth twice running is a real decay, still well beyond the few
// per cent a steady signal wobbles; speech decays then take medium blocks (1.523 dB
// at 1.25 against 1.595 at 1.5, 1.572 at 1.1; 2 -> 1.5 earlier 1.850 -> 1.802; with
// the trained tables and lists of 20 for the shorter blocks -0.395 dB at 1.15 against
// -0.346 at 1.25, -0.304 at 1.08, -0.286 at 1.4, and no more instructions).
constexpr float kFallRatio = 1.15f;                 // K_fall
// The peak tracker re-arms within about 50 ms, inside the span of forward masking,
// so an onset soon after a loud one still asks for short blocks (1.909 dB at 0.05
// against 1.995 at 0.1; 0.2 worse; 0.025 no better once K_fall was lowered).
constexpr double kPeakDecaySeconds = 0.05;          // tau
constexpr float kDetectorLagWidth = 0.02f;          // lag weight of the order-1 predictor

// --- Raised-cosine window ----------------------------------------------------
// Hamming: its -43 dB side lobes keep a strong partial from spreading over the log
// spectrum, which would mask the cepstral structure being measured.
constexpr float kWindowOffset = 0.54f;              // K_c
constexpr float kWindowSwing = -0.46f;              // K_d
constexpr float kWindowAngle = 6.2831853071795864f; // Theta: one period over the window

// L / H is at most 2048 / 128 = 16 in the table below.
constexpr int32_t kMaxDetectorHops = 64;

struct DetectorRow {
    float pa, pb, pc, pd;
    int32_t w, h, u, g;
};

constexpr DetectorRow kRows[] = {
    {1.05f, 1.6f, 3.0f, 1.45f, 512, 64, 256, 256},      // 0: 8 kHz, low-rate mono
    {1.3f, 1.8f, 3.0f, 1.8f, 512, 64, 256, 256},        // 1: 8 kHz
    {1.03f, 2.2f, 5.0f, 1.1f, 1024, 128, 512, 1024},    // 2: 11 kHz, low-rate mono
    {1.5f, 2.0f, 4.0f, 1.7f, 512, 64, 256, 512},        // 3: 11 kHz
    {1.05f, 2.0f, 4.0f, 1.08f, 1024, 128, 512, 1024},   // 4: 16 kHz, L = 512
    {1.52f, 2.0f, 4.0f, 1.75f, 1024, 128, 512, 1024},   // 5: 16 kHz, L = 1024
    {1.02f, 2.2f, 5.0f, 1.5f, 1024, 128, 512, 1024},    // 6: 22 kHz, low-rate mono
    {1.5f, 2.5f, 5.0f, 3.0f, 512, 128, 256, 512},       // 7: 22 kHz, L = 512
    {1.3f, 1.5f, 3.0f, 2.5f, 1024, 128, 512, 1024},     // 8: 22 kHz, other L
    {1.3f, 1.5f, 3.0f, 2.5f, 2048, 128, 512, 1024},     // 9: 44 kHz
};

// -1 when the rate class has no configuration.
int32_t DetectorRowOf(int32_t khz, int32_t longLength, int32_t lowRateMono, double *rate) {
    switch (khz) {
        case 8: *rate = 8000.0; return lowRateMono ? 0 : 1;
        case 11: *rate = 11025.0; return lowRateMono ? 2 : 3;
        case 16: *rate = 16000.0; return longLength == 512 ? 4 : 5;
        case 22: *rate = 22050.0; return lowRateMono ? 6 : (longLength == 512 ? 7 : 8);
        case 44: *rate = 44100.0; return 9;
        default: *rate = 1.0; return -1;
    }
}

// out[j] = re^2 + im^2 + epsilon of the interleaved bins in[2j], in[2j+1], j < n;
// out may be in (bin j's result lands at or below where it was read, and
// four results are written only after the eight values they come from).
void BinPowers(const float *in, int32_t n, float epsilon, float *out) {
    int32_t j = 0;
#if defined(QAR_CEPSTRUM_SSE2)
    const __m128 f = _mm_set1_ps(epsilon);
    for (; j + 4 <= n; j += 4) {
        const __m128 a = _mm_loadu_ps(in + 2 * j), b = _mm_loadu_ps(in + 2 * j + 4);
        const __m128 re = _mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0));
        const __m128 im = _mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1));
        _mm_storeu_ps(out + j, _mm_add_ps(_mm_add_ps(_mm_mul_ps(re, re), _mm_mul_ps(im, im)), f));
    }
#endif
    for (; j < n; ++j) {
        const float re = in[2 * j], im = in[2 * j + 1];
        out[j] = re * re + im * im + epsilon;
    }
}

double SumRange(const float *v, int32_t from, int32_t to) {
    double sum = 0.0;
    for (int32_t j = from; j < to; ++j) sum += v[j];
    return sum;
}

}  // namespace

void BuildRaisedCosineWindow(float *window, int32_t n) {
    if (n < 1) return;
    window[0] = 0.08f;
    const float step = kWindowAngle / static_cast<float>(n);
    const float cosStep = std::cos(step), sinStep = std::sin(step);
    float c = cosStep, s = sinStep;  // the recurrence starts at one step
    for (int32_t i = 1; i < n; ++i) {
        const float nextC = c * cosStep - s * sinStep;
        s = s * cosStep + c * sinStep;
        c = nextC;
        window[i] = kWindowOffset + kWindowSwing * c;
    }
}

void ConfigureTransientDetector(TransientDetectorState *d, int32_t sampleRateKhz, int32_t channelCount,
                                int32_t longLength, int32_t lowRateMono) {
    (void)channelCount;  // both channels' histories exist; the frame says how many are used
    double rate = 1.0;
    const int32_t row = DetectorRowOf(sampleRateKhz, longLength, lowRateMono, &rate);
    if (row >= 0) {
        const DetectorRow &r = kRows[row];
        d->thresholds[0] = r.pa;
        d->thresholds[1] = r.pb;
        d->thresholds[2] = r.pc;
        d->thresholds[3] = r.pd;
        if (sampleRateKhz == 16 && longLength != 512 && longLength != 1024) d->thresholds[0] = d->thresholds[3] = 0.0f;
        d->windowLength = r.w;
        d->hop = r.h;
        d->errorSpan = r.u;
        d->levelSpan = r.g;
    }
    d->decay = static_cast<float>(std::exp(-static_cast<double>(d->hop) / (rate * kPeakDecaySeconds)));
    if (d->windowLength > 0) BuildRaisedCosineWindow(d->window, d->windowLength);
    double lag[2];
    ComputeLagWindow(lag, 1, static_cast<double>(kDetectorLagWidth));
    d->lagWeight = lag[1];
}

namespace {
// The tuned encoder takes a stereo frame's tonal and sparse flags, which are the
// frame's and not a channel's, from the cepstrum of its mid signal alone: the
// validation files code within 0.002 dB of mean NMR of both channels' cepstra,
// for 3 % less encoding time at 44.1 kHz stereo.
bool CepstrumOfMid(const EncoderState *state) { return TunedProfile(state) && state->config.channelCount == 2; }
}  // namespace

void AnalyseCepstrum(const float *frame, int32_t *tonalFlag, int32_t *sparseMode, EncoderState *state) {
    const VariantConfig &c = state->config;
    CepstrumAnalysisState *cs = state->cepstrumAnalysis;
    const int32_t L = c.longBlockLength;
    const int32_t previousDecision = cs->previousSparse;
    int32_t tonal = 0, sparse = previousDecision;
    float *work = cs->work, *Q = cs->cepstralPowers;
    const int32_t fftFlags = FftForward | (state->wideKernels ? FftWideKernels : 0);
    const bool mid = CepstrumOfMid(state);
    for (int32_t ch = 0; ch < (mid ? 1 : c.channelCount); ++ch) {
        if (mid)
            GatherMidSegment(-L, 2 * L, frame, work, L);
        else
            GatherChannelSegment(-L, 2 * L, ch, frame, work, L, c.channelCount);
        MultiplyVectors(2 * L, work, cs->window, work);
        RunRealFft(work, c.longLog2 + 1, fftFlags);
        // Read before write: bin j sits at 2j >= j.
        BinPowers(work, L, kCepstrumFloor, work);
        LogOfEach(L, work, work, state->wideKernels);
        RunRealFft(work, c.longLog2, fftFlags);
        BinPowers(work, L / 2, kCepstrumFloor, Q);

        const int32_t quarter = L / 4;
        const double A = quarter > kEnvelopeQuefrency ? SumRange(Q, kEnvelopeQuefrency, quarter) : 0.0;
        const double B = A + SumRange(Q, 1, kEnvelopeQuefrency);
        float *first = cs->ratioHistories + 2 * ch;
        first[1] = first[0];
        first[0] = static_cast<float>(A / B);
        if ((first[0] + first[1]) * kRatioAverage > kTonalRatio || static_cast<double>(Q[1]) / Q[2] > kTonalPeakRatio)
            tonal = 1;

        const double E = 1e-10 + SumRange(Q, kEnvelopeQuefrency, kPeriodEnd);
        const double F = SumRange(Q, kEnvelopeQuefrency, kShortPeriodEnd);
        float *second = cs->ratioHistories + 4 + 2 * ch;
        second[1] = second[0];
        second[0] = static_cast<float>(F / E);
        const float t = static_cast<float>((second[0] + second[1]) * kRatioAverage);
        if (previousDecision == 1 && t < kSparseOff) sparse = 0;
        if (previousDecision != 1 && t > kSparseOn) sparse = 1;
    }
    cs->previousSparse = sparse;
    *tonalFlag = tonal;
    *sparseMode = sparse;
}

void DecideTransientHop(TransientDetectorState *d, int32_t ch, double energy, double errorSum, float shortThreshold,
                        float mediumThreshold, bool lastHop, int32_t *shortRequest, int32_t *mediumRequest) {
    float *level = d->levelHistory[ch];
    float *error = d->errorHistory[ch];
    const double g = std::sqrt(energy / d->levelSpan);
    const float J = static_cast<float>(std::sqrt(errorSum / g));
    const float decayed = level[0] * d->decay;
    const float P = decayed > J ? decayed : J;
    const float X = 2.0f * level[1] - level[2];

    if (P - X * mediumThreshold > kMediumMargin) *mediumRequest = 1;
    if (P - X * shortThreshold > 0.0f) {
        *mediumRequest = 0;
        *shortRequest = 1;
        if (lastHop) d->carriedShortRequest = 1;
    }
    if (*shortRequest != 1 && J * kFallRatio < error[1] && error[1] * kFallRatio < error[2]) *mediumRequest = 1;

    level[0] = P;
    level[2] = level[1];
    level[1] = P;
    error[0] = J;
    error[2] = error[1];
    error[1] = J;
}

void DetectTransients(ScratchArena *arena, const float *frame, int32_t tonalFlag, int32_t *shortRequest,
                      int32_t *mediumRequest, EncoderState *state) {
    const VariantConfig &c = state->config;
    TransientDetectorState *d = state->transientDetector;
    int32_t shortReq = d->carriedShortRequest ? 1 : 0;
    int32_t mediumReq = 0;
    d->carriedShortRequest = 0;
    const int32_t W = d->windowLength, H = d->hop, U = d->errorSpan, G = d->levelSpan;
    const int32_t L = c.longBlockLength, S = c.shortBlockLength;
    const int32_t n = H > 0 ? L / H : 0;
    // Every configured detector has spans well inside its window; anything else has no detector.
    if (W <= 0 || H <= 0 || n < 1 || n > kMaxDetectorHops || W < 2 * H || U > W - 2 || G > W) {
        *shortRequest = shortReq;
        *mediumRequest = mediumReq;
        return;
    }
    float thresholds[4] = {d->thresholds[0], d->thresholds[1], d->thresholds[2], d->thresholds[3]};
    // The profile may change between frames, so its thresholds are chosen here.
    if (TunedProfile(state)) TunedTransientThresholds(&c, thresholds);
    const float shortThreshold = tonalFlag ? thresholds[2] : thresholds[1];
    const float mediumThreshold = tonalFlag ? thresholds[3] : thresholds[0];

    // The history as one run: hop k sees positions 1 .. W of its history at
    // run[k H .. k H + W - 1] (position 0 is always zero). The sums of all hops
    // are formed first, side by side; the decisions then go hop by hop.
    const int32_t runLength = W - H + n * H;
    float *run = PushScratchArray<float>(arena, static_cast<uint32_t>(runLength));
    double lag0[kMaxDetectorHops], lag1[kMaxDetectorHops], energy[kMaxDetectorHops];
    double coefficients[kMaxDetectorHops], errors[kMaxDetectorHops];
    float predictors[kMaxDetectorHops];
    // Position 0 would add a zero square to the guard, which changes nothing.
    const int32_t levelFirst = W - G > 1 ? W - G : 1;
    for (int32_t ch = 0; ch < c.channelCount; ++ch) {
        float *hist = d->history[ch];
        CopyFloats(W - H, hist + 1, run);
        GatherChannelSegment(L / 2 + S / 2, n * H, ch, frame, run + W - H, L, c.channelCount);

        SumWindowedLagPairs(run, H, n, d->window, W, lag0, lag1, state->wideKernels);
        SumSquaresFrom(run + levelFirst - 1, H, n, W - levelFirst, kTransientLevelGuard, energy,
                       state->wideKernels);
        for (int32_t k = 0; k < n; ++k) {
            double lags[2] = {1.0, lag1[k] * AutocorrelationScale(lag0[k])};
            lags[1] *= d->lagWeight;
            float predictor[2], reflection[2];
            SolveLevinsonDurbin(arena, 1, lags, predictor, reflection);
            predictors[k] = predictor[1];
            // Each hop's error is that of the previous hop's predictor.
            coefficients[k] = k == 0 ? double(d->previousPredictor[ch]) : double(predictors[k - 1]);
        }
        // Positions W - U - 1 .. W - 1 of each hop.
        SumPredictionErrors(run + W - U - 2, H, n, U, coefficients, errors, state->wideKernels);

        for (int32_t k = 0; k < n; ++k)
            DecideTransientHop(d, ch, energy[k], errors[k], shortThreshold, mediumThreshold, k == n - 1, &shortReq,
                               &mediumReq);
        d->previousPredictor[ch] = predictors[n - 1];
        // As the hop-by-hop shift leaves it: the newest W - H samples, then the last hop's newest H again.
        CopyFloats(W - H, run + n * H, hist + 1);
        CopyFloats(H, run + n * H + W - 2 * H, hist + W - H + 1);
    }
    PopScratchArray<float>(arena, static_cast<uint32_t>(runLength));
    *shortRequest = shortReq;
    *mediumRequest = mediumReq;
}

void ChooseFrameType(int32_t a, int32_t v, int32_t *frameType, FrameTypeState *state) {
    const int32_t previous = state->previousFrameType;
    int32_t next = previous;
    switch (previous) {
        case kFrameLong: case kFrameShortToLong: case kFrameMediumToLong:
            next = a == 1 ? kFrameLongToShort : (v == 1 ? kFrameLongToMedium : kFrameLong);
            break;
        case kFrameLongToShort: case kFrameMediumToShort:
            next = kFrameShort;
            break;
        case kFrameShort:
            if (a == 0 && state->previousShortRequest == 0) next = v == 1 ? kFrameShortToMedium : kFrameShortToLong;
            else next = kFrameShort;
            break;
        case kFrameShortToMedium: case kFrameLongToMedium:
            next = a == 1 ? kFrameMediumToShort : kFrameMedium;
            break;
        case kFrameMedium:
            if (a == 1) next = kFrameMediumToShort;
            else if (v == 1 || state->previousMediumRequest == 1) next = kFrameMedium;
            else next = kFrameMediumToLong;
            break;
        default:
            // Not a state of the machine (never stored by it): restart from long blocks.
            next = a == 1 ? kFrameLongToShort : (v == 1 ? kFrameLongToMedium : kFrameLong);
            break;
    }
    state->previousFrameType = next;
    state->previousShortRequest = a;
    state->previousMediumRequest = v;
    *frameType = next;
}

void DecideFrameType(ScratchArena *arena, const float *frame, FrameRecord *record, int32_t flags[2],
                     EncoderState *state) {
    int32_t tonal = 0, sparse = 0;
    AnalyseCepstrum(frame, &tonal, &sparse, state);
    record->words[kRecordSparseMode] = sparse;
    int32_t shortRequest = 0, mediumRequest = 0;
    DetectTransients(arena, frame, tonal, &shortRequest, &mediumRequest, state);
    // The tuned encoder also switches for onsets the detector's extrapolation misses.
    if (TunedProfile(state) && state->config.sampleRateKhz > kOnsetRateFloorKhz && !shortRequest &&
        DetectAudiblePreEcho(arena, frame, state)) {
        shortRequest = 1;
        mediumRequest = 0;
    }
    // And for spectra that change within a long block, at the rates listed there.
    if (!shortRequest && !mediumRequest && MediumBlocksCompactEnough(arena, frame, state)) mediumRequest = 1;
    // Mono material in stereo where the short layout would code half its bits on the silent side.
    if (shortRequest && PreferMediumForSilentSide(frame, state)) {
        shortRequest = 0;
        mediumRequest = 1;
    }
    int32_t frameType = 0;
    ChooseFrameType(shortRequest, mediumRequest, &frameType, state->frameTypeState);
    record->words[kRecordFrameType] = frameType;
    flags[0] = tonal;
    flags[1] = sparse;
}
