// Speed work must not change what the codec produces: every catalogue entry
// codes a few generated signals on both search paths, and a hash of the packed
// frames and of the decoded samples must match the hashes recorded in
// speed_invariance_hashes.txt beside this file, for the reference and the tuned
// encoder profile. The float path is coded with
// the 128-bit kernels and, where the machine has them, the 256-bit ones: both
// must give the one recorded hash.
//
// When the codebook tables are retrained the output changes legitimately;
// record the new hashes with
//   QAR_UPDATE_HASHES=1 ./qar_tests --gtest_filter='SpeedInvariance.*'
// (run it on the tree state before an optimisation, then run the test again
// after it: the optimisation is bit-exact when the test still passes).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "encoder/processor_check.h"
#include "tests/codec_harness.h"

namespace {

const char *const kHashFile = QAR_TEST_SOURCE_DIR "/speed_invariance_hashes.txt";

uint64_t Fnv(uint64_t h, const void *data, size_t bytes) {
    const uint8_t *p = static_cast<const uint8_t *>(data);
    for (size_t i = 0; i < bytes; ++i) {
        h ^= p[i];
        h *= 1099511628211ull;
    }
    return h;
}

// Chords under speech-like sound, then percussive bursts over noise.
std::vector<int16_t> MixedSignal(const harness::EntryInfo &info, double seconds) {
    const int samples = static_cast<int>(seconds * info.sampleRate);
    std::vector<float> mono = harness::Chord({220.0, 277.0, 330.0, 880.0}, 9000.0, samples, info.sampleRate);
    const std::vector<float> voice = harness::SpeechLike(3000.0, samples, info.sampleRate, 3);
    const std::vector<float> hits = harness::Transients(8000.0, samples, info.sampleRate, 4);
    for (int i = 0; i < samples; ++i) mono[i] += i < samples / 2 ? voice[i] : hits[i];
    const std::vector<float> other = harness::Noise(1500.0, samples, 8, 0.8);
    return harness::ToPcm(mono, info.channels == 2 ? &other : nullptr);
}

// Loud bright noise with a gliding tone, then near silence: full-band and very
// sparse spectra.
std::vector<int16_t> NoiseSignal(const harness::EntryInfo &info, double seconds) {
    const int samples = static_cast<int>(seconds * info.sampleRate);
    std::vector<float> left = harness::Noise(6000.0, samples, 11, -0.3);
    std::vector<float> right = harness::Noise(2500.0, samples, 12, 0.5);
    double phase = 0.0;
    for (int i = 0; i < samples; ++i) {
        const double f = 200.0 + 1800.0 * i / samples;
        phase += 2 * harness::kPi * f / info.sampleRate;
        const float tone = static_cast<float>(7000.0 * std::sin(phase));
        const bool quiet = i > samples * 2 / 3;
        left[i] = quiet ? 0.01f * left[i] + 0.02f * tone : left[i] + tone;
        right[i] = quiet ? 3.0f * std::sin(0.01f * i) : right[i] - 0.5f * tone;
    }
    return harness::ToPcm(left, info.channels == 2 ? &right : nullptr);
}

struct Hashes {
    uint64_t packed;
    uint64_t decoded;
};

// Codes the signal frame by frame, each frame at byte 0 of a cleared ring.
Hashes CodeAndHash(int entry, int integerPath, int wideKernels, uint32_t profile, const std::vector<int16_t> &signal) {
    OverrideIntegerPath(integerPath);
    OverrideWideKernels(wideKernels);
    harness::CodecPair pair;
    const bool opened = pair.Open(entry, true);
    OverrideIntegerPath(-1);
    OverrideWideKernels(-1);
    Hashes h{14695981039346656037ull, 14695981039346656037ull};
    if (!opened || CodecSetEncoderProfile(pair.encoder, profile) != QAR_OK) return Hashes{0, 0};
    const int frame = pair.info.frameLength * pair.info.channels;
    const int frames = static_cast<int>((signal.size() + frame - 1) / frame) + 3;
    std::vector<int16_t> in(static_cast<size_t>(frames) * frame, 0), out(static_cast<size_t>(frame), 0);
    std::copy(signal.begin(), signal.end(), in.begin());
    for (int f = 0; f < frames; ++f) {
        std::fill(pair.ring.begin(), pair.ring.end(), 0);
        pair.encodeStream.pcm = in.data() + static_cast<size_t>(f) * frame;
        pair.encodeStream.writeCursor = BitCursor{0, 0};
        if (CodecEncodeFrame(pair.encoder, &pair.encodeStream) != QAR_OK) return Hashes{0, 0};
        const BitCursor end = pair.encodeStream.writeCursor;
        const size_t bytes = static_cast<size_t>(end.byteIndex) + (end.bitOffset ? 1 : 0);
        h.packed = Fnv(h.packed, pair.ring.data(), bytes);
        pair.decoderRing = pair.ring;
        pair.decodeStream.packed = pair.decoderRing.data();
        pair.decodeStream.readCursor = BitCursor{0, 0};
        pair.decodeStream.pcm = out.data();
        if (CodecDecodeFrame(pair.decoder, &pair.decodeStream) != QAR_OK) return Hashes{0, 0};
        h.decoded = Fnv(h.decoded, out.data(), out.size() * sizeof(int16_t));
    }
    return h;
}

std::string Key(int entry, int path, int signal, uint32_t profile) {
    return "entry" + std::to_string(entry) + (path ? "/int16" : "/float") + "/signal" + std::to_string(signal) +
           (profile == QAR_PROFILE_TUNED ? "/tuned" : "");
}

std::map<std::string, Hashes> ReadHashes() {
    std::map<std::string, Hashes> table;
    FILE *f = std::fopen(kHashFile, "r");
    if (!f) return table;
    char key[64];
    unsigned long long packed = 0, decoded = 0;
    while (std::fscanf(f, "%63s %llx %llx", key, &packed, &decoded) == 3) table[key] = Hashes{packed, decoded};
    std::fclose(f);
    return table;
}

TEST(SpeedInvariance, PackedAndDecodedStreamsMatchTheRecordedHashes) {
    const bool update = std::getenv("QAR_UPDATE_HASHES") != nullptr;
    const std::map<std::string, Hashes> recorded = ReadHashes();
    const bool wideAvailable = WideKernelsBuilt() && HasWideVectors();
    std::string written;
    for (int entry = 0; entry < int(QAR_CATALOGUE_SIZE); ++entry) {
        const harness::EntryInfo info = harness::DescribeEntry(entry);
        const std::vector<int16_t> signals[2] = {MixedSignal(info, 1.5), NoiseSignal(info, 1.0)};
        for (uint32_t profile : {QAR_PROFILE_REFERENCE, QAR_PROFILE_TUNED})
        for (int path = 0; path <= 1; ++path)
            for (int s = 0; s < 2; ++s) {
                const std::string key = Key(entry, path, s, profile);
                const int forms = path == 0 && wideAvailable ? 2 : 1;
                for (int wide = 0; wide < forms; ++wide) {
                    const Hashes h = CodeAndHash(entry, path, wide, profile, signals[s]);
                    const std::string name = key + (wide ? " (256-bit kernels)" : "");
                    EXPECT_NE(h.packed, 0u) << name << " did not code";
                    if (wide == 0) {
                        char line[128];
                        std::snprintf(line, sizeof line, "%s %016llx %016llx\n", key.c_str(),
                                      static_cast<unsigned long long>(h.packed),
                                      static_cast<unsigned long long>(h.decoded));
                        written += line;
                    }
                    if (update) continue;
                    const auto it = recorded.find(key);
                    ASSERT_NE(it, recorded.end()) << key << " has no recorded hash (QAR_UPDATE_HASHES=1 records them)";
                    EXPECT_EQ(h.packed, it->second.packed) << name << ": packed frames changed";
                    EXPECT_EQ(h.decoded, it->second.decoded) << name << ": decoded samples changed";
                }
            }
    }
    if (update) {
        FILE *f = std::fopen(kHashFile, "w");
        ASSERT_NE(f, nullptr) << "cannot write " << kHashFile;
        std::fputs(written.c_str(), f);
        std::fclose(f);
    }
}

}  // namespace
