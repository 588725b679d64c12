// Soak run (not part of CI): long stretches of varied generated audio through an
// encoder and a decoder of every catalogue entry, checking that every frame keeps
// its exact size, the streams never drift, memory stays flat, and how the worst
// frame's time compares with the median.
//   qar_soak [SECONDS_PER_VARIANT=3600] [ENTRY ...]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "api/heap.h"
#include "qar/qar.h"

namespace {

// Deterministic programme: a new scene every two seconds (tone, chord, noise burst,
// clicks, silence, full-scale square), so every block type and level is visited.
struct Programme {
    // Generator state and phases carry over between calls and are shared by the channels, so the
    // signal is reproducible only if samples and channels are requested in the same order.
    uint32_t noise = 12345;
    double phase[3] = {0, 0, 0};
    // Returns one sample within -1 to 1 for sample index n, counted per channel from the start of
    // the run.
    float Next(long n, int rate, int channel) {
        const long scene = n / (2L * rate);
        noise = noise * 1664525u + 1013904223u;
        const float white = float(int32_t(noise)) / 2147483648.0f;
        // The pitch cycles through seven values from 110 to 770 Hz while the scenes cycle through
        // six kinds, so a pairing recurs only after 42 scenes, or 84 seconds.
        const double f = 110.0 * (1 + scene % 7);
        // The phases follow the first three harmonics; the second channel advances them by 1 %
        // more, so the two channels differ.
        for (int k = 0; k < 3; ++k) phase[k] += 2 * M_PI * f * (k + 1) * (channel ? 1.01 : 1.0) / rate;
        switch (scene % 6) {
            case 0: return float(0.5 * std::sin(phase[0]));
            case 1: return float(0.3 * (std::sin(phase[0]) + std::sin(phase[1]) + std::sin(phase[2])));
            // Noise sounds for the first quarter of each second and is cut to zero for the rest.
            case 2: return 0.4f * white * float(n % rate < rate / 4);
            // Clicks of 8 samples, about three per second, stand out from a faint noise floor.
            case 3: return (n % (rate / 3)) < 8 ? 0.9f : 0.01f * white;
            case 4: return 0.0f;
            default: return std::sin(phase[0]) >= 0 ? 0.999f : -0.999f;
        }
    }
};

// Runs one entry and returns nonzero if it cannot be opened or if frame sizes, sample range, bit
// totals or live heap count are off. The timing is only reported.
int SoakEntry(unsigned entry, double seconds) {
    FormatDescription d;
    if (CodecGetFormatInfo(uint16_t(2 * entry), &d) != 0) return 1;
    CodecHandle *encoder = nullptr, *decoder = nullptr;
    if (CodecOpenEncoder(uint16_t(2 * entry), &encoder) || CodecOpenDecoder(uint16_t(2 * entry), &decoder)) return 1;
    const int channels = d.channelCount, L = d.samplesPerFrame, rate = d.sampleRate;
    const long frames = long(seconds * rate / L);
    std::vector<int16_t> in(size_t(L) * channels), out(in.size());
    // Encoder and decoder share this ring through separate write and read cursors, each frame
    // being decoded right after it is written.
    std::vector<uint8_t> ring(8192);
    StreamBuffer s = {};
    s.packed = ring.data();
    s.packedSize = uint16_t(ring.size());
    Programme programme;
    std::vector<double> frameMicros;
    frameMicros.reserve(size_t(frames));
    // Taken after both opens, and compared before the closes, so the difference shows only what
    // coding the frames left behind.
    const long liveAtStart = ReadHeapCounters().live;
    long sizeErrors = 0, rangeErrors = 0;
    uint64_t bitsWritten = 0, bitsRead = 0;
    for (long frame = 0; frame < frames; ++frame) {
        for (int i = 0; i < L; ++i)
            for (int c = 0; c < channels; ++c)
                in[size_t(i) * channels + c] = int16_t(32767.0f * programme.Next(frame * L + i, rate, c));
        // Turns the cursor into one bit position: byte 10, bit 3 becomes 83.
        const unsigned before = s.writeCursor.byteIndex * 8u + s.writeCursor.bitOffset;
        s.pcm = in.data();
        // The interval covers encoding and decoding; generating the input stays outside.
        const auto t0 = std::chrono::steady_clock::now();
        CodecEncodeFrame(encoder, &s);
        const unsigned middle = s.writeCursor.byteIndex * 8u + s.writeCursor.bitOffset;
        s.pcm = out.data();
        const unsigned readBefore = s.readCursor.byteIndex * 8u + s.readCursor.bitOffset;
        CodecDecodeFrame(decoder, &s);
        const auto t1 = std::chrono::steady_clock::now();
        const unsigned readAfter = s.readCursor.byteIndex * 8u + s.readCursor.bitOffset;
        const unsigned ringBits = ring.size() * 8u;
        // Handles a cursor that wrapped during the frame. In 65536 bits, going from 65500 to 100
        // gives 100 + 65536 - 65500 = 136.
        const unsigned written = (middle + ringBits - before) % ringBits;
        const unsigned read = (readAfter + ringBits - readBefore) % ringBits;
        bitsWritten += written;
        bitsRead += read;
        if (written != d.bitsPerFrame[0] || read != d.bitsPerFrame[0] || s.sampleCount != L) ++sizeErrors;
        // Counts samples of -32768, the one 16-bit value below the symmetric range.
        for (int16_t v : out) rangeErrors += (v < -32767);
        frameMicros.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    }
    const long liveAtEnd = ReadHeapCounters().live;
    std::sort(frameMicros.begin(), frameMicros.end());
    // Takes the upper of the two middle values when the count is even. A run too short for one
    // frame reports 0, and the ratio below then avoids dividing by it.
    const double median = frameMicros.empty() ? 0 : frameMicros[frameMicros.size() / 2];
    const double worst = frameMicros.empty() ? 0 : frameMicros.back();
    std::printf("%2u %-28.28s %8ld frames  size errors %ld  drift %lld bits  range errors %ld  heap %+ld  "
                "median %.1f us  worst %.1f us (%.1fx)\n",
                entry, d.mediumName, frames, sizeErrors, (long long)(bitsWritten - bitsRead), rangeErrors,
                liveAtEnd - liveAtStart, median, worst, median > 0 ? worst / median : 0.0);
    CodecCloseEncoder(&encoder);
    CodecCloseDecoder(&decoder);
    return sizeErrors || rangeErrors || bitsWritten != bitsRead || liveAtEnd != liveAtStart;
}

}  // namespace

// The first argument is the duration, and the others pick entries; without them the whole
// catalogue runs. A failing entry does not stop the ones after it, but makes the exit code 1.
int main(int argc, char **argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 3600.0;
    std::vector<unsigned> entries;
    for (int i = 2; i < argc; ++i) entries.push_back(unsigned(std::atoi(argv[i])));
    if (entries.empty())
        for (unsigned e = 0; e < QAR_CATALOGUE_SIZE; ++e) entries.push_back(e);
    int failures = 0;
    for (unsigned e : entries) failures += SoakEntry(e, seconds);
    std::printf("%s\n", failures ? "soak FAILED" : "soak passed");
    return failures ? 1 : 0;
}
