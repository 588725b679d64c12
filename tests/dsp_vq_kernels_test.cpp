// Codebook search, interleaved subvectors and keep-the-largest selection.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "api/heap.h"
#include "api/scratch_arena.h"
#include "dsp/vq_kernels.h"

namespace {

// Ties a scratch arena to the scope of a test, so that it is released on every way out, including
// the early return of a failed ASSERT.
struct Arena {
    ScratchArena *arena = nullptr;
    Arena() { EXPECT_EQ(CreateScratchArena(&arena, 65536, nullptr), 0); }
    ~Arena() { ReleaseScratchArena(&arena); }
};

// A linear congruential generator modulo 2^32. The caller's seed carries the whole state, and the
// low 8 bits are dropped from the result because they repeat with short periods.
uint32_t Next(uint32_t &s) {
    s = s * 1664525u + 1013904223u;
    return s >> 8;
}

// Compares the search with an exhaustive one in double precision over 50 random targets, then
// checks a tie between two equal codewords.
TEST(DspVq, SearchCodebookFindsTheWeightedNearestAndPrefersTheLowerIndex) {
    Arena a;
    uint8_t *const top = a.arena->top;
    const int32_t K = 64, d = 8;
    uint32_t seed = 1;
    std::vector<float> codebook(K * d), target(d), weights(d);
    for (auto &c : codebook) c = (Next(seed) % 2001) / 1000.0f - 1.0f;
    for (int32_t trial = 0; trial < 50; ++trial) {
        for (auto &t : target) t = (Next(seed) % 2001) / 1000.0f - 1.0f;
        // Weights run from 0 to 9.99, so a dimension may count for nothing.
        for (auto &w : weights) w = (Next(seed) % 1000) / 100.0f;
        int32_t index = -1;
        float distance = -1.0f;
        SearchCodebook(a.arena, target.data(), weights.data(), &index, &distance, K, d, codebook.data());
        int32_t best = 0;
        double bestDistance = 1e30;
        for (int32_t k = 0; k < K; ++k) {
            double e = 0.0;
            for (int32_t j = 0; j < d; ++j) e += weights[j] * std::pow(target[j] - codebook[k * d + j], 2.0);
            // The strict comparison keeps the first of equal distances, which is the tie rule
            // expected of SearchCodebook.
            if (e < bestDistance) bestDistance = e, best = k;
        }
        EXPECT_EQ(index, best);
        EXPECT_NEAR(distance, bestDistance, 1e-4 * (1.0 + bestDistance));
        // Whatever the search takes from the arena must be given back before it returns.
        EXPECT_EQ(a.arena->top, top);
    }
    // Two identical codewords: the first wins.
    std::copy(codebook.begin() + 5 * d, codebook.begin() + 6 * d, codebook.begin() + 40 * d);
    // The target equals codewords 5 and 40, so both distances are exactly 0 and the index alone
    // decides.
    std::copy(codebook.begin() + 5 * d, codebook.begin() + 6 * d, target.begin());
    int32_t index = -1;
    float distance = -1.0f;
    SearchCodebook(a.arena, target.data(), weights.data(), &index, &distance, K, d, codebook.data());
    EXPECT_EQ(index, 5);
    EXPECT_EQ(distance, 0.0f);
}

// Component j of subvector i lies at i + j * nv. Index 6 starts at codebook element 24, so its
// first value, 9.0, lands in vector[0], and the first values of codewords 0 and 3 follow in
// vector[1] and vector[2].
TEST(DspVq, DecodedSubvectorsGatherBackAsTheirCodewords) {
    const int32_t nv = 3, d = 4, K = 8;
    std::vector<float> codebook(K * d);
    for (int32_t i = 0; i < K * d; ++i) codebook[i] = 0.5f * i - 3.0f;
    const int32_t indices[nv] = {6, 0, 3};
    // The codebook spans -3.0 to 12.5, so an element that is never decoded would show up as -99.
    std::vector<float> vector(nv * d, -99.0f), weights(nv * d);
    for (int32_t i = 0; i < nv * d; ++i) weights[i] = 0.25f * (i + 1);
    DecodeSubvectors(indices, vector.data(), nv, d, codebook.data());
    for (int32_t i = 0; i < nv; ++i) {
        float target[d], rootWeights[d], powWeights[d];
        GatherSubvectorSqrt(vector.data(), target, weights.data(), rootWeights, i, d, nv);
        for (int32_t j = 0; j < d; ++j) {
            EXPECT_EQ(target[j], codebook[indices[i] * d + j]);
            EXPECT_FLOAT_EQ(rootWeights[j], std::sqrt(weights[i + j * nv]));
        }
        GatherSubvectorPow(vector.data(), target, weights.data(), powWeights, i, d, nv);
        for (int32_t j = 0; j < d; ++j) EXPECT_NEAR(powWeights[j], std::pow(weights[i + j * nv], 0.4f), 1e-6f);
    }
}

// The value is half the sum of the two entries, and 64 in an index negates its own entry: (2 + 6)
// / 2 = 4, (-2 + 6) / 2 = 2, (2 - 6) / 2 = -2. The low bits 3 and 5 leave the result unchanged.
TEST(DspVq, ConjugateValueSignsFollowBitSix) {
    const float rowA[1] = {2.0f}, rowB[1] = {6.0f};
    EXPECT_EQ(ConjugateValue(rowA, rowB, 3, 5, 0), 4.0f);
    EXPECT_EQ(ConjugateValue(rowA, rowB, 64 | 3, 5, 0), 2.0f);
    EXPECT_EQ(ConjugateValue(rowA, rowB, 3, 64 | 5, 0), -2.0f);
    EXPECT_EQ(ConjugateValue(rowA, rowB, 64, 64, 0), -4.0f);
}

// Order in which KeepLargest clears: by magnitude, ties by insertion (element 0
// first, then n-1 down to 2), the later-inserted counting as smaller.
std::vector<float> ReferenceKeepLargest(std::vector<float> block, int32_t keep) {
    const int32_t n = static_cast<int32_t>(block.size());
    std::vector<int32_t> order;
    order.push_back(0);
    for (int32_t e = n - 1; e >= 2; --e) order.push_back(e);
    std::vector<int32_t> rank(order.size());
    for (size_t i = 0; i < order.size(); ++i) rank[i] = static_cast<int32_t>(i);
    // Breaking ties by insertion rank makes this a total order, so the reference has exactly one
    // answer for any block.
    std::stable_sort(rank.begin(), rank.end(), [&](int32_t x, int32_t y) {
        const float mx = std::fabs(block[order[x]]), my = std::fabs(block[order[y]]);
        if (mx != my) return mx < my;
        return x > y;  // later insertion is smaller
    });
    // There are n - 1 candidates, since element 1 is not among them. With keep = 1 all of them are
    // cleared, and with keep >= n the count is zero or negative and the block stays as it was.
    for (int32_t i = 0; i < n - keep && i < static_cast<int32_t>(rank.size()); ++i) block[order[rank[i]]] = 0.0f;
    return block;
}

TEST(DspVq, KeepLargestMatchesTheTieOrderedReference) {
    Arena a;
    uint8_t *const top = a.arena->top;
    const HeapCounters heapBefore = ReadHeapCounters();
    uint32_t seed = 3;
    for (int32_t n : {2, 3, 17, 256, 1024, 2048}) {
        for (int32_t levels : {4, 1000}) {  // few levels: many ties
            std::vector<float> block(n);
            // Whole numbers from -levels to levels. With 4 levels there are five magnitudes, so a
            // block of 2048 is nearly all ties.
            for (auto &v : block) v = static_cast<float>(int32_t(Next(seed) % (2 * levels + 1)) - levels);
            for (int32_t keep : {1, 2, n / 4 + 1, n / 2, n - 1, n, n + 5}) {
                if (keep < 1) continue;
                auto got = block;
                KeepLargest(a.arena, got.data(), keep, n);
                EXPECT_EQ(got, ReferenceKeepLargest(block, keep)) << "n " << n << " keep " << keep;
                EXPECT_EQ(got[1], block[1]);
                EXPECT_EQ(a.arena->top, top);
            }
        }
    }
    EXPECT_EQ(ReadHeapCounters().allocations, heapBefore.allocations) << "the tree lives in the arena";
}

TEST(DspVq, KeepLargestEdgeCases) {
    Arena a;
    // keep = n - 1 clears exactly the smallest magnitude among 0 and 2 .. n - 1.
    std::vector<float> block = {5.0f, 0.01f, -3.0f, 0.5f, -0.25f, 4.0f};
    // Element 1 is the smallest at 0.01 but is exempt, so the one value cleared is -0.25.
    KeepLargest(a.arena, block.data(), 5, 6);
    EXPECT_EQ(block, (std::vector<float>{5.0f, 0.01f, -3.0f, 0.5f, 0.0f, 4.0f}));
    // Equal magnitudes: lowest indices first, never element 1, element 0 last.
    std::vector<float> equal(8, -2.0f);
    // Five of eight are cleared. Insertion runs 0, 7, 6, 5, 4, 3, 2 and the latest counts as
    // smallest, so 2 to 6 go and 0, 1 and 7 remain.
    KeepLargest(a.arena, equal.data(), 3, 8);
    EXPECT_EQ(equal, (std::vector<float>{-2.0f, -2.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, -2.0f}));
    std::vector<float> equalAll(8, 1.0f);
    KeepLargest(a.arena, equalAll.data(), 1, 8);
    EXPECT_EQ(equalAll, (std::vector<float>{0.0f, 1.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f}));
    // A sorted block builds a degenerate tree 2047 nodes deep.
    std::vector<float> rising(2048);
    for (int32_t i = 0; i < 2048; ++i) rising[i] = static_cast<float>(i);
    // 1948 elements are cleared: element 0 and elements 2 to 1948. The 100 kept are element 1 and
    // the 99 from 1949 upwards.
    KeepLargest(a.arena, rising.data(), 100, 2048);
    EXPECT_EQ(std::count(rising.begin(), rising.end(), 0.0f), 2048 - 100);  // element 0 (already 0) counts as cleared
    for (int32_t i = 1949; i < 2048; ++i) EXPECT_EQ(rising[i], static_cast<float>(i));
    EXPECT_EQ(rising[1], 1.0f);
}

}  // namespace
