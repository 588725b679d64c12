// The tuned encoder's stereo error, measured in left and right: mid and side
// errors at one coefficient land in both channels (e_L = e_M + e_S,
// e_R = e_M - e_S), so with unequal masks the cost has a cross term. Once one
// of the pair is coded, the other's target moves to cancel the part of its
// error that lands in the channel with the lower mask.
#ifndef QAR_ENCODER_STEREO_ERROR_H
#define QAR_ENCODER_STEREO_ERROR_H

#include <cstdint>

#include "api/scratch_arena.h"

constexpr int32_t kStereoCrossValues = 4096;

// What the weight stage leaves the residual stage, per frame (stereo encoders only).
struct StereoCross {
    int32_t blockKind;  // the kind of frame the factors were made for; -1 none
    // For the position p of one channel: how much of p's error, in the residual
    // units of its partner (the other channel's same coefficient), the partner's
    // target takes on: rho A_p / A_partner, rho = (T_R - T_L) / (T_R + T_L).
    float factor[kStereoCrossValues];
};

// Per frame of the residual search: marks of the positions already coded.
struct StereoCrossSearch {
    const StereoCross *cross;
    int32_t channelLength;  // L: the partner of p is p + L or p - L
    uint8_t coded[kStereoCrossValues];
};

// nullptr unless `cross` holds factors for this block kind; otherwise pushes
// the search record from the arena (EndStereoCross pops it).
StereoCrossSearch *BeginStereoCross(ScratchArena *arena, const StereoCross *cross, int32_t blockKind,
                                    int32_t channelLength);
void EndStereoCross(ScratchArena *arena, StereoCrossSearch *search);

// After one subvector's search: `positions` its `length` positions, `chosen`
// the rows' values, `scale` the group's least-squares scale of rows to
// residual so far (correlation over energy, by group), `groupShift` a
// position's group. Moves the weighted targets (target = residual x squared
// weight) of partners not yet coded.
void ShiftPartnerTargets(StereoCrossSearch *search, const int32_t *positions, int32_t length, const float *chosen,
                         const float *residual, const float *squaredWeights, const double *correlation,
                         const double *energy, int32_t groupShift, float *target);

#endif
