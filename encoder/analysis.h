// Analysis stages of the encoder pipeline: block-type decision, forward
// transform of a frame, spectral envelope, band limit and sparsification.
#ifndef QAR_ENCODER_ANALYSIS_H
#define QAR_ENCODER_ANALYSIS_H

#include <cstdint>

#include "bitstream/frame_record.h"
#include "encoder/encoder_state.h"

// Sets record words 808 (sparseMode) and 809 (FrameType); flags receives tonalFlag, then sparseMode.
void DecideFrameType(ScratchArena *arena, const float *frame, FrameRecord *record, int32_t flags[2],
                     EncoderState *state);
// The frame's spectrum (channel c from c * L) and its BlockKind; a FrameType above 8 does nothing.
void TransformFrame(ScratchArena *arena, const float *frame, int32_t frameType, int32_t *blockKind,
                    float *spectrum, EncoderState *state);
// Envelope of every channel into envelope (n floats per channel); lsfRecords is record word 718.
void EstimateSpectralEnvelope(ScratchArena *arena, const float *input, int32_t windowShape, int32_t blockKind,
                              int32_t *lsfRecords, float *envelope, EncoderState *state);
void LimitBandAndSparsify(ScratchArena *arena, float *spectrum, float *envelope, int32_t tonalFlag,
                          int32_t sparseMode, int32_t blockKind, EncoderState *state);

// --- The stages' own steps, also used by the set-up and by the tests ---------

// Block-type decision.
void BuildRaisedCosineWindow(float *window, int32_t n);
// Thresholds, lengths, window and lag weight of the detector for a variant.
void ConfigureTransientDetector(TransientDetectorState *detector, int32_t sampleRateKhz, int32_t channelCount,
                                int32_t longLength, int32_t lowRateMono);
void AnalyseCepstrum(const float *frame, int32_t *tonalFlag, int32_t *sparseMode, EncoderState *state);
void DetectTransients(ScratchArena *arena, const float *frame, int32_t tonalFlag, int32_t *shortRequest,
                      int32_t *mediumRequest, EncoderState *state);
// delta: one LSB^2 added to each hop's level energy keeps J finite on silence.
constexpr double kTransientLevelGuard = 1.0;
// One hop of channel ch from its level energy (guard included) and prediction
// error: J, the peak tracker and the histories move on, and the requests are
// raised (a short request on the last hop is carried into the next frame).
void DecideTransientHop(TransientDetectorState *detector, int32_t ch, double energy, double errorSum,
                        float shortThreshold, float mediumThreshold, bool lastHop, int32_t *shortRequest,
                        int32_t *mediumRequest);
void ChooseFrameType(int32_t shortRequest, int32_t mediumRequest, int32_t *frameType, FrameTypeState *state);

// Spectral envelope: the predictor of one windowed 2L-sample block (21 floats, element 0 = 1).
void AnalyseChannelPredictor(ScratchArena *arena, const float *block, float *predictor, const EncoderState *state);
// lags[1..order] = R(k) scaled by the frame energy; lags[0] is the caller's.
// wide (EncoderState::wideKernels) takes the 256-bit sums, which are the same.
void ComputeNormalisedAutocorrelation(const float *block, int32_t length, double *lags, int32_t order,
                                      int32_t wide);
// The factor that scales R(k) given R(0) = energy, as ComputeNormalisedAutocorrelation applies it.
double AutocorrelationScale(double energy);
// predictor[1..order] and reflection[1..order] (k_i = -a_i of stage i).
void SolveLevinsonDurbin(ScratchArena *arena, int32_t order, const double *lags, float *predictor,
                         float *reflection);
void PredictorToReflection(int32_t order, const float *predictor, float *reflection);
// cepstrum[1..terms] of 1 / A(z).
void PredictorToCepstrum(int32_t order, const float *predictor, float *cepstrum, int32_t terms);
// Least-squares predictor[1..order] whose cepstrum matches cepstrum[1..equations].
void FitPredictorToCepstrum(ScratchArena *arena, int32_t equations, int32_t order, const float *cepstrum,
                            float *predictor);
// normal is size x size, row-major (lower triangle read); solution and rightSide are 0-based.
void SolveCholesky(ScratchArena *arena, const float *normal, float *solution, const float *rightSide, int32_t size);
// Bandwidth expansion until every reflection coefficient is inside the stability bounds;
// returns the passes used. A predictor that cannot be repaired becomes flat.
int32_t RepairPredictorStability(ScratchArena *arena, float *predictor, int32_t order);
// 2 (kappa_E / 2)^p |A|^2 at the n long-block bin centres, from lsf[1..order];
// wide (EncoderState::wideKernels) takes the 256-bit order-16 form, which is the same.
void EvaluateLsfEnvelope(const float *lsf, float *out, const float *cosineTable, int32_t order, int32_t n,
                         int32_t wide);
// The same for any order without the order-16 fast path.
void EvaluateLsfEnvelopeAnyOrder(const float *lsf, float *out, const float *cosineTable, int32_t order, int32_t n);

// Line spectral frequencies (out[1..order], radians, ascending) of predictor[0..order].
void FillLsfCosineGrid(LsfSearchTables *tables);
void BuildChebyshevTable(LsfSearchTables *tables, int32_t m);
void ConvertToChebyshevPolynomial(int32_t n, double *coefficients, const LsfSearchTables *tables);
void FindNextRootNewton(double *coefficients, int32_t degree, double tolerance, double *root);
void ComputeLsfByRootSearch(ScratchArena *arena, const float *predictor, float *lsf, int32_t order,
                            EncoderState *state);
void ComputeLsfByGridSearch(ScratchArena *arena, const float *predictor, float *lsf, int32_t order,
                            EncoderState *state);

#endif
