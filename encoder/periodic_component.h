// The periodic (harmonic) component of long blocks: pitch search on the
// envelope-flattened spectrum, sampling of the harmonic windows at exactly
// the bins the decoder places them in, quantisation of gain and shape, and
// the rebuilt component for the later stages.
#ifndef QAR_ENCODER_PERIODIC_COMPONENT_H
#define QAR_ENCODER_PERIODIC_COMPONENT_H

#include <cstdint>

#include "api/scratch_arena.h"
#include "api/variant_config.h"
#include "dsp/harmonics.h"
#include "encoder/encoder_state.h"

// Writes W4 (flattened spectrum), W3 (per-coefficient E^-1/2), W1 (the coded
// component) and record words 764 (pitch), 766 (codebook pairs), 806 (gains).
void EstimatePeriodicComponent(ScratchArena *arena, const float *spectrum, const float *envelope, float *flattened,
                               float *weights, int32_t *pitchWords, int32_t *periodicWords, int32_t *gainWords,
                               float *periodic, EncoderState *state);

// Pitch candidates of the two grids: the fundamental in bins and the search's
// own window width for candidate k (the same fundamental FundamentalSpacing gives).
void LogGridCandidate(const HarmonicConfig *config, int32_t k, float *fundamental, int32_t *width);
void LinearGridCandidate(const HarmonicConfig *config, int32_t k, float *fundamental, int32_t *width);

// The candidates of the grid config->logGrid names, and how far into the block they read.
// 1 when the grid has more candidates than the record holds.
int PreparePitchSearch(const HarmonicConfig *config, PitchSearchGrid *grid);

// Best pitch index of one channel (L bins of flattened spectrum and envelope),
// over a grid PreparePitchSearch built for the same configuration.
int32_t SearchPitchLogGrid(ScratchArena *arena, const float *flattened, const float *envelope,
                           const HarmonicConfig *config, const PitchSearchGrid *grid);
// wideKernels: the encoder's choice of 256-bit kernels, which gives the same pitch.
int32_t SearchPitchLinearGrid(ScratchArena *arena, const float *flattened, const float *envelope,
                              const HarmonicConfig *config, const PitchSearchGrid *grid, int32_t wideKernels = 0);

// The d values of one channel at the decoder's harmonic bins; bins at or beyond L give 0.
// 480 bytes of scratch.
void ExtractHarmonicSamples(ScratchArena *arena, const HarmonicConfig *config, int32_t pitchIndex,
                            const float *source, float *out);

void QuantisePeriodicGain(float gain, const VariantConfig *config, int32_t *indexOut, float *valueOut);
// Re-chooses a channel's gain index against the coded shape: the index of the
// fitted value, or the level below it when that one has the smaller error.
void RefinePeriodicGain(float value, float correlation, float energy, const VariantConfig *config,
                        int32_t *indexOut, float *gainOut);

// Codes the harmonic targets t (per channel, at unit rms), with envelope
// samples e, weight samples s and the quantised gains; refines the gain words
// and workingGains.
void QuantiseHarmonicSamples(ScratchArena *arena, const float *targets, const float *envelopeSamples,
                             const float *weightSamples, const float *gains, float *workingGains,
                             int32_t *periodicWords, int32_t *gainWords, const EncoderState *state);

#endif
