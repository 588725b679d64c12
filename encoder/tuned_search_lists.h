// How many candidates of each codebook the residual search keeps, and whether
// it prunes the two lists against each other. The reference encoder keeps the
// variant's count in both and prunes; the tuned encoder skips the pruning,
// which drops pairs that would have won (with equal lists, 0.15-0.34 dB of
// mean NMR at 44.1 kHz, 0.03-0.14 dB below, where the re-picks win part of it
// back), and spends the time on a longer B list instead of the A list, since
// the B list decides more of the quality.
#ifndef QAR_ENCODER_TUNED_SEARCH_LISTS_H
#define QAR_ENCODER_TUNED_SEARCH_LISTS_H

#include <cstdint>

#include "encoder/encoder_state.h"

struct ResidualSearchLists {
    int32_t keepA, keepB;
    int32_t prune;  // 1: PruneCandidateLists after the preselection
};

// The lists for one block kind (0 long, 1 short, 2 medium); `tableCount` is
// the variant's candidate count for that kind.
ResidualSearchLists ChooseResidualSearchLists(const EncoderState *state, int32_t blockKind, int32_t tableCount);

#endif
