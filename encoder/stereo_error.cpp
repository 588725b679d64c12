/*
 * Carries a coded coefficient's error over to the target of the same coefficient in the other
 * channel. The marks last from BeginStereoCross to EndStereoCross, so the search order decides
 * which of a pair is moved.
 */
#include "encoder/stereo_error.h"

namespace {
// Energies below this give no trustworthy scale yet: the error is not known.
constexpr double kSmallestEnergy = 1e-30;
// Groups of the long frames and of the blocks of any kind fit in 32.
constexpr int32_t kMaxGroups = 32;
}  // namespace

StereoCrossSearch *BeginStereoCross(ScratchArena *arena, const StereoCross *cross, int32_t blockKind,
                                    int32_t channelLength) {
    if (!cross || cross->blockKind != blockKind) return nullptr;
    StereoCrossSearch *search = PushScratchArray<StereoCrossSearch>(arena, 1);
    search->cross = cross;
    search->channelLength = channelLength;
    // Scratch memory may hold old marks, so both channels' positions start as uncoded.
    for (int32_t p = 0; p < 2 * channelLength && p < kStereoCrossValues; ++p) search->coded[p] = 0;
    return search;
}

void EndStereoCross(ScratchArena *arena, StereoCrossSearch *search) {
    // Takes the nullptr BeginStereoCross may return, so calls can be paired unconditionally.
    if (search) PopScratchArray<StereoCrossSearch>(arena, 1);
}

void ShiftPartnerTargets(StereoCrossSearch *search, const int32_t *positions, int32_t length, const float *chosen,
                         const float *residual, const float *squaredWeights, const double *correlation,
                         const double *energy, int32_t groupShift, float *target) {
    const int32_t L = search->channelLength;
    // Marking the whole subvector first keeps partners searched together from shifting each
    // other's finished targets.
    for (int32_t k = 0; k < length; ++k) search->coded[positions[k]] = 1;
    for (int32_t k = 0; k < length; ++k) {
        const int32_t p = positions[k];
        const int32_t partner = p < L ? p + L : p - L;
        if (search->coded[partner]) continue;
        int32_t group = p >> groupShift;
        if (group >= kMaxGroups) group = kMaxGroups - 1;
        if (energy[group] < kSmallestEnergy) continue;
        const double scale = correlation[group] / energy[group];
        // With residual 3, scale 0.5 and chosen 4 the error is 1; factor 0.5 and partner weight 2
        // then add 1 to the target.
        const double error = residual[p] - scale * chosen[k];
        const double shift = search->cross->factor[p] * error;
        target[partner] += static_cast<float>(shift * squaredWeights[partner]);
    }
}
