#include "dsp/vq_kernels.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "dsp/vector_math.h"

#if defined(__SSE2__) && defined(__x86_64__)
#include <emmintrin.h>
#define QAR_VQ_SSE2 1
#endif

void GatherSubvectorSqrt(const float *values, float *target, const float *weightsIn, float *weightsOut, int32_t i,
                         int32_t d, int32_t nv) {
    for (int32_t j = 0; j < d; ++j) {
        target[j] = values[i + j * nv];
        weightsOut[j] = std::sqrt(weightsIn[i + j * nv]);
    }
}

void GatherSubvectorPow(const float *values, float *target, const float *weightsIn, float *weightsOut, int32_t i,
                        int32_t d, int32_t nv) {
    for (int32_t j = 0; j < d; ++j) {
        target[j] = values[i + j * nv];
        weightsOut[j] = Power(weightsIn[i + j * nv], 0.4);
    }
}

namespace {
constexpr int32_t kSearchSlots = 64;
}  // namespace

void SearchCodebook(ScratchArena *arena, const float *target, const float *weights, int32_t *indexOut,
                    float *distanceOut, int32_t K, int32_t d, const float *codebook) {
    // 64 distances (256 bytes) for every codebook the codec has; a larger one still gets room.
    const uint32_t slots = static_cast<uint32_t>(K > kSearchSlots ? K : kSearchSlots);
    float *distance = PushScratchArray<float>(arena, slots);
    int32_t first = 0;
#if defined(QAR_VQ_SSE2)
    // Three dimensions (the usual split): four rows are twelve consecutive
    // values, turned into the rows' elements 0, 1 and 2 a register each; each
    // lane then sums its row in dimension order, as the loops below do.
    if (d == 3) {
        const __m128 t0 = _mm_set1_ps(target[0]), t1 = _mm_set1_ps(target[1]), t2 = _mm_set1_ps(target[2]);
        const __m128 w0 = _mm_set1_ps(weights[0]), w1 = _mm_set1_ps(weights[1]), w2 = _mm_set1_ps(weights[2]);
        for (; first + 4 <= K; first += 4) {
            const float *rows = codebook + first * 3;
            const __m128 r0 = _mm_loadu_ps(rows), r1 = _mm_loadu_ps(rows + 4), r2 = _mm_loadu_ps(rows + 8);
            const __m128 u = _mm_shuffle_ps(r1, r2, _MM_SHUFFLE(3, 1, 3, 2));
            const __m128 c0 = _mm_shuffle_ps(r0, u, _MM_SHUFFLE(2, 0, 3, 0));
            const __m128 b0 = _mm_shuffle_ps(r0, r1, _MM_SHUFFLE(3, 0, 3, 1));
            const __m128 b1 = _mm_shuffle_ps(r1, r2, _MM_SHUFFLE(3, 2, 3, 3));
            const __m128 c1 = _mm_shuffle_ps(b0, b1, _MM_SHUFFLE(2, 0, 2, 0));
            const __m128 a0 = _mm_shuffle_ps(r0, r1, _MM_SHUFFLE(3, 1, 3, 2));
            const __m128 a1 = _mm_shuffle_ps(r2, r2, _MM_SHUFFLE(3, 3, 3, 0));
            const __m128 c2 = _mm_shuffle_ps(a0, a1, _MM_SHUFFLE(2, 0, 2, 0));
            const __m128 e0 = _mm_sub_ps(t0, c0), e1 = _mm_sub_ps(t1, c1), e2 = _mm_sub_ps(t2, c2);
            __m128 sum = _mm_add_ps(_mm_setzero_ps(), _mm_mul_ps(w0, _mm_mul_ps(e0, e0)));
            sum = _mm_add_ps(sum, _mm_mul_ps(w1, _mm_mul_ps(e1, e1)));
            sum = _mm_add_ps(sum, _mm_mul_ps(w2, _mm_mul_ps(e2, e2)));
            _mm_storeu_ps(distance + first, sum);
        }
    }
#endif
    for (int32_t k = first; k < K; ++k) distance[k] = 0.0f;
    // Dimension by dimension, so the single-precision sums come out in a fixed order.
    for (int32_t j = 0; j < d; ++j) {
        const float t = target[j], w = weights[j];
        for (int32_t k = first; k < K; ++k) {
            const float e = t - codebook[k * d + j];
            distance[k] = distance[k] + w * (e * e);
        }
    }
    int32_t best = 0, k = 1;
#if defined(QAR_VQ_SSE2)
    // The first smallest distance, as the comparisons in order find it, when
    // there is no NaN (which they would never pass over at row 0).
    if (K >= 4 && (K & 3) == 0) {
        __m128 low = _mm_loadu_ps(distance), unordered = _mm_cmpunord_ps(low, low);
        for (int32_t j = 4; j < K; j += 4) {
            const __m128 v = _mm_loadu_ps(distance + j);
            unordered = _mm_or_ps(unordered, _mm_cmpunord_ps(v, v));
            low = _mm_min_ps(low, v);
        }
        if (!_mm_movemask_ps(unordered)) {
            low = _mm_min_ps(low, _mm_shuffle_ps(low, low, _MM_SHUFFLE(1, 0, 3, 2)));
            low = _mm_min_ps(low, _mm_shuffle_ps(low, low, _MM_SHUFFLE(2, 3, 0, 1)));
            for (int32_t j = 0; j < K; j += 4) {
                const int mask = _mm_movemask_ps(_mm_cmpeq_ps(_mm_loadu_ps(distance + j), low));
                if (mask) {
                    best = j + __builtin_ctz(static_cast<unsigned>(mask));
                    break;
                }
            }
            k = K;
        }
    }
#endif
    for (; k < K; ++k)
        if (distance[k] < distance[best]) best = k;
    *indexOut = best;
    *distanceOut = K > 0 ? distance[best] : 0.0f;
    PopScratchArray<float>(arena, slots);
}

