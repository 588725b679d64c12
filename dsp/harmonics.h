// The harmonic (periodic) component of long blocks: the fundamental spacing
// of a pitch index, where its d values sit in the spectrum, and its
// reconstruction from codebook pairs. Encoder and decoder share all of it.
#ifndef QAR_DSP_HARMONICS_H
#define QAR_DSP_HARMONICS_H

#include <cstdint>

#include "api/scratch_arena.h"
#include "api/variant_config.h"

struct HarmonicConfig {
    int32_t sampleRateKhz;     // r
    int32_t bitRateKbps;
    int32_t longBlockLength;   // L
    int32_t dimension;         // d, values per channel
    int32_t pitchMaxIndex;     // B
    int32_t logGrid;           // lowRateMono: logarithmic pitch grid
    int32_t codebookRows;      // N (A rows; the B rows follow)
    int32_t subvectorCount;    // n_sv
    int32_t rowStride;
    int32_t channelCount;
};

// The harmonic stage's configuration of a variant: encoder and decoder set-up both take it from here.
inline HarmonicConfig HarmonicConfigOfVariant(const VariantConfig &c) {
    HarmonicConfig h;
    h.sampleRateKhz = c.sampleRateKhz;
    h.bitRateKbps = c.bitRateKbps;
    h.longBlockLength = c.longBlockLength;
    h.dimension = c.periodicDimension;
    h.pitchMaxIndex = c.pitchMaxIndex;
    h.logGrid = c.lowRateMono;
    h.codebookRows = c.periodicCodebookRows;
    h.subvectorCount = c.periodicSubvectorCount;
    h.rowStride = c.periodicRowStride;
    h.channelCount = c.channelCount;
    return h;
}

// F(P) in bins of the long block.
float FundamentalSpacing(const HarmonicConfig *config, int32_t pitchIndex);
// W(P).
int32_t HarmonicWindowWidth(const HarmonicConfig *config, int32_t pitchIndex);
// The bin of each of the d values of one channel in placement order (d entries);
// a bin at or beyond L means the value is dropped (not placed, taken as 0).
void HarmonicBins(const HarmonicConfig *config, int32_t pitchIndex, int32_t *bins);

// Places each channel's d values at its harmonic bins of a zeroed L-bin spectrum per channel.
void PlaceHarmonics(const HarmonicConfig *config, const int32_t *pitchIndices, const float *values, float *out);
// Decodes the d * channels values from the codebook pairs (indexWords: A index of
// subvector i at i, B index at n_sv + i) and places them. 480 bytes of scratch.
void DecodeHarmonicComponents(ScratchArena *arena, const HarmonicConfig *config, const int32_t *pitchIndices,
                              const int32_t *indexWords, const int32_t *subvectorLengths, const int32_t *positions,
                              const float *codebook, float *out);

#endif
