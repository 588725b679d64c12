// Conformance vectors (tests/vectors): for every catalogue entry a generated
// signal, the packed streams the encoder made of it on both arithmetic paths,
// and what the decoder made of the float-path stream. Every build must decode
// the stored stream within the stated tolerance of the stored output; a build
// for the architecture the vectors were made on must also reproduce both
// packed streams and the decoded output bit for bit.
//
// The vectors follow the codebook tables, the encoder and the decoder: when any
// of them changes on purpose, regenerate them (see tests/vectors/README.md):
//
//     QAR_UPDATE_VECTORS=1 build-tests/tests/qar_tests --gtest_filter=ConformanceVectors.Regenerate
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "api/variant_catalogue.h"
#include "encoder/processor_check.h"
#include "qar/qar.h"
#include "tables/codebook_sets.h"

namespace {

const char *const kRegenerate =
    "QAR_UPDATE_VECTORS=1 build-tests/tests/qar_tests --gtest_filter=ConformanceVectors.Regenerate";
constexpr double kSeconds = 0.5;
constexpr int kDrainFrames = 2;  // the codec's delay: two frames
constexpr int kMaxAbsDifference = 2;
constexpr double kMinSnrDb = 70.0;

std::string VectorFolder() { return std::string(QAR_TEST_SOURCE_DIR) + "/vectors"; }

// --- Identity of a build -------------------------------------------------------------------

std::string Architecture() {
#if defined(__x86_64__) || defined(_M_X64)
    std::string arch = "x86_64";
#elif defined(__i386__) || defined(_M_IX86)
    std::string arch = "i686";
#elif defined(__aarch64__)
    std::string arch = "aarch64";
#else
    std::string arch = "other";
#endif
    // Extended-precision evaluation (x87) rounds differently from the same processor's SSE.
    return arch + "-flt" + std::to_string(FLT_EVAL_METHOD);
}

std::string Compiler() {
#if defined(__clang__)
    return "clang-" + std::to_string(__clang_major__) + "." + std::to_string(__clang_minor__);
#elif defined(__GNUC__)
    return "gcc-" + std::to_string(__GNUC__) + "." + std::to_string(__GNUC_MINOR__);
#else
    return "unknown";
#endif
}

std::string System() {
#if defined(_WIN32)
    return "windows";
#elif defined(__linux__)
    return "linux";
#else
    return "other";
#endif
}

// --- Hashes -------------------------------------------------------------------------------

struct Fnv {
    uint64_t h = 1469598103934665603ull;
    void Bytes(const void *data, size_t n) {
        const uint8_t *p = static_cast<const uint8_t *>(data);
        for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ull;
    }
    void Samples(const std::vector<int16_t> &pcm) {
        for (int16_t s : pcm) {
            const uint8_t b[2] = {static_cast<uint8_t>(s & 0xFF), static_cast<uint8_t>((s >> 8) & 0xFF)};
            Bytes(b, 2);
        }
    }
};

std::string Hex(uint64_t v) {
    char text[19];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(v));
    return text;
}

// Fingerprint of every codebook table the variants open with.
std::string TablesFingerprint() {
    Fnv f;
    int count = 0;
    const VariantLookup *rows = VariantCodeTable(&count);
    for (int i = 0; i < count; ++i) {
        const CodebookSet *set = SelectCodebookSet(rows[i].sampleRateKhz, rows[i].bitRateKbps, rows[i].generation);
        if (!set) continue;
        f.Bytes(set->counts, sizeof set->counts);
        auto ints = [&](const int16_t *table, int n) {
            for (int k = 0; table && k < n; ++k) {
                const uint8_t b[2] = {static_cast<uint8_t>(table[k] & 0xFF), static_cast<uint8_t>((table[k] >> 8) & 0xFF)};
                f.Bytes(b, 2);
            }
        };
        for (int t = 0; t < kResidualTableCount; ++t) ints(set->residual[t], set->counts[t]);
        ints(set->longLevel, set->counts[kCountLongLevel]);
        ints(set->mediumLevel, set->counts[kCountMediumLevel]);
        ints(set->shortLevel, set->counts[kCountShortLevel]);
        ints(set->periodic, set->counts[kCountPeriodic]);
        for (int k = 0; set->lsfSource && k < set->counts[kCountLsfSource]; ++k) {
            uint32_t bits;
            std::memcpy(&bits, &set->lsfSource[k], 4);
            const uint8_t b[4] = {static_cast<uint8_t>(bits), static_cast<uint8_t>(bits >> 8),
                                  static_cast<uint8_t>(bits >> 16), static_cast<uint8_t>(bits >> 24)};
            f.Bytes(b, 4);
        }
    }
    return Hex(f.h);
}