void DecodeSubvectors(const int32_t *indices, float *vector, int32_t nv, int32_t d, const float *codebook) {
    for (int32_t i = 0; i < nv; ++i) {
        const float *row = codebook + indices[i] * d;
        for (int32_t j = 0; j < d; ++j) vector[i + j * nv] = row[j];
    }
}

namespace {

// 20 bytes: children are node numbers (kNoNode for none), as the arena holds
// the nodes in insertion order.
struct KeepNode {
    float magnitude;
    int32_t element;
    int32_t count;  // nodes in the smaller-side subtree
    int32_t larger;
    int32_t smaller;
};
static_assert(sizeof(KeepNode) == 20, "the counting tree takes 20 bytes a node");
constexpr int32_t kNoNode = -1;
constexpr int32_t kKeepMaxLength = 2048;
constexpr uint32_t kKeepScratchBytes = 40960;

// Zeroes the elements of the subtree at `node`. The nodes are not read again,
// so their count fields serve as the links of the walk's stack.
void ClearSubtree(KeepNode *nodes, int32_t node, float *block) {
    int32_t stack = kNoNode;
    while (node != kNoNode || stack != kNoNode) {
        if (node == kNoNode) {
            node = stack;
            stack = nodes[node].count;
        }
        block[nodes[node].element] = 0.0f;
        if (nodes[node].larger != kNoNode) {
            nodes[nodes[node].larger].count = stack;
            stack = nodes[node].larger;
        }
        node = nodes[node].smaller;
    }
}

}  // namespace

namespace {

// The counting tree itself: the reference order, used when a magnitude is not
// a number (such a node does not order consistently, so the tree's shape decides).
void KeepLargestTree(KeepNode *nodes, float *block, int32_t keep, int32_t n) {
    nodes[0] = {std::fabs(block[0]), 0, 0, kNoNode, kNoNode};
    int32_t used = 1;
    // Element 1 stays out of the tree and is therefore always kept.
    for (int32_t e = n - 1; e >= 2; --e) {
        const float magnitude = std::fabs(block[e]);
        int32_t *link = nullptr;
        int32_t node = 0;
        while (node != kNoNode) {
            if (nodes[node].magnitude < magnitude) {
                link = &nodes[node].larger;
            } else {
                // Equal magnitudes: the later (lower) element counts as smaller.
                ++nodes[node].count;
                link = &nodes[node].smaller;
            }
            node = *link;
        }
        nodes[used] = {magnitude, e, 0, kNoNode, kNoNode};
        *link = used++;
    }
    int32_t remaining = n - keep;
    int32_t node = 0;
    while (remaining > 0 && node != kNoNode) {
        if (nodes[node].count < remaining) {
            const int32_t larger = nodes[node].larger;
            remaining -= nodes[node].count + 1;
            block[nodes[node].element] = 0.0f;
            ClearSubtree(nodes, nodes[node].smaller, block);
            node = larger;
        } else {
            node = nodes[node].smaller;
        }
    }
}

constexpr int32_t kKeepBuckets = 1024;
constexpr int32_t kKeepBucketShift = 32 + 21;  // the top 11 key bits: a zero sign, 8 exponent, 2 mantissa

// Zeroes the element a key names (rank 0xFFFFFFFF is element 0).
inline void ClearKeyed(float *block, uint64_t key) {
    const uint32_t rank = static_cast<uint32_t>(key);
    block[rank == 0xFFFFFFFFu ? 0 : static_cast<int32_t>(rank)] = 0.0f;
}

uint32_t MagnitudeBits(float v) {
    uint32_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    return bits & 0x7FFFFFFFu;
}

}  // namespace

