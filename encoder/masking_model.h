// A compact auditory masking model for the tuned encoder: from one block's
// spectrum, the noise power each coefficient may carry before it is heard.
// Critical bands of about one Bark, spreading of masking between bands, a
// masking offset by tonality, and the threshold in quiet. The reference
// encoder never asks it.
#ifndef QAR_ENCODER_MASKING_MODEL_H
#define QAR_ENCODER_MASKING_MODEL_H

#include <cstdint>

constexpr int32_t kMaskingMaxBands = 28;
constexpr int32_t kMaskingMaxCoefficients = 2048;

// The bands of one block length, fixed by the sampling rate: built at open.
struct MaskingBands {
    int32_t blockLength;
    int32_t bandCount;
    int32_t bandEnd[kMaskingMaxBands];          // band b: coefficients bandEnd[b - 1] .. bandEnd[b] - 1
    float toneOffset[kMaskingMaxBands];         // power factor of the offset below a tone's spread energy
    float spreading[kMaskingMaxBands][kMaskingMaxBands];  // [b][m]: share of band m's energy masking in b
    float quiet[kMaskingMaxCoefficients];       // threshold in quiet, as a coefficient power
};

// Long, medium and short (indexed by BlockKind).
struct MaskingTables {
    MaskingBands kind[3];
};

// sampleRate in Hz; block lengths of the three kinds (each at most 2048).
void BuildMaskingTables(MaskingTables *tables, double sampleRate, int32_t longLength, int32_t mediumLength,
                        int32_t shortLength);

// Allowed noise of every coefficient of one block (blockLength values) from the
// block's spectrum, in the squared units of the spectrum (a full-scale sine has
// amplitude 32768): the mask of the coefficient's band, or its threshold in
// quiet where that is higher. Returns the block's perceptual entropy: the bits
// that would code it just below the mask. scratch: blockLength floats.
float ComputeAllowedNoise(const MaskingBands *bands, const float *spectrum, float *allowed, float *scratch,
                          int32_t wideKernels);
// The same for two blocks at once, each as ComputeAllowedNoise gives it (bits:
// the two entropies), in less time than two calls. scratch: 2 * blockLength floats.
void ComputeAllowedNoisePair(const MaskingBands *bands, const float *first, const float *second,
                             float *allowedFirst, float *allowedSecond, float *scratch, float bits[2],
                             int32_t wideKernels);

#endif
