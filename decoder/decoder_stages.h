// The stages of the decoder's frame synthesis, its inverse transform and its
// concealment, and the constants that only the decoder uses. Tests drive the
// stages one by one against the encoder's own reconstruction.
#ifndef QAR_DECODER_DECODER_STAGES_H
#define QAR_DECODER_DECODER_STAGES_H

#include <cstdint>

#include "api/scratch_arena.h"
#include "bitstream/frame_record.h"
#include "decoder/decoder_state.h"

// --- Decoder-only constants ------------------------------------------------------
// After k concealed frames the line-spectral prediction is weakened to 1/k of its
// weight; 1 makes the first good frame after one loss estimate the lost frame's
// predictor memory exactly when the envelope is stationary.
constexpr float kLossPredictionWeight = 1.0f;  // kappa_r
// Peak tests of the sparse envelope evaluation: a sample takes part in a bump
// when this factor times it exceeds the sum of its neighbours; 3 (above two
// thirds of their mean) refines every shallow bump too, which measurably lowers
// the interpolation error for a few more evaluations.
constexpr float kLongPeakFactor = 3.0f;    // kappa_pk
constexpr float kMediumPeakFactor = 3.0f;  // kappa_pm
// Envelope limit after a loss: the envelopes of pure tones, the peakiest a real
// frame produces, were measured to reach about 270 at every rate, so only a
// prediction that went astray gets near this limit.
constexpr float kLossEnvelopeLimit = 1.0e5f;  // kappa_max
// Ceiling of every decoded envelope value: a frame of arbitrary bytes can place
// the frequencies so that the all-pole response divides by (almost) zero; the
// ceiling keeps the spectrum, and so every later sum, finite.
constexpr float kEnvelopeCeiling = 1.0e12f;
// Concealment window: Hann, vanishing just outside both ends.
constexpr float kConcealWindowOffset = 1.0f;              // kappa_w1
constexpr double kConcealWindowAngle = 6.283185307179586; // kappa_w2
constexpr float kConcealWindowScale = 0.5f;               // kappa_w3
// The analysis window is centred on the frame boundary.
constexpr double kConcealCentre = 0.5;  // kappa_h
// Resynthesis scale s = kappa_c / m * kappa_d for m kept peaks. A sinusoid of
// amplitude A leaves A (n + 1) / 2 in its peak bin after the unscaled inverse
// transform, so s should be 2 / (n + 1); decoded steady tones were measured to
// keep m = 0.14 .. 0.19 (n + 1) peaks at every rate, hence kappa_c = 0.32.
constexpr float kConcealPeakScale = 0.32f;  // kappa_c
// No damping of its own: the fourth missing frame fades the extrapolation out.
constexpr float kConcealDamping = 1.0f;     // kappa_d
// Steps of the envelope interpolation ramps.
constexpr float kRampStep8 = 1.0f / 8.0f;
constexpr float kRampStep16 = 1.0f / 16.0f;
constexpr float kRampStep2 = 1.0f / 2.0f;
constexpr float kRampStep4 = 1.0f / 4.0f;
constexpr int32_t kEnvelopeRampCount = 56;

// --- Work area of one frame's synthesis (float offsets) -------------------------
enum SynthesisWorkBuffer : int32_t {
    kSynthesisEnvelope = 0,    // ENV, channel c's values from c * L
    kSynthesisLevels = 4096,   // LEVELS, band level of every coefficient
    kSynthesisGains = 8192,    // GAINS: one per channel (long) or per block
    kSynthesisHarmonic = 8224, // HARM, the periodic component of long blocks
    kSynthesisWorkFloats = 12320,
};

// Fills the 56 interpolation weights of the envelope evaluation.
void BuildEnvelopeRamps(float *ramps);

// The residual of every subvector at its spectrum position.
void DecodeResidual(const FrameRecord *record, float *spectrum, DecoderState *state);
// Stages a..f: harmonic component, levels, gains, envelope, combination, band limit.
void DecodeSpectrum(ScratchArena *arena, const FrameRecord *record, float *spectrum, DecoderState *state);

// The periodic component of long frames (zero for other frames) into harmonic.
void DecodeHarmonic(ScratchArena *arena, const FrameRecord *record, float *harmonic, DecoderState *state);
// Band level of every coefficient; updates the level memories.
void DecodeBandLevels(const FrameRecord *record, float *levels, DecoderState *state);
// Channel gains (long frames) or block gains (medium and short frames).
void DecodeGains(const FrameRecord *record, float *gains, DecoderState *state);
// Dequantises every channel's line spectral frequencies (1-based, 21 floats per
// channel into lsfOut when given) and evaluates the envelope; updates the predictor.
void DecodeEnvelope(const FrameRecord *record, float *envelope, float *lsfOut, DecoderState *state);
// The decoded envelope of one channel from its frequencies, on the long (blockKind
// 0), medium (1) or short (2) grid: n = L, M or S values.
void EvaluateDecodedEnvelope(const float *lsf, int32_t blockKind, float *envelope, const DecoderState *state);
// The same without the two-lane evaluation (what a build without SSE2 runs).
void EvaluateDecodedEnvelopePlain(const float *lsf, int32_t blockKind, float *envelope, const DecoderState *state);

// Windows 2a inverse-transformed samples with a window shape, overlap-adds the
// first half into out and keeps the second half in overlap.
void OverlapAddBlock(const float *samples, float *out, float *overlap, int32_t shape, const DecoderState *state);
void InverseTransformFrame(ScratchArena *arena, const float *spectrum, int32_t frameType, int32_t blockKind,
                           float *out, DecoderState *state);

void ConcealFirstFrame(ScratchArena *arena, float *output, DecoderState *state);
void ConcealLaterFrame(float *output, DecoderState *state);

#endif