// The tree orders the inserted elements by magnitude, equal magnitudes by
// insertion (the later-inserted as smaller), and clears the smallest n - keep.
// The same set comes from a selection on 64-bit keys: the magnitude's bit
// pattern (monotone for non-negative floats) above a rank that puts equal
// magnitudes in that order (element 2 lowest, element 0 highest). A rising
// spectrum makes the tree a list (quadratic time); the selection stays linear.
void KeepLargest(ScratchArena *arena, float *block, int32_t keep, int32_t n) {
    if (n <= 0 || n > kKeepMaxLength) return;
    static_assert(sizeof(uint64_t) * kKeepMaxLength <= kKeepScratchBytes, "keys fit the scratch");
    uint8_t *scratch = arena->top;
    PushScratch(arena, kKeepScratchBytes);
    uint64_t *keys = reinterpret_cast<uint64_t *>(scratch);
    constexpr uint32_t kNotANumber = 0x7F800000u;  // above: a NaN
    // The histogram of the top key bits is counted while the keys are made, so
    // the selection reads the keys only once more; the tree, when a NaN sends
    // the block there, reuses its storage.
    uint32_t *histogram = reinterpret_cast<uint32_t *>(scratch + sizeof(uint64_t) * kKeepMaxLength);
    static_assert(sizeof(uint64_t) * kKeepMaxLength + sizeof(uint32_t) * kKeepBuckets <= kKeepScratchBytes,
                  "keys and histogram fit the scratch");
    for (int32_t b = 0; b < kKeepBuckets; ++b) histogram[b] = 0;
    constexpr int32_t kBitsShift = kKeepBucketShift - 32;
    uint32_t largest = MagnitudeBits(block[0]);
    int32_t count = 0;
    keys[count++] = (static_cast<uint64_t>(largest) << 32) | 0xFFFFFFFFu;
    ++histogram[largest >> kBitsShift];
    for (int32_t e = 2; e < n; ++e) {
        const uint32_t bits = MagnitudeBits(block[e]);
        largest = bits > largest ? bits : largest;
        keys[count++] = (static_cast<uint64_t>(bits) << 32) | static_cast<uint32_t>(e);
        ++histogram[bits >> kBitsShift];
    }
    if (largest > kNotANumber) {
        KeepLargestTree(reinterpret_cast<KeepNode *>(scratch), block, keep, n);
    } else {
        const int32_t remaining = n - keep;
        int32_t cleared = remaining < count ? remaining : count;
        if (cleared > 0 && cleared < count) {
            // A histogram of the top bits of the magnitudes (exponent and two
            // mantissa bits) finds the bucket holding the boundary: everything
            // below it is cleared, the selection runs in that bucket alone.
            int32_t boundary = 0, below = 0;
            while (below + static_cast<int32_t>(histogram[boundary]) <= cleared) below += histogram[boundary++];
            int32_t inBucket = 0;
            for (int32_t j = 0; j < count; ++j) {
                const uint64_t key = keys[j];
                const int32_t bucket = static_cast<int32_t>(key >> kKeepBucketShift);
                if (bucket < boundary) {
                    ClearKeyed(block, key);
                } else if (bucket == boundary) {
                    keys[inBucket++] = key;  // inBucket <= j: no key not yet read is overwritten
                }
            }
            cleared -= below;
            if (cleared > 0) std::nth_element(keys, keys + cleared, keys + inBucket);
        }
        for (int32_t j = 0; j < cleared; ++j) ClearKeyed(block, keys[j]);
    }
    PopScratch(arena, kKeepScratchBytes);
}
