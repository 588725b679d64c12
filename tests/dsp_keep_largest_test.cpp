// KeepLargest against the counting tree it replaces, kept here verbatim as the
// reference: the same kept set on random, rising, falling, tied, sparse and
// non-finite blocks of every length the codec uses.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "api/heap.h"
#include "api/scratch_arena.h"
#include "dsp/vq_kernels.h"

namespace {

// count is the number of nodes in the smaller subtree, which lets the selection skip or clear that
// subtree as a whole. larger and smaller are indices into the node array, with -1 for no child.
struct TreeNode {
    float magnitude;
    int32_t element, count, larger, smaller;
};

void TreeKeepLargest(float *block, int32_t keep, int32_t n) {
    std::vector<TreeNode> nodes(static_cast<size_t>(n) + 1);
    nodes[0] = {std::fabs(block[0]), 0, 0, -1, -1};
    int32_t used = 1;
    // Insertion order settles ties, because an equal magnitude goes to the smaller side of the
    // node already there. With four equal magnitudes and keep 3, element 2 went in last and is the
    // one cleared.
    for (int32_t e = n - 1; e >= 2; --e) {
        const float magnitude = std::fabs(block[e]);
        int32_t *link = nullptr;
        int32_t node = 0;
        while (node != -1) {
            // Comparisons with NaN are false, so a NaN being inserted goes to the smaller side at
            // each node, and a NaN node sends later elements to its smaller side.
            if (nodes[node].magnitude < magnitude) {
                link = &nodes[node].larger;
            } else {
                ++nodes[node].count;
                link = &nodes[node].smaller;
            }
            node = *link;
        }
        nodes[used] = {magnitude, e, 0, -1, -1};
        *link = used++;
    }
    std::vector<int32_t> stack;
    // With keep at n or above nothing is left to clear and the loop below does not run.
    int32_t remaining = n - keep;
    int32_t node = 0;
    while (remaining > 0 && node != -1) {
        // If the smaller subtree holds fewer than remaining elements, the node and that whole
        // subtree go and the search moves to the larger side. Otherwise the cut lies within the
        // smaller subtree and the node stays.
        if (nodes[node].count < remaining) {
            remaining -= nodes[node].count + 1;
            block[nodes[node].element] = 0.0f;
            stack.push_back(nodes[node].smaller);
            // An explicit stack avoids recursion, which could go as deep as the block is long when
            // sorted input turns the tree into a chain.
            while (!stack.empty()) {
                const int32_t s = stack.back();
                stack.pop_back();
                if (s == -1) continue;
                block[nodes[s].element] = 0.0f;
                stack.push_back(nodes[s].smaller);
                stack.push_back(nodes[s].larger);
            }
            node = nodes[node].larger;
        } else {
            node = nodes[node].smaller;
        }
    }
}

// Comparing bytes tells -0.0f from the +0.0f written on clearing, so it shows which of several
// zeros was cleared. It also lets untouched NaNs match, which == would not.
bool SameBits(const std::vector<float> &a, const std::vector<float> &b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

std::vector<float> Block(int kind, int n, std::mt19937 &rng) {
    std::normal_distribution<float> gauss(0.0f, 1.0f);
    std::uniform_int_distribution<int> level(-3, 3);
    std::vector<float> b(n);
    for (int i = 0; i < n; ++i) {
        switch (kind) {
            case 0: b[i] = gauss(rng); break;
            case 1: b[i] = (i % 2 ? -1.0f : 1.0f) * (1.0f + i); break;         // rising
            case 2: b[i] = static_cast<float>(n - i); break;                     // falling
            case 3: b[i] = static_cast<float>(level(rng)); break;                // many ties, signed zeros
            case 4: b[i] = rng() % 7 == 0 ? gauss(rng) : (rng() % 2 ? 0.0f : -0.0f); break;  // sparse
            // Exponents run from -140 to -111, so magnitudes fall on both sides of 2^-126, the
            // smallest normal float.
            case 5: b[i] = std::ldexp(1.0f, -140 + static_cast<int>(rng() % 30)) * (rng() % 2 ? 1 : -1); break;
            default: b[i] = (1.0f + 0.01f * i) * (gauss(rng) > 0 ? 1.0f : -1.0f); break;  // decoded-like rise
        }
    }
    return b;
}

}  // namespace

TEST(DspKeepLargest, SameKeptSetAsTheCountingTree) {
    ScratchArena *arena = nullptr;
    ASSERT_EQ(CreateScratchArena(&arena, 65536, nullptr), 0);
    std::mt19937 rng(2024);
    const int lengths[] = {1, 2, 3, 4, 5, 7, 8, 16, 32, 64, 128, 256, 512, 1024, 2048};
    for (int n : lengths)
        for (int kind = 0; kind < 7; ++kind)
            for (int trial = 0; trial < 3; ++trial) {
                const std::vector<float> block = Block(kind, n, rng);
                // For short blocks these overlap or leave the range: with n = 1, n - 2 is -1 and n
                // / 8 is 0. Counts below zero and above n must match the reference too.
                const int keeps[] = {-1, 0, 1, 2, n / 8, n / 3, n / 2, n - 2, n - 1, n, n + 3};
                for (int keep : keeps) {
                    std::vector<float> got = block, want = block;
                    KeepLargest(arena, got.data(), keep, n);
                    TreeKeepLargest(want.data(), keep, n);
                    ASSERT_TRUE(SameBits(got, want)) << "n " << n << " kind " << kind << " keep " << keep;
                }
            }
    ReleaseScratchArena(&arena);
}

TEST(DspKeepLargest, NonFiniteMagnitudesFollowTheCountingTree) {
    ScratchArena *arena = nullptr;
    ASSERT_EQ(CreateScratchArena(&arena, 65536, nullptr), 0);
    std::mt19937 rng(77);
    const float specials[] = {std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                              std::numeric_limits<float>::quiet_NaN(), -std::numeric_limits<float>::quiet_NaN()};
    for (int n : {3, 9, 64, 512, 2048})
        for (int trial = 0; trial < 20; ++trial) {
            std::vector<float> block = Block(trial % 7, n, rng);
            // One to four draws are made, and two may hit the same index. Signs matter only for
            // the bits left in the block, since the tree compares absolute values.
            for (int k = 0; k < 1 + trial % 4; ++k) block[rng() % n] = specials[rng() % 4];
            for (int keep : {1, 2, n / 4, n / 2, n - 1}) {
                std::vector<float> got = block, want = block;
                KeepLargest(arena, got.data(), keep, n);
                TreeKeepLargest(want.data(), keep, n);
                ASSERT_TRUE(SameBits(got, want)) << "n " << n << " trial " << trial << " keep " << keep;
            }
        }
    ReleaseScratchArena(&arena);
}