// --- The signal ----------------------------------------------------------------------------

struct Entry {
    int index;
    int channels;
    int samplesPerFrame;
    int bitsPerFrame;
    int sampleRate;
    std::string fourCc;
};

Entry DescribeEntry(int index) {
    FormatDescription d;
    std::memset(&d, 0, sizeof d);
    CodecGetFormatInfo(static_cast<uint16_t>(2 * index), &d);
    const char code[5] = {char(d.fourCc & 0xFF), char((d.fourCc >> 8) & 0xFF), char((d.fourCc >> 16) & 0xFF),
                          char(d.fourCc >> 24), 0};
    return {index, d.channelCount, d.samplesPerFrame, static_cast<int>(d.bitsPerFrame[0]),
            static_cast<int>(d.sampleRate), code};
}

int FrameCount(const Entry &e) {
    const int samples = static_cast<int>(kSeconds * e.sampleRate);
    return (samples + e.samplesPerFrame - 1) / e.samplesPerFrame + kDrainFrames;
}

// sin(x) from additions and multiplications only, so every IEEE double
// platform computes the same signal whatever its math library.
double Sine(double x) {
    const double twoPi = 6.283185307179586;
    x -= twoPi * std::floor(x / twoPi + 0.5);  // now in [-pi, pi]
    const double x2 = x * x;
    double term = x, sum = x;
    for (int k = 1; k < 12; ++k) {
        term *= -x2 / ((2.0 * k) * (2.0 * k + 1.0));
        sum += term;
    }
    return sum;
}

