#include "alignment.h"

#include <gtest/gtest.h>

#include <random>

namespace qar::quality {
namespace {

// Noise, so that only the true lag correlates.
std::vector<float> Noise(size_t length, uint32_t seed)
{
    std::mt19937 engine(seed);
    std::vector<float> x(length);
    for (float& v : x) v = static_cast<float>(engine() % 2001) / 1000.0f - 1.0f;
    return x;
}

// test[n + delay] = reference[n], truncated to `testLength`.
std::vector<float> Shifted(const std::vector<float>& reference, long delay, size_t testLength)
{
    std::vector<float> test(testLength, 0.0f);
    for (size_t n = 0; n < reference.size(); ++n) {
        const long t = static_cast<long>(n) + delay;
        if (t >= 0 && t < static_cast<long>(testLength)) test[static_cast<size_t>(t)] = reference[n];
    }
    return test;
}

TEST(FindDelay, FindsEveryLagInRangeAcrossManyBlocks)
{
    struct Case {
        size_t refLength, testLength, maxLag;
        long delay;
    };
    // Lengths that are no multiple of the block, lags at both ends of the range, tests
    // shorter and longer than the reference.
    const Case cases[] = {
        {50000, 50000, 300, 0},     {50000, 50000, 300, 300},   {50000, 50000, 300, -300},
        {50001, 49000, 300, 17},    {40000, 60000, 1000, -999}, {123457, 123457, 5000, 4321},
        {20000, 20000, 20000, 15000}, {20000, 20000, 20000, -15000}, {3000, 3500, 100000, 2500},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.refLength << "/" << c.testLength << " +-" << c.maxLag << " " << c.delay);
        const std::vector<float> ref = Noise(c.refLength, 5);
        EXPECT_EQ(FindDelay({ref}, {Shifted(ref, c.delay, c.testLength)}, c.maxLag), c.delay);
    }
}

TEST(FindDelay, StaysWithinTheRangeAndPrefersNoDelayWithoutEvidence)
{
    const std::vector<float> ref = Noise(30000, 6);
    const long found = FindDelay({ref}, {Shifted(ref, 800, 30000)}, 500);
    EXPECT_LE(std::labs(found), 500);
    const std::vector<float> silence(30000, 0.0f);
    EXPECT_EQ(FindDelay({silence}, {silence}, 500), 0);
    EXPECT_EQ(FindDelay({ref}, {std::vector<float>{}}, 500), 0);
}

TEST(FindDelay, SumsTheEvidenceOfAllChannels)
{
    // One channel carries signal only in its first half, the other only in its second: the
    // blocks of both add up to one answer.
    std::vector<float> left = Noise(40000, 7), right = Noise(40000, 8);
    std::fill(left.begin() + 20000, left.end(), 0.0f);
    std::fill(right.begin(), right.begin() + 20000, 0.0f);
    EXPECT_EQ(FindDelay({left, right}, {Shifted(left, -77, 40000), Shifted(right, -77, 40000)}, 2000), -77);
}

}  // namespace
}  // namespace qar::quality
