// One decoded frame: residual, harmonic component, band levels, gains and
// envelope rebuilt from the record and combined into the spectrum, which the
// inverse transform turns into samples; a missing frame is concealed instead.
#include "decoder/decoder_stages.h"
#include "dsp/dequantisers.h"
#include "dsp/harmonics.h"
#include "dsp/vq_kernels.h"
#include "tables/codec_constants.h"

namespace {

// A received frame passes from SynthesiseFrame to DecodeResidual, which scatters codebook values
// into the state's spectrum; DecodeSpectrum then builds the other factors in arena scratch,
// multiplies them in place and trims the band, and the inverse transform produces the samples. The
// stages read the block kind from the record, so it must be settled before they run. A missing
// frame bypasses all of this and raises framesConcealed, which the next received frame's envelope
// decoding consults before the inverse transform clears it.
struct ResidualTables {
    int32_t subvectorCount, rowStride;
    const float *codebookA, *codebookB;
    const int32_t *lengths, *positions;
};

// All three block kinds share one decoding loop; this selects the tables it walks. Any kind other
// than short or medium reads as long.
ResidualTables ResidualTablesOf(const DecoderState *state, int32_t blockKind) {
    const VariantConfig &c = state->config;
    const WorkingCodebooks &b = state->codebooks;
    const InterleaveTables &t = state->interleave;
    switch (blockKind) {
        case kBlockShort:
            return {c.shortSubvectorCount, c.shortRowStride, b.shortCodebookA, b.shortCodebookB,
                    state->subvectorLayout[kBlockShort].lengths, t.shortPositions};
        case kBlockMedium:
            return {c.mediumSubvectorCount, c.mediumRowStride, b.mediumCodebookA, b.mediumCodebookB,
                    state->subvectorLayout[kBlockMedium].lengths, t.mediumPositions};
        default:
            return {c.longSubvectorCount, c.longRowStride, b.longCodebookA, b.longCodebookB,
                    state->subvectorLayout[kBlockLong].lengths, t.longPositions};
    }
}

struct BlockGeometry {
    int32_t length, blocks, codedLength;
};

// The coded length belongs to one block, not to the whole frame; a long frame is a single block.
BlockGeometry GeometryOf(const VariantConfig &c, int32_t blockKind) {
    switch (blockKind) {
        case kBlockMedium: return {c.mediumBlockLength, c.mediumBlocksPerChannel, c.mediumCodedLength};
        case kBlockShort: return {c.shortBlockLength, c.shortBlocksPerChannel, c.shortCodedLength};
        default: return {c.longBlockLength, 1, c.longCodedLength};
    }
}

// X = ENV (HARM + LEVELS R g); one envelope per channel serves all its blocks.
void CombineSpectrum(const float *work, int32_t blockKind, float *spectrum, const DecoderState *state) {
    const VariantConfig &c = state->config;
    const BlockGeometry g = GeometryOf(c, blockKind);
    const int32_t L = c.longBlockLength;
    const float *envelope = work + kSynthesisEnvelope, *levels = work + kSynthesisLevels;
    const float *gains = work + kSynthesisGains, *harmonic = work + kSynthesisHarmonic;
    for (int32_t ch = 0; ch < c.channelCount; ++ch) {
        for (int32_t j = 0; j < g.blocks; ++j) {
            const int32_t base = ch * L + j * g.length;
            // Gains are packed by the frame's own block count, as DecodeGains writes them: with 8
            // blocks per channel, block 2 of channel 1 reads gains[10].
            const float gain = gains[ch * g.blocks + j];
            const float *env = envelope + ch * L;
            for (int32_t k = 0; k < g.length; ++k)
                spectrum[base + k] = env[k] * (harmonic[base + k] + levels[base + k] * spectrum[base + k] * gain);
        }
    }
}

// Nothing above the coded band; sparse frames keep only their strongest coefficients.
void LimitDecodedBand(ScratchArena *arena, const FrameRecord *record, int32_t blockKind, float *spectrum,
                      const DecoderState *state) {
    const VariantConfig &c = state->config;
    const BlockGeometry g = GeometryOf(c, blockKind);
    const int32_t sparse = record->words[kRecordSparseMode];
    const bool thin = sparse != 0 && blockKind != kBlockShort;
    // The share of the coded length to keep grows with the value of the sparse word, and the
    // product is truncated to a whole count.
    const int32_t keep =
        static_cast<int32_t>(static_cast<float>(g.codedLength) *
                             (static_cast<float>(sparse) * kSparseKeepPerFlag + kSparseKeepBase));
    for (int32_t ch = 0; ch < c.channelCount; ++ch) {
        for (int32_t j = 0; j < g.blocks; ++j) {
            float *block = spectrum + ch * c.longBlockLength + j * g.length;
            // Cleared before the selection, so that leftovers above the coded band cannot take
            // places among the largest.
            for (int32_t k = g.codedLength; k < g.length; ++k) block[k] = 0.0f;
            // A count below 1 or not below the block length leaves the block as it is, rather than
            // emptying it.
            if (thin && keep >= 1 && keep < g.length) KeepLargest(arena, block, keep, g.length);
        }
    }
}

}  // namespace

