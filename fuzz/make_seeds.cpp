// Writes the seed corpora of the fuzz targets: real encoded streams of every
// catalogue entry, rings led by every FrameType, hostile rings and cursors,
// the degenerate encoder inputs, and valid, cut and damaged qar files.
//
//   make_seeds OUTPUT_FOLDER    (creates OUTPUT_FOLDER/decode, /encode, /container)
//
// Everything is generated here from fixed seeds, so the corpora are the same
// on every run and need not be stored.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "catalogue.h"
#include "container.h"
#include "frame_stream.h"
#include "qar/qar.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

struct EntryFacts {
    int channels, samplesPerFrame, bitsPerFrame, sampleRate;
};

EntryFacts Facts(int entry) {
    FormatDescription d{};
    CodecGetFormatInfo(static_cast<uint16_t>(2 * entry), &d);
    return {d.channelCount, d.samplesPerFrame, static_cast<int>(d.bitsPerFrame[0]), d.sampleRate};
}

uint32_t Next(uint32_t *s) {
    uint32_t x = *s;
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return *s = x;
}

// A tone with a noise burst and a click: something of every kind of frame.
std::vector<int16_t> TestSignal(const EntryFacts &f, int frames, uint32_t seed) {
    std::vector<int16_t> pcm(static_cast<size_t>(frames) * f.samplesPerFrame * f.channels);
    const size_t n = pcm.size() / f.channels;
    for (size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / f.sampleRate;
        double v = 8000.0 * std::sin(2 * 3.14159265358979 * 440.0 * t);
        if (i > n / 2 && i < n / 2 + n / 10) v += (static_cast<int32_t>(Next(&seed) >> 16) - 32768) / 2;
        if (i == 3 * n / 4) v = 30000.0;
        for (int c = 0; c < f.channels; ++c) pcm[i * f.channels + c] = static_cast<int16_t>(c ? -v / 2 : v);
    }
    return pcm;
}