uint64_t SplitMix(uint64_t *state) {
    uint64_t z = (*state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

int16_t ToSample(double v) {
    const double r = std::floor(v + 0.5);
    return static_cast<int16_t>(r > 32767.0 ? 32767.0 : r < -32768.0 ? -32768.0 : r);
}

// The recipe: a linear chirp from 50 Hz to 0.45 of the sampling rate at a third
// of full scale, a decaying white-noise burst from 0.20 s, a three-sample click
// at 0.40 s and 30 ms of silence after it; the right channel has its own chirp
// phase, level and noise. Seeded per entry; silence pads the drain frames.
constexpr const char *kRecipe = "chirp50Hz-0.45fs@0.33+noiseburst0.20s@0.25+click0.40s@0.9+silence0.42-0.45s;seed=entry";

std::vector<int16_t> GenerateInput(const Entry &e) {
    const int samples = static_cast<int>(kSeconds * e.sampleRate);
    std::vector<int16_t> pcm(static_cast<size_t>(FrameCount(e)) * e.samplesPerFrame * e.channels, 0);
    const double rate = e.sampleRate;
    const double f0 = 50.0, f1 = 0.45 * rate;
    for (int c = 0; c < e.channels; ++c) {
        uint64_t seed = 0xC0FFEEull * (e.index + 1) + static_cast<uint64_t>(c);
        double phase = c ? 1.3 : 0.0;
        double increment = 6.283185307179586 * f0 / rate;
        const double slope = 6.283185307179586 * (f1 - f0) / rate / samples;
        double burst = 0.25 * 32767.0;
        const double level = c ? 0.22 : 0.33;
        for (int i = 0; i < samples; ++i) {
            const double t = i / rate;
            double v = level * 32767.0 * Sine(phase);
            phase += increment;
            increment += slope;
            if (t >= 0.20 && t < 0.30) {
                const double u = static_cast<double>(SplitMix(&seed) >> 11) / 9007199254740992.0 - 0.5;
                v += 2.0 * u * burst;
                burst *= 0.9997;
            }
            const int click = static_cast<int>(0.40 * rate) + c;
            if (i >= click && i < click + 3) v = (i - click == 1 ? -0.9 : 0.9) * 32767.0;
            if (t >= 0.42 && t < 0.45) v = 0.0;
            pcm[static_cast<size_t>(i) * e.channels + c] = ToSample(v);
        }
    }
    return pcm;
}

// --- Coding -------------------------------------------------------------------------------

// The encoder profiles with vectors: the reference (the default at open) and
// the tuned one, whose files carry the profile's name.
struct ProfileSet {
    uint32_t profile;
    const char *prefix;  // file names and manifest keys
};
const ProfileSet kProfiles[] = {{QAR_PROFILE_REFERENCE, ""}, {QAR_PROFILE_TUNED, "tuned-"}};

std::string Key(const ProfileSet &set, const char *what) {
    std::string key = std::string(set.prefix) + what;
    for (char &c : key)
        if (c == '-') c = '_';
    return key;
}

// Codes every frame into one stream, frames back to back from byte 0.
std::vector<uint8_t> EncodeStream(const Entry &e, const std::vector<int16_t> &pcm, int integerPath,
                                  uint32_t profile = QAR_PROFILE_REFERENCE) {
    const int frames = FrameCount(e);
    const size_t bytes = (static_cast<size_t>(frames) * e.bitsPerFrame + 7) / 8;
    std::vector<uint8_t> ring(bytes, 0);
    OverrideIntegerPath(integerPath);
    CodecHandle *encoder = nullptr;
    const ResultCode rc = CodecOpenEncoder(static_cast<uint16_t>(2 * e.index), &encoder);
    OverrideIntegerPath(-1);
    if (rc != QAR_OK) return {};
    if (profile != QAR_PROFILE_REFERENCE && CodecSetEncoderProfile(encoder, profile) != QAR_OK) {
        CodecCloseEncoder(&encoder);
        return {};
    }
    StreamBuffer s{};
    s.packed = ring.data();
    s.packedSize = static_cast<uint16_t>(ring.size());
    for (int f = 0; f < frames; ++f) {
        s.pcm = const_cast<int16_t *>(pcm.data()) + static_cast<size_t>(f) * e.samplesPerFrame * e.channels;
        if (CodecEncodeFrame(encoder, &s) != QAR_OK) ring.clear();
    }
    CodecCloseEncoder(&encoder);
    return ring;
}

std::vector<int16_t> DecodeStream(const Entry &e, std::vector<uint8_t> stream) {
    const int frames = FrameCount(e);
    std::vector<int16_t> out(static_cast<size_t>(frames) * e.samplesPerFrame * e.channels, 0);
    CodecHandle *decoder = nullptr;
    if (stream.empty() || CodecOpenDecoder(static_cast<uint16_t>(2 * e.index), &decoder) != QAR_OK) return {};
    StreamBuffer s{};
    s.packed = stream.data();
    s.packedSize = static_cast<uint16_t>(stream.size());
    for (int f = 0; f < frames; ++f) {
        s.pcm = out.data() + static_cast<size_t>(f) * e.samplesPerFrame * e.channels;
        if (CodecDecodeFrame(decoder, &s) != QAR_OK) out.clear();
    }
    CodecCloseDecoder(&decoder);
    return out;
}

// --- Files ---------------------------------------------------------------------------------

std::string FileName(int entry, const char *what) {
    char name[64];
    std::snprintf(name, sizeof name, "entry%02d-%s", entry, what);
    return name;
}

bool ReadFile(const std::string &path, std::vector<uint8_t> *bytes) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    bytes->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

bool WriteFile(const std::string &path, const void *data, size_t n) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(static_cast<const char *>(data), static_cast<std::streamsize>(n));
    return static_cast<bool>(out);
}

std::vector<int16_t> SamplesOf(const std::vector<uint8_t> &bytes) {
    std::vector<int16_t> pcm(bytes.size() / 2);
    for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<int16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
    return pcm;
}

std::vector<uint8_t> BytesOf(const std::vector<int16_t> &pcm) {
    std::vector<uint8_t> bytes(2 * pcm.size());
    for (size_t i = 0; i < pcm.size(); ++i) {
        bytes[2 * i] = static_cast<uint8_t>(pcm[i] & 0xFF);
        bytes[2 * i + 1] = static_cast<uint8_t>((pcm[i] >> 8) & 0xFF);
    }
    return bytes;
}

template <typename T>
std::string HashOf(const std::vector<T> &v) {
    Fnv f;
    f.Bytes(v.data(), v.size() * sizeof(T));
    return Hex(f.h);
}
std::string HashOfSamples(const std::vector<int16_t> &pcm) {
    Fnv f;
    f.Samples(pcm);
    return Hex(f.h);
}

// The manifest: "key value" or "key k=v k=v ..." lines; '#' starts a comment line.
using Fields = std::map<std::string, std::string>;
struct Manifest {
    bool loaded = false;
    Fields build, tables, tolerance;
    std::map<int, Fields> entries;
};

Fields ParseFields(std::istringstream &line) {
    Fields fields;
    std::string token;
    while (line >> token) {
        const size_t eq = token.find('=');
        if (eq != std::string::npos) fields[token.substr(0, eq)] = token.substr(eq + 1);
    }
    return fields;
}

const Manifest &LoadManifest() {
    static Manifest manifest;
    static bool tried = false;
    if (tried) return manifest;
    tried = true;
    std::ifstream in(VectorFolder() + "/manifest.txt");
    std::string text;
    while (std::getline(in, text)) {
        if (text.empty() || text[0] == '#') continue;
        std::istringstream line(text);
        std::string key;
        line >> key;
        if (key == "build") manifest.build = ParseFields(line);
        if (key == "tables") manifest.tables = ParseFields(line);
        if (key == "tolerance") manifest.tolerance = ParseFields(line);
        if (key == "entry") {
            Fields f = ParseFields(line);
            manifest.entries[std::atoi(f["index"].c_str())] = f;
        }
    }
    manifest.loaded = !manifest.entries.empty();
    return manifest;
}

std::string RegenerateAdvice() {
    const Manifest &m = LoadManifest();
    std::string advice = "\nIf the codebook tables, the encoder or the decoder changed on purpose, regenerate the "
                         "vectors (tests/vectors/README.md):\n    " +
                         std::string(kRegenerate);
    if (m.loaded && m.tables.count("fingerprint") && m.tables.at("fingerprint") != TablesFingerprint()) {
        advice = "\nThe codebook tables changed since the vectors were made (fingerprint " + TablesFingerprint() +
                 ", the vectors' " + m.tables.at("fingerprint") + ")." + advice;
    }
    return advice;
}

bool SameArchitecture() {
    const Manifest &m = LoadManifest();
    return m.build.count("arch") && m.build.at("arch") == Architecture();
}

// --- Regeneration --------------------------------------------------------------------------

TEST(ConformanceVectors, Regenerate) {
    const char *update = std::getenv("QAR_UPDATE_VECTORS");
    if (!update || std::string(update) != "1") GTEST_SKIP() << "set QAR_UPDATE_VECTORS=1 to rewrite tests/vectors";
    const std::string folder = VectorFolder();
    std::ostringstream manifest;
    manifest << "# qar conformance vectors. Written by the test ConformanceVectors.Regenerate\n"
                "# (tests/conformance_vectors_test.cpp); do not edit by hand. Regenerate whenever the\n"
                "# codebook tables, the encoder or the decoder change on purpose, from a build of the tests:\n"
                "#     "
             << kRegenerate
             << "\n"
                "# build: the build that made them; its arch must match for the bit-exact checks.\n"
                "# entry: frames coded, FNV-1a 64 hashes of the generated input, of the packed\n"
                "# streams of the float (0) and 16-bit (1) arithmetic paths (entryNN-float.bin,\n"
                "# entryNN-integer.bin) and of their decoded output; entryNN-decoded.pcm holds the\n"
                "# decoded float-path stream as 16-bit little-endian samples. The same with the\n"
                "# prefix tuned_ (files entryNN-tuned-float.bin, entryNN-tuned-integer.bin) for\n"
                "# the tuned encoder profile; its decoded output is kept as hashes only.\n";
    manifest << "build arch=" << Architecture() << " compiler=" << Compiler() << " system=" << System() << "\n";
    manifest << "tables fingerprint=" << TablesFingerprint() << "\n";
    manifest << "signal seconds=" << kSeconds << " drain_frames=" << kDrainFrames << " recipe=" << kRecipe << "\n";
    manifest << "tolerance max_abs=" << kMaxAbsDifference << " snr_db=" << kMinSnrDb << "\n";
    for (int entry = 0; entry < static_cast<int>(QAR_CATALOGUE_SIZE); ++entry) {
        const Entry e = DescribeEntry(entry);
        const std::vector<int16_t> input = GenerateInput(e);
        manifest << "entry index=" << entry << " fourcc=" << e.fourCc << " frames=" << FrameCount(e)
                 << " input=" << HashOfSamples(input);
        for (const ProfileSet &set : kProfiles) {
            const std::vector<uint8_t> floatStream = EncodeStream(e, input, 0, set.profile);
            const std::vector<uint8_t> integerStream = EncodeStream(e, input, 1, set.profile);
            ASSERT_FALSE(floatStream.empty() || integerStream.empty()) << entry << " " << set.prefix;
            const std::vector<int16_t> decoded = DecodeStream(e, floatStream);
            const std::vector<int16_t> integerDecoded = DecodeStream(e, integerStream);
            const std::string floatName = std::string(set.prefix) + "float.bin";
            const std::string integerName = std::string(set.prefix) + "integer.bin";
            ASSERT_TRUE(WriteFile(folder + "/" + FileName(entry, floatName.c_str()), floatStream.data(),
                                  floatStream.size()));
            ASSERT_TRUE(WriteFile(folder + "/" + FileName(entry, integerName.c_str()), integerStream.data(),
                                  integerStream.size()));
            // The decoded output is stored for the reference profile only; the
            // tuned streams are read by the same decoder.
            if (set.profile == QAR_PROFILE_REFERENCE) {
                const std::vector<uint8_t> pcmBytes = BytesOf(decoded);
                ASSERT_TRUE(WriteFile(folder + "/" + FileName(entry, "decoded.pcm"), pcmBytes.data(), pcmBytes.size()));
            }
            manifest << " " << Key(set, "float") << "=" << HashOf(floatStream) << " " << Key(set, "integer") << "="
                     << HashOf(integerStream) << " " << Key(set, "decoded") << "=" << HashOfSamples(decoded) << " "
                     << Key(set, "integer_decoded") << "=" << HashOfSamples(integerDecoded);
        }
        manifest << "\n";
    }
    const std::string text = manifest.str();
    ASSERT_TRUE(WriteFile(folder + "/manifest.txt", text.data(), text.size()));
    std::printf("wrote the conformance vectors of %u entries to %s\n", QAR_CATALOGUE_SIZE, folder.c_str());
}

// --- Checks ----------------------------------------------------------------------------------

class ConformanceVectorCheck : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override {
        const Manifest &m = LoadManifest();
        ASSERT_TRUE(m.loaded) << "no conformance vectors in " << VectorFolder() << RegenerateAdvice();
        ASSERT_EQ(m.entries.count(GetParam()), 1u) << "entry " << GetParam() << " has no vectors" << RegenerateAdvice();
        entry = DescribeEntry(GetParam());
        fields = m.entries.at(GetParam());
        ASSERT_EQ(fields["fourcc"], entry.fourCc) << RegenerateAdvice();
        ASSERT_EQ(std::atoi(fields["frames"].c_str()), FrameCount(entry)) << RegenerateAdvice();
    }
    std::vector<uint8_t> Stored(const char *what) {
        std::vector<uint8_t> bytes;
        EXPECT_TRUE(ReadFile(VectorFolder() + "/" + FileName(entry.index, what), &bytes))
            << "missing " << FileName(entry.index, what) << RegenerateAdvice();
        return bytes;
    }
    Entry entry{};
    Fields fields;
};

