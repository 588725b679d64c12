// Training tap: a record of callbacks through which the codebook trainer
// (tools/train) watches every quantiser of one encoder with exactly the
// quantities that quantiser minimises. An instance has one only when the
// trainer opens it so (OpenEncoderForTraining, api/internal_controls.h); the
// shipped entry points never set it, and with it null each call site costs
// one pointer test. The callbacks run on the thread that codes the frame and
// should only copy what they are given.
#ifndef QAR_ENCODER_TRAINING_TAP_H
#define QAR_ENCODER_TRAINING_TAP_H

#include <cstdint>

struct TrainingTap {
    void *context;
    // One residual subvector: the weighted target x (x = r w) and the weights w
    // (the squared coefficient weights) of its `length` values, and the chosen
    // A and B indices (row plus 64 when negated). The search minimises
    // sum w (r - y)^2 with y = 1/2 (+-A_row) + 1/2 (+-B_row).
    void (*residual)(void *context, int32_t blockKind, int32_t subvector, int32_t length, const float *target,
                     const float *weights, int32_t indexA, int32_t indexB);
    // The final gain of a residual gain group (after the neighbour search), in
    // the units the decoder multiplies the rows with.
    void (*residualGain)(void *context, int32_t blockKind, int32_t group, float gain);
    // One band-level sub-vector: target t and weights w (dimension values), the
    // chosen codeword and the prediction candidate it was searched for (0 plain,
    // 1 predicted with `scale` = (K_unit - beta)^2 applied to its distance;
    // 2 the low-rate design). The search minimises sum w (t - c)^2.
    void (*level)(void *context, int32_t blockKind, int32_t subvector, int32_t dimension, const float *target,
                  const float *weights, int32_t index, int32_t candidate, float scale);
    // The prediction choice finally written for a block.
    void (*levelChoice)(void *context, int32_t blockKind, int32_t choice);
    // One periodic subvector: weighted target x = r w and weights w; the chosen
    // A and B indices (A rows 0..63, B rows counted from 0, plus 64 when negated).
    void (*periodic)(void *context, int32_t subvector, int32_t length, const float *target, const float *weights,
                     int32_t indexA, int32_t indexB);
    // One channel's envelope: the chosen set, its targets t_s[0..p-1], the
    // weights w[0..p-1] of the frequencies, the index record (set, first-stage
    // row, split rows), the set's normalisers n_s[0..p-1], the input frequencies
    // l[0..p-1] and the predictor memory m[0..p-1] before the update (zero terms
    // when the prediction depth is 0: `predicted` is 0 then).
    void (*lsf)(void *context, int32_t p, const float *target, const float *weights, const int32_t *record,
                const float *normaliser, const float *lsf, const float *memory, int32_t predicted);
};

#endif
