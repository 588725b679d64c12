// Hosts (players, framework wrappers, batch transcoders) open, code and close
// instances on many threads at once. Every instance must code exactly as it
// does alone: the same packed bits and the same samples, whatever the other
// threads open and close meanwhile. scripts/tsan-tests.sh runs these cases
// under ThreadSanitizer as well.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "api/heap.h"
#include "codec_harness.h"
#include "encoder/processor_check.h"
#include "qar/qar.h"

namespace {

constexpr int kThreads = 16;
constexpr int kFrames = 10;
constexpr int kLostFrame = 6;  // the decoder conceals it, then recovers

struct Digest {
    uint64_t packed = 0, decoded = 0;
    bool ok = false;
    bool operator==(const Digest &o) const { return packed == o.packed && decoded == o.decoded && ok == o.ok; }
};

uint64_t Mix(uint64_t hash, const void *bytes, size_t count) {
    const uint8_t *p = static_cast<const uint8_t *>(bytes);
    for (size_t i = 0; i < count; ++i) hash = (hash ^ p[i]) * 0x100000001B3ull;  // FNV-1a
    return hash;
}

// A quiet tone with noise bursts, so that the block-type decision switches
// between long, medium and short blocks; different for every entry.
std::vector<int16_t> SignalFor(const harness::EntryInfo &info) {
    const int samples = kFrames * info.frameLength;
    std::vector<float> left = harness::Transients(9000.0, samples, info.sampleRate, 11u + info.entry);
    const std::vector<float> tone = harness::Tone(440.0 + 37.0 * info.entry, 3000.0, samples, info.sampleRate);
    for (int i = 0; i < samples; ++i) left[i] += tone[i];
    if (info.channels == 1) return harness::ToPcm(left);
    const std::vector<float> right = harness::Noise(2000.0, samples, 5u + info.entry, -0.9);
    return harness::ToPcm(left, &right);
}

// Opens an encoder and a decoder of the entry, codes the signal frame by frame
// (one frame lost on the way) and closes both: the digest of every packed
// frame and every decoded sample.
Digest CodeEntry(int entry, const std::vector<int16_t> &signal) {
    Digest d;
    harness::CodecPair pair;
    if (!pair.Open(entry, true)) return d;
    const size_t frame = size_t(pair.info.frameLength) * pair.info.channels;
    const size_t packedBytes = size_t(pair.info.bitsPerFrame + 7) / 8;
    std::vector<int16_t> out(frame);
    d.packed = d.decoded = 0xCBF29CE484222325ull;
    for (int f = 0; f < kFrames; ++f) {
        if (!pair.Step(signal.data() + f * frame, out.data(), f == kLostFrame)) return d;
        d.packed = Mix(d.packed, pair.ring.data(), packedBytes);
        d.decoded = Mix(d.decoded, out.data(), out.size() * sizeof(int16_t));
    }
    d.ok = true;
    return d;
}

// The 16-bit residual search is the other path an open may choose; the
// override is set before any thread starts and left alone while they run.
class ConcurrentInstances : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override { OverrideIntegerPath(GetParam()); }
    void TearDown() override { OverrideIntegerPath(-1); }
};

TEST_P(ConcurrentInstances, EveryThreadCodesEveryEntryAsASingleThreadDoes) {
    const int entries = static_cast<int>(QAR_CATALOGUE_SIZE);
    std::vector<std::vector<int16_t>> signals(entries);
    std::vector<Digest> alone(entries);
    for (int e = 0; e < entries; ++e) {
        signals[e] = SignalFor(harness::DescribeEntry(e));
        alone[e] = CodeEntry(e, signals[e]);
        ASSERT_TRUE(alone[e].ok) << "entry " << e;
    }

    // Each thread walks the catalogue from its own starting point, so that at
    // any moment the threads open, code and close different variants; the
    // start line makes them begin together.
    std::vector<std::vector<Digest>> seen(kThreads, std::vector<Digest>(entries));
    std::atomic<int> waiting{kThreads};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            waiting.fetch_sub(1);
            while (waiting.load() > 0) std::this_thread::yield();
            for (int k = 0; k < entries; ++k) {
                const int e = (t * 5 + k) % entries;
                seen[t][e] = CodeEntry(e, signals[e]);
            }
        });
    }
    for (std::thread &thread : threads) thread.join();

    for (int t = 0; t < kThreads; ++t)
        for (int e = 0; e < entries; ++e)
            EXPECT_TRUE(seen[t][e] == alone[e]) << "thread " << t << ", entry " << e;
}

INSTANTIATE_TEST_SUITE_P(ResidualSearch, ConcurrentInstances, ::testing::Values(0, 1),
                         [](const ::testing::TestParamInfo<int> &info) {
                             return info.param ? std::string("SixteenBit") : std::string("Float");
                         });

// Opens and closes racing each other with nothing coded: the holder count of
// the shared transform tables must come back to zero with every table freed,
// and an instance opened afterwards must code as before.
TEST(ConcurrentInstancesChurn, OpensAndClosesOnManyThreadsLeaveNothingBehind) {
    const harness::EntryInfo info = harness::DescribeEntry(12);
    const std::vector<int16_t> signal = SignalFor(info);
    const Digest before = CodeEntry(12, signal);
    ASSERT_TRUE(before.ok);
    const long liveBefore = ReadHeapCounters().live;  // no instance open: the table cache is empty
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int k = 0; k < 40; ++k) {
                const uint16_t index = static_cast<uint16_t>(2 * ((t + 3 * k) % QAR_CATALOGUE_SIZE) + (k & 1));
                CodecHandle *handle = nullptr;
                const bool encoder = ((t + k) & 1) != 0;
                if ((encoder ? CodecOpenEncoder(index, &handle) : CodecOpenDecoder(index, &handle)) != QAR_OK) {
                    failures.fetch_add(1);
                    continue;
                }
                if ((encoder ? CodecCloseEncoder(&handle) : CodecCloseDecoder(&handle)) != QAR_OK)
                    failures.fetch_add(1);
            }
        });
    }
    for (std::thread &thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(ReadHeapCounters().live, liveBefore);
    EXPECT_TRUE(CodeEntry(12, signal) == before);
}

}  // namespace