// Where two streams first differ, as frame and bit.
std::string FirstDifference(const std::vector<uint8_t> &a, const std::vector<uint8_t> &b, int bitsPerFrame) {
    const size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        if (a[i] == b[i]) continue;
        int bit = 0;
        while (((a[i] ^ b[i]) >> bit & 1) == 0) ++bit;
        const size_t position = 8 * i + bit;
        return "first difference in frame " + std::to_string(position / bitsPerFrame) + " at bit " +
               std::to_string(position % bitsPerFrame);
    }
    return "lengths " + std::to_string(a.size()) + " and " + std::to_string(b.size());
}

TEST_P(ConformanceVectorCheck, EncoderReproducesThePackedStreams) {
    const std::vector<int16_t> input = GenerateInput(entry);
    ASSERT_EQ(HashOfSamples(input), fields["input"]) << "the generated input differs from the one the vectors were made from"
                                                     << RegenerateAdvice();
    if (!SameArchitecture()) {
        // Not a failure here, but worth knowing: say whether the streams came out the same anyway.
        std::string outcome;
        for (const ProfileSet &set : kProfiles)
            for (int path = 0; path < 2; ++path) {
                const std::string name = std::string(set.prefix) + (path ? "integer.bin" : "float.bin");
                const bool same = EncodeStream(entry, input, path, set.profile) == Stored(name.c_str());
                outcome += "; " + name + (same ? " identical" : " differs");
            }
        GTEST_SKIP() << "vectors made on " << LoadManifest().build.at("arch") << ", this build is " << Architecture()
                     << ": the packed streams are not required to match bit for bit" << outcome;
    }
    for (const ProfileSet &set : kProfiles)
        for (int path = 0; path < 2; ++path) {
            const std::string name = std::string(set.prefix) + (path ? "integer.bin" : "float.bin");
            SCOPED_TRACE(name);
            ASSERT_EQ(fields.count(Key(set, path ? "integer" : "float")), 1u) << "no hash of " << name
                                                                             << RegenerateAdvice();
            const std::vector<uint8_t> stored = Stored(name.c_str());
            ASSERT_EQ(HashOf(stored), fields[Key(set, path ? "integer" : "float")]) << "stored stream damaged"
                                                                                   << RegenerateAdvice();
            const std::vector<uint8_t> coded = EncodeStream(entry, input, path, set.profile);
            EXPECT_TRUE(coded == stored) << "entry " << entry.index << " (" << entry.fourCc
                                         << "): the packed stream differs from " << FileName(entry.index, name.c_str())
                                         << ", " << FirstDifference(coded, stored, entry.bitsPerFrame)
                                         << RegenerateAdvice();
        }
}

