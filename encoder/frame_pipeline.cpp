// One frame of the encoder: every analysis and quantisation stage in order,
// on the shared buffers of the work area, filling the frame's record.
#include "bitstream/frame_record.h"
#include "encoder/analysis.h"
#include "encoder/band_levels.h"
#include "encoder/coefficient_weights.h"
#include "encoder/encoder_state.h"
#include "encoder/gains.h"
#include "encoder/periodic_component.h"
#include "encoder/residual_quantiser.h"
#include "encoder/silent_side_blocks.h"
#include "encoder/speech_tilt.h"
#include "encoder/tuned_bandwidth.h"

// The float buffers are fixed offsets into state->workArea, and one stage's output is a later
// stage's input, so the calls cannot be reordered freely. Indices go straight into record->words
// through the pointers passed in.
void EncodeFramePipeline(ScratchArena *arena, float *framePointer, FrameRecord *record, EncoderState *state) {
    float *work = state->workArea;
    float *levels = work + kWorkLevels;
    float *spectrum = work + kWorkSpectrum;
    float *envelope = work + kWorkEnvelope;
    float *periodic = work + kWorkPeriodic;
    float *gains = work + kWorkGains;
    float *weights = work + kWorkWeights;
    float *values = work + kWorkValues;
    int32_t *words = record->words;

    // tonalFlag, then sparseMode
    int32_t flags[2] = {0, 0};
    DecideFrameType(arena, framePointer, record, flags, state);
    const int32_t frameType = words[kRecordFrameType];
    TransformFrame(arena, framePointer, frameType, &words[kRecordBlockKind], spectrum, state);
    // TransformFrame stores the block kind through its pointer, so it is read only afterwards. A
    // frame type outside 0 to kFrameMedium makes that call return before writing kind or spectrum,
    // and the record's earlier word is then used.
    const int32_t blockKind = words[kRecordBlockKind];
    TrackSpeechPauses(spectrum, state);
    NoteSilentSide(spectrum, state);
    EstimateSpectralEnvelope(arena, framePointer, frameType, blockKind, &words[kRecordLsfRecords], envelope, state);
    LimitBandAndSparsify(arena, spectrum, envelope, flags[0], flags[1], blockKind, state);
    // The result is held until WeighQuietTop, which needs the weights to exist first.
    const int32_t quietTop = LimitTunedBandwidth(spectrum, blockKind, state);
    // Medium and short blocks skip this stage, so it writes neither the periodic buffer nor its
    // record words for them.
    if (blockKind == kBlockLong)
        EstimatePeriodicComponent(arena, spectrum, envelope, values, weights, &words[kRecordPitchIndices],
                                  &words[kRecordPeriodicIndices], &words[kRecordPeriodicGains], periodic, state);
    QuantiseBandLevels(arena, spectrum, envelope, periodic, frameType, blockKind, &words[kRecordLevelIndices],
                       &words[kRecordLevelChoices], weights, values, levels, state);
    // Divides values in place by levels and quantised gains, so it must run once per frame, after
    // the levels are final; a second run would normalise twice.
    QuantiseGains(arena, levels, values, blockKind, &words[kRecordGainIndices], gains, state);
    const float demand =
        ComputeCoefficientWeights(arena, weights, levels, gains, blockKind, spectrum, periodic, flags, state);
    TiltWeightsForSpeech(weights, blockKind, state);
    WeighQuietTop(arena, weights, quietTop, blockKind, state);
    ChooseDecoderThinning(blockKind, demand, record, state);
    QuantiseSpectralResidual(arena, values, weights, record, gains, &words[kRecordGainIndices], blockKind, state);
}