void Write(const fs::path &path, const Bytes &bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

void Put16(Bytes *b, uint16_t v) {
    b->push_back(static_cast<uint8_t>(v));
    b->push_back(static_cast<uint8_t>(v >> 8));
}

// A ring of `frames` frames coded from the test signal, one after another from byte 0.
Bytes EncodedRing(int entry, int frames, uint16_t ringSize) {
    const EntryFacts f = Facts(entry);
    const std::vector<int16_t> pcm = TestSignal(f, frames, 1234u + entry);
    Bytes ring(ringSize, 0);
    CodecHandle *encoder = nullptr;
    CodecOpenEncoder(static_cast<uint16_t>(2 * entry), &encoder);
    StreamBuffer s{};
    s.packed = ring.data();
    s.packedSize = ringSize;
    for (int k = 0; k < frames; ++k) {
        s.pcm = const_cast<int16_t *>(pcm.data()) + static_cast<size_t>(k) * f.samplesPerFrame * f.channels;
        CodecEncodeFrame(encoder, &s);
    }
    CodecCloseEncoder(&encoder);
    return ring;
}

Bytes DecodeInput(uint8_t flags, uint16_t ringSize, uint16_t byteIndex, uint8_t bitOffset, uint8_t frames,
                  const Bytes &ring) {
    Bytes b{flags};
    Put16(&b, ringSize);
    Put16(&b, byteIndex);
    b.push_back(bitOffset);
    b.push_back(static_cast<uint8_t>(frames - 1));
    b.insert(b.end(), ring.begin(), ring.end());
    return b;
}

void DecodeSeeds(const fs::path &dir) {
    fs::create_directories(dir);
    for (int entry = 0; entry < 16; ++entry) {
        const EntryFacts f = Facts(entry);
        const int frames = 6;
        const uint16_t ringSize = static_cast<uint16_t>((frames * f.bitsPerFrame + 7) / 8);
        const Bytes ring = EncodedRing(entry, frames, ringSize);
        const std::string name = "entry" + std::to_string(entry);
        Write(dir / (name + "-stream"), DecodeInput(static_cast<uint8_t>(entry), ringSize, 0, 0, 8, ring));
        // The same frames in a ring a little larger, read from a cursor that wraps.
        const Bytes bigger = EncodedRing(entry, frames, static_cast<uint16_t>(ringSize + 37));
        Write(dir / (name + "-wrap"), DecodeInput(static_cast<uint8_t>(entry), static_cast<uint16_t>(ringSize + 37),
                                                  static_cast<uint16_t>(ringSize - 3), 5, 8, bigger));
        // Every FrameType in front of noise.
        uint32_t seed = 77u + entry;
        for (int type = 0; type < 16; ++type) {
            Bytes noise(static_cast<size_t>((f.bitsPerFrame + 7) / 8 + 4));
            for (uint8_t &byte : noise) byte = static_cast<uint8_t>(Next(&seed) >> 24);
            noise[0] = static_cast<uint8_t>((noise[0] & 0xF0) | type);
            Write(dir / (name + "-type" + std::to_string(type)),
                  DecodeInput(static_cast<uint8_t>(entry), static_cast<uint16_t>(noise.size()), 0, 0, 3, noise));
        }
    }
    // Hostile streams: no ring, a cursor past the end, a bit offset of 8, a one-byte ring.
    const Bytes some{0x12, 0x34, 0x56};
    Write(dir / "empty-ring", DecodeInput(3, 0, 0, 0, 2, some));
    Write(dir / "cursor-beyond", DecodeInput(0x45, 40, 40, 0, 2, some));
    Write(dir / "bit-offset-8", DecodeInput(0x48, 40, 0, 8, 2, some));
    Write(dir / "one-byte-ring", DecodeInput(9, 1, 0, 3, 8, Bytes{0xA5}));
    Write(dir / "lost-marks", DecodeInput(13, 4, 0, 0, 8, Bytes{0xFF, 0xFF, 0xFF, 0xFF}));
}

void EncodeSeeds(const fs::path &dir) {
    fs::create_directories(dir);
    for (int entry = 0; entry < 16; ++entry) {
        const EntryFacts f = Facts(entry);
        const uint16_t ringSize = static_cast<uint16_t>((3 * f.bitsPerFrame + 7) / 8);
        for (int path = 0; path < 2; ++path) {
            Bytes b{static_cast<uint8_t>(entry | path << 4), 5};
            Put16(&b, ringSize);
            Put16(&b, static_cast<uint16_t>(8 * ringSize - 5));  // the first frame wraps
            // Noise, DC both ways, alternating extremes, an impulse, then a square wave.
            for (uint8_t kind : {1, 2, 3, 4, 5}) b.push_back(kind);
            const std::string name = "entry" + std::to_string(entry) + (path ? "-integer" : "-float");
            Write(dir / (name + "-extremes"), b);
            Bytes t{static_cast<uint8_t>(entry | path << 4), 3};
            Put16(&t, ringSize);
            Put16(&t, 0);
            const std::vector<int16_t> pcm = TestSignal(f, 3, 99u + entry);
            const size_t frame = static_cast<size_t>(f.samplesPerFrame) * f.channels;
            for (int k = 0; k < 3; ++k) {
                t.push_back(0);
                for (size_t i = 0; i < frame; ++i) Put16(&t, static_cast<uint16_t>(pcm[k * frame + i]));
            }
            Write(dir / (name + "-signal"), t);
            Write(dir / (name + "-square"), Bytes{static_cast<uint8_t>(entry | path << 4), 2, 0x10, 0x02, 0, 0, 7, 3, 7, 40});
        }
    }
}

Bytes ReadFile(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void ContainerSeeds(const fs::path &dir) {
    fs::create_directories(dir);
    const fs::path scratch = dir / "writing.tmp";
    for (const qarcli::Variant &v : qarcli::Catalogue()) {
        if (!v.inconsistency.empty()) continue;
        const EntryFacts f = Facts(static_cast<int>(v.index));
        // Short files keep the fuzzer fast: a fraction of a frame to three frames of audio.
        const std::vector<int16_t> pcm = TestSignal(f, 3, 5u + v.index);
        const size_t samples = v.index % 2 ? pcm.size() / f.channels : static_cast<size_t>(f.samplesPerFrame / 3);
        {
            qarcli::ContainerWriter writer(scratch.string(), scratch.string(), qarcli::HeaderForVariant(v));
            qarcli::StreamEncoder encoder(v, [&](const uint8_t *block) { writer.writeFrame(block); });
            encoder.push(pcm.data(), samples);
            encoder.finish();
            writer.finish(encoder.samples());
        }
        const Bytes file = ReadFile(scratch);
        const std::string name = "variant-" + v.fourCcText;
        Write(dir / (name + ".qar"), file);
        if (v.index % 4 == 0) {
            // Cut inside the last frame (accepted and concealed) and inside the header.
            Write(dir / (name + "-cut-last-frame.qar"), Bytes(file.begin(), file.end() - 3));
            Write(dir / (name + "-cut-header.qar"), Bytes(file.begin(), file.begin() + 30));
        }
    }
    fs::remove(scratch);
    Write(dir / "not-riff", Bytes{'R', 'I', 'F', 'X', 0, 0, 0, 0, 'W', 'A', 'V', 'E'});
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_seeds OUTPUT_FOLDER\n");
        return 1;
    }
    const fs::path out = argv[1];
    DecodeSeeds(out / "decode");
    EncodeSeeds(out / "encode");
    ContainerSeeds(out / "container");
    std::printf("seed corpora written to %s\n", out.string().c_str());
    return 0;
}