TEST_P(ConformanceVectorCheck, DecoderStaysWithinToleranceOfTheReference) {
    const std::vector<uint8_t> stream = Stored("float.bin");
    ASSERT_EQ(HashOf(stream), fields["float"]) << "stored stream damaged" << RegenerateAdvice();
    const std::vector<uint8_t> referenceBytes = Stored("decoded.pcm");
    const std::vector<int16_t> reference = SamplesOf(referenceBytes);
    ASSERT_EQ(HashOfSamples(reference), fields["decoded"]) << "stored output damaged" << RegenerateAdvice();
    const std::vector<int16_t> decoded = DecodeStream(entry, stream);
    ASSERT_EQ(decoded.size(), reference.size());

    int maxAbs = 0;
    double signal = 0.0, error = 0.0;
    for (size_t i = 0; i < decoded.size(); ++i) {
        const int d = std::abs(int(decoded[i]) - int(reference[i]));
        maxAbs = std::max(maxAbs, d);
        signal += double(reference[i]) * reference[i];
        error += double(d) * d;
    }
    const double snr = error > 0.0 ? 10.0 * std::log10(signal / error) : INFINITY;
    RecordProperty("max_abs_difference", maxAbs);
    RecordProperty("snr_db", error > 0.0 ? std::to_string(snr) : "exact");
    EXPECT_LE(maxAbs, kMaxAbsDifference) << "entry " << entry.index << RegenerateAdvice();
    EXPECT_GE(snr, kMinSnrDb) << "entry " << entry.index << RegenerateAdvice();
    if (SameArchitecture()) {
        EXPECT_EQ(maxAbs, 0) << "a build for the vectors' architecture decodes them bit for bit" << RegenerateAdvice();
        // The other streams, whose output is kept as a hash only.
        for (const ProfileSet &set : kProfiles)
            for (int path = 0; path < 2; ++path) {
                if (set.profile == QAR_PROFILE_REFERENCE && path == 0) continue;
                const std::string name = std::string(set.prefix) + (path ? "integer.bin" : "float.bin");
                EXPECT_EQ(HashOfSamples(DecodeStream(entry, Stored(name.c_str()))),
                          fields[Key(set, path ? "integer_decoded" : "decoded")])
                    << name << RegenerateAdvice();
            }
    }
}

std::string EntryName(const ::testing::TestParamInfo<int> &info) {
    return "Entry" + std::to_string(info.param) + DescribeEntry(info.param).fourCc;
}

INSTANTIATE_TEST_SUITE_P(Entries, ConformanceVectorCheck,
                         ::testing::Range(0, static_cast<int>(QAR_CATALOGUE_SIZE)), EntryName);

}  // namespace
