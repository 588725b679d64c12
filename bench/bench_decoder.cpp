// Decoding speed of every catalogue entry, as a multiple of real time, on a
// mixed signal that exercises long, medium and short frames; and the cost of
// concealment at a 10 % frame loss.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "qar/qar.h"
#include "tests/codec_harness.h"

namespace {

// The coded input of one decoding run, prepared before timing starts, with the entry's format kept
// beside it for the speed figures.
struct CodedStream {
    harness::EntryInfo info;
    std::vector<std::vector<uint8_t>> frames;
};

// Two seconds of chords, speech-like sound and percussive bursts, coded frame by
// frame, each frame starting at byte 0 of its own buffer.
CodedStream Encode(int entry) {
    CodedStream coded;
    coded.info = harness::DescribeEntry(entry);
    const harness::EntryInfo &info = coded.info;
    const int samples = static_cast<int>(2.0 * info.sampleRate);
    std::vector<float> mono = harness::Chord({220.0, 277.0, 330.0, 880.0}, 9000.0, samples, info.sampleRate);
    const std::vector<float> voice = harness::SpeechLike(3000.0, samples, info.sampleRate, 3);
    const std::vector<float> hits = harness::Transients(8000.0, samples, info.sampleRate, 4);
    // The chord runs throughout; the first second adds the voice, the second one the bursts.
    for (int i = 0; i < samples; ++i) mono[i] += i < samples / 2 ? voice[i] : hits[i];
    const std::vector<float> other = harness::Noise(1500.0, samples, 8, 0.8);
    const std::vector<int16_t> pcm = harness::ToPcm(mono, info.channels == 2 ? &other : nullptr);
    CodecHandle *encoder = nullptr;
    CodecOpenEncoder(static_cast<uint16_t>(2 * entry), &encoder);
    std::vector<uint8_t> ring(1024);
    StreamBuffer stream{};
    stream.packed = ring.data();
    stream.packedSize = static_cast<uint16_t>(ring.size());
    const int frame = info.frameLength * info.channels;
    // Steps by whole frames over the interleaved samples, so an incomplete frame at the end is
    // dropped.
    for (int start = 0; start + frame <= static_cast<int>(pcm.size()); start += frame) {
        stream.pcm = const_cast<int16_t *>(pcm.data() + start);
        // Rewinding before each frame makes the encoder write at the start of the ring, which is
        // where the copy below begins.
        stream.writeCursor = BitCursor{0, 0};
        CodecEncodeFrame(encoder, &stream);
        // Rounds the bits up to whole bytes and adds one more: 186 bits take 24 bytes, so 25 are
        // copied.
        coded.frames.emplace_back(ring.begin(), ring.begin() + (info.bitsPerFrame + 7) / 8 + 1);
    }
    CodecCloseEncoder(&encoder);
    return coded;
}

// Times the decoder alone, as encoding is finished before the loop. A lossEvery of 0 means no
// losses; otherwise the last frame of each group of that many is lost.
void Decode(benchmark::State &state, int entry, int lossEvery) {
    CodedStream coded = Encode(entry);
    CodecHandle *decoder = nullptr;
    if (CodecOpenDecoder(static_cast<uint16_t>(2 * entry), &decoder) != QAR_OK) {
        state.SkipWithError("decoder did not open");
        return;
    }
    std::vector<int16_t> pcm(2 * 2048);
    std::vector<uint8_t> missing(8, 0);
    missing[0] = 0x0F;
    StreamBuffer stream{};
    stream.pcm = pcm.data();
    size_t index = 0;
    long frames = 0;
    for (auto _ : state) {
        std::vector<uint8_t> &frame = coded.frames[index];
        // With lossEvery 10, frames 9, 19, 29 and so on are lost, so decoding starts on intact
        // frames. The test for a positive value comes first because it guards the modulo.
        const bool lost = lossEvery > 0 && frames % lossEvery == lossEvery - 1;
        stream.packed = lost ? missing.data() : frame.data();
        stream.packedSize = static_cast<uint16_t>(lost ? missing.size() : frame.size());
        // Every frame has its own buffer, so reading must restart at bit 0 each time.
        stream.readCursor = BitCursor{0, 0};
        CodecDecodeFrame(decoder, &stream);
        benchmark::DoNotOptimize(pcm.data());
        // The index also moves on after a loss, so the missing frame replaces a real one instead
        // of delaying it. After the last frame the stream starts over with the decoder's state
        // kept.
        index = (index + 1) % coded.frames.size();
        ++frames;
    }
    CodecCloseDecoder(&decoder);
    // The frame length counts samples per channel, so channels do not enter. 1000 frames of 1024
    // samples at 44100 Hz are 23.2 seconds; as a rate, this is divided by the elapsed time, which
    // gives the multiple of real time.
    const double audioSeconds = double(frames) * coded.info.frameLength / coded.info.sampleRate;
    state.counters["xRealTime"] = benchmark::Counter(audioSeconds, benchmark::Counter::kIsRate);
    state.counters["frames/s"] = benchmark::Counter(double(frames), benchmark::Counter::kIsRate);
    state.SetLabel(std::to_string(int(coded.info.sampleRate)) + " Hz, " + std::to_string(coded.info.channels) +
                   " ch, " + std::to_string(coded.info.bitsPerFrame) + " bits/frame");
}

void DecodeEntry(benchmark::State &state) { Decode(state, static_cast<int>(state.range(0)), 0); }
// DenseRange includes both ends, hence the size minus one.
BENCHMARK(DecodeEntry)->DenseRange(0, QAR_CATALOGUE_SIZE - 1);

void DecodeWithLosses(benchmark::State &state) { Decode(state, static_cast<int>(state.range(0)), 10); }
BENCHMARK(DecodeWithLosses)->Arg(0)->Arg(6)->Arg(14);

}  // namespace