// Each subvector combines one row from each codebook; the record stores all the A indices first,
// then all the B indices. Only the listed positions are written, and values above the coded band
// are cleared later by LimitDecodedBand.
void DecodeResidual(const FrameRecord *record, float *spectrum, DecoderState *state) {
    const ResidualTables t = ResidualTablesOf(state, record->words[kRecordBlockKind]);
    const int32_t *indices = record->words + kRecordResidualIndices;
    const int32_t *position = t.positions;
    for (int32_t i = 0; i < t.subvectorCount; ++i) {
        const int32_t a = indices[i], b = indices[t.subvectorCount + i];
        // The low six bits choose the row, while ConjugateValue receives the whole index: 70
        // selects row 6 and still carries its bit of value 64.
        const float *rowA = t.codebookA + (a & 63) * t.rowStride;
        const float *rowB = t.codebookB + (b & 63) * t.rowStride;
        // The position pointer runs on across subvectors, so the lengths and the interleave table
        // must describe the same order; one wrong length would misplace everything after it.
        for (int32_t k = 0; k < t.lengths[i]; ++k) spectrum[*position++] = ConjugateValue(rowA, rowB, a, b, k);
    }
}

void DecodeHarmonic(ScratchArena *arena, const FrameRecord *record, float *harmonic, DecoderState *state) {
    const VariantConfig &c = state->config;
    const int32_t total = c.channelCount * c.longBlockLength;
    const bool present = record->words[kRecordBlockKind] == kBlockLong && c.periodicBits > 0 &&
                         c.periodicSubvectorCount > 0;
    // CombineSpectrum adds the harmonic part for every block kind, so its absence has to be
    // written out as zeros.
    if (!present) {
        for (int32_t i = 0; i < total; ++i) harmonic[i] = 0.0f;
        return;
    }
    DecodeHarmonicComponents(arena, &state->harmonic, record->words + kRecordPitchIndices,
                             record->words + kRecordPeriodicIndices, state->periodicLayout->lengths,
                             state->interleave.periodicPositions, state->codebooks.periodicCodebook, harmonic);
    for (int32_t ch = 0; ch < c.channelCount; ++ch) {
        // The components come back without their gain; each channel is scaled by its own.
        const float gain = DequantisePeriodicGain(record->words[kRecordPeriodicGains + ch], c.periodicGainStep,
                                                  c.periodicGainMu, c.periodicGainPeak);
        float *values = harmonic + ch * c.longBlockLength;
        for (int32_t k = 0; k < c.longBlockLength; ++k) values[k] *= gain;
    }
}

void DecodeSpectrum(ScratchArena *arena, const FrameRecord *record, float *spectrum, DecoderState *state) {
    const int32_t blockKind = record->words[kRecordBlockKind];
    float *work = PushScratchArray<float>(arena, kSynthesisWorkFloats);
    DecodeHarmonic(arena, record, work + kSynthesisHarmonic, state);
    DecodeBandLevels(record, work + kSynthesisLevels, state);
    DecodeGains(record, work + kSynthesisGains, state);
    // Run this once per frame: it advances the prediction depth and the frequency memories. It
    // must also precede the inverse transform, which resets the framesConcealed count used here to
    // rebuild the prediction after a loss.
    DecodeEnvelope(record, work + kSynthesisEnvelope, nullptr, state);
    CombineSpectrum(work, blockKind, spectrum, state);
    LimitDecodedBand(arena, record, blockKind, spectrum, state);
    // The count must match the push above.
    PopScratchArray<float>(arena, kSynthesisWorkFloats);
}

void SynthesiseFrame(ScratchArena *arena, FrameRecord *record, float *output, DecoderState *state) {
    if (state->missingFrames > 0) {
        if (state->missingFrames == 1)
            ConcealFirstFrame(arena, output, state);
        else
            ConcealLaterFrame(output, state);
        // Saturates instead of overflowing. The next received frame divides its prediction weight
        // by this count, so after 4 concealed frames a quarter of the weight remains.
        if (state->framesConcealed < 0x7fffffff) ++state->framesConcealed;
        return;
    }
    // Types 9 .. 14 read as short frames; the record is made to say so whoever filled it.
    int32_t frameType = record->words[kRecordFrameType];
    if (frameType < 0 || frameType > 8) frameType = kFrameShort;
    record->words[kRecordFrameType] = frameType;
    const int32_t blockKind = BlockKindOfFrameType(frameType);
    // Written back because the residual, harmonic, gain and envelope stages each read the kind
    // from the record; a stale value would make them disagree with the frame type given to the
    // inverse transform.
    record->words[kRecordBlockKind] = blockKind;
    DecodeResidual(record, state->spectrum, state);
    DecodeSpectrum(arena, record, state->spectrum, state);
    InverseTransformFrame(arena, state->spectrum, frameType, blockKind, output, state);
}
