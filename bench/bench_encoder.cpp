// Encoding speed of every catalogue entry on the float and the 16-bit search
// path (the float path also with the 256-bit kernels turned off: "float128"),
// with the normal candidate counts and with every row tried: frames per
// second and the multiple of real time, on a mixed signal that exercises long,
// medium and short frames.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "api/variant_catalogue.h"
#include "encoder/encoder_state.h"
#include "encoder/processor_check.h"
#include "qar/qar.h"
#include "tests/codec_harness.h"

namespace {

// Two seconds: chords under speech-like sound, then percussive bursts over noise.
std::vector<int16_t> MixedSignal(const harness::EntryInfo &info) {
    const int samples = static_cast<int>(2.0 * info.sampleRate);
    std::vector<float> mono = harness::Chord({220.0, 277.0, 330.0, 880.0}, 9000.0, samples, info.sampleRate);
    const std::vector<float> voice = harness::SpeechLike(3000.0, samples, info.sampleRate, 3);
    const std::vector<float> hits = harness::Transients(8000.0, samples, info.sampleRate, 4);
    for (int i = 0; i < samples; ++i) mono[i] += i < samples / 2 ? voice[i] : hits[i];
    const std::vector<float> other = harness::Noise(1500.0, samples, 8, 0.8);
    return harness::ToPcm(mono, info.channels == 2 ? &other : nullptr);
}

void Encode(benchmark::State &state, int entry, int integerPath, int wideKernels, int exhaustive) {
    const harness::EntryInfo info = harness::DescribeEntry(entry);
    const std::vector<int16_t> pcm = MixedSignal(info);
    CodecHandle *encoder = nullptr;
    OverrideIntegerPath(integerPath);
    OverrideWideKernels(wideKernels);
    const ResultCode opened = CodecOpenEncoder(static_cast<uint16_t>(2 * entry), &encoder);
    OverrideIntegerPath(-1);
    OverrideWideKernels(-1);
    if (opened != QAR_OK) {
        state.SkipWithError("encoder did not open");
        return;
    }
    static_cast<EncoderState *>(encoder->state)->exhaustiveSearch = exhaustive;
    std::vector<uint8_t> ring(1001);
    StreamBuffer stream{};
    stream.packed = ring.data();
    stream.packedSize = static_cast<uint16_t>(ring.size());
    const size_t frame = static_cast<size_t>(info.frameLength) * info.channels;
    const size_t frames = pcm.size() / frame;
    size_t next = 0, coded = 0;
    for (auto _ : state) {
        stream.pcm = const_cast<int16_t *>(pcm.data() + next * frame);
        CodecEncodeFrame(encoder, &stream);
        next = (next + 1) % frames;
        ++coded;
    }
    CodecCloseEncoder(&encoder);
    state.counters["frames/s"] = benchmark::Counter(static_cast<double>(coded), benchmark::Counter::kIsRate);
    state.counters["x realtime"] =
        benchmark::Counter(static_cast<double>(coded) * info.frameLength / info.sampleRate, benchmark::Counter::kIsRate);
}

const bool registered = [] {
    for (int entry = 0; entry < int(QAR_CATALOGUE_SIZE); ++entry) {
        const CatalogueRow *row = CatalogueRowOf(static_cast<uint32_t>(entry));
        const std::string name = "Encode/entry" + std::to_string(entry) + "_" + std::to_string(row->sampleRate) +
                                 "Hz_" + std::to_string(row->bitRate / 1000) + "k" +
                                 (CatalogueEntry(static_cast<uint32_t>(entry))->isStereo ? "_stereo" : "_mono");
        // Paths: float (the kernels the processor check picks), float with
        // the 128-bit kernels, 16-bit.
        const char *const paths[3] = {"/float", "/float128", "/int16"};
        for (int path = 0; path <= 2; ++path)
            for (int exhaustive = 0; exhaustive <= 1; ++exhaustive)
                benchmark::RegisterBenchmark(
                    (name + paths[path] + (exhaustive ? "/exhaustive" : "/preselected")).c_str(),
                    [entry, path, exhaustive](benchmark::State &s) {
                        Encode(s, entry, path == 2 ? 1 : 0, path == 1 ? 0 : -1, exhaustive);
                    })
                    ->Unit(benchmark::kMicrosecond);
    }
    return true;
}();

}  // namespace
