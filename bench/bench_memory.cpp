// Memory of one instance: the bytes an encoder (either search path; the float
// path also with the 128-bit kernels, "float128", which need no codebooks in
// columns) and a
// decoder of every catalogue entry ask the heap for when opened with no other
// instance open, and the allocations made while coding frames afterwards
// (none expected: all working memory is taken at open). Reported as
// counters; the timing of these entries means nothing.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "api/heap.h"
#include "api/variant_catalogue.h"
#include "encoder/processor_check.h"
#include "qar/qar.h"
#include "tests/codec_harness.h"

namespace {

// Opens an encoder on the given path and kernels (-1: as the processor check says).
ResultCode OpenEncoder(int entry, int integerPath, int wideKernels, CodecHandle **encoder) {
    OverrideIntegerPath(integerPath);
    OverrideWideKernels(wideKernels);
    const ResultCode opened = CodecOpenEncoder(static_cast<uint16_t>(2 * entry), encoder);
    OverrideIntegerPath(-1);
    OverrideWideKernels(-1);
    return opened;
}

void Memory(benchmark::State &state, int entry, int integerPath, int wideKernels) {
    const harness::EntryInfo info = harness::DescribeEntry(entry);
    long long encoderBytes = 0, decoderBytes = 0;
    long frameAllocations = 0;
    for (auto _ : state) {
        CodecHandle *encoder = nullptr, *decoder = nullptr;
        // Each alone first (no other instance open, so the shared transform
        // tables count to it), then both together for the frames.
        long long before = ReadAllocatedBytes();
        ResultCode opened = OpenEncoder(entry, integerPath, wideKernels, &encoder);
        encoderBytes = ReadAllocatedBytes() - before;
        if (opened == QAR_OK) CodecCloseEncoder(&encoder);
        before = ReadAllocatedBytes();
        ResultCode openedDecoder = CodecOpenDecoder(static_cast<uint16_t>(2 * entry), &decoder);
        decoderBytes = ReadAllocatedBytes() - before;
        if (openedDecoder == QAR_OK) CodecCloseDecoder(&decoder);
        opened = OpenEncoder(entry, integerPath, wideKernels, &encoder);
        openedDecoder = CodecOpenDecoder(static_cast<uint16_t>(2 * entry), &decoder);
        if (opened != QAR_OK || openedDecoder != QAR_OK) {
            state.SkipWithError("open failed");
            break;
        }
        // Twenty frames of a mixed signal through both: no allocation expected.
        const int frame = info.frameLength * info.channels;
        std::vector<float> mono = harness::Chord({220.0, 330.0}, 9000.0, 20 * info.frameLength, info.sampleRate);
        const std::vector<float> noise = harness::Noise(3000.0, 20 * info.frameLength, 3, 0.5);
        for (size_t i = 0; i < mono.size(); ++i) mono[i] += noise[i];
        const std::vector<int16_t> pcm = harness::ToPcm(mono, info.channels == 2 ? &noise : nullptr);
        std::vector<uint8_t> ring(1001);
        std::vector<int16_t> out(frame);
        StreamBuffer enc{}, dec{};
        enc.packed = dec.packed = ring.data();
        enc.packedSize = dec.packedSize = static_cast<uint16_t>(ring.size());
        const long startAllocations = ReadHeapCounters().allocations;
        for (int f = 0; f < 20; ++f) {
            enc.pcm = const_cast<int16_t *>(pcm.data() + static_cast<size_t>(f) * frame);
            CodecEncodeFrame(encoder, &enc);
            dec.pcm = out.data();
            CodecDecodeFrame(decoder, &dec);
        }
        frameAllocations = ReadHeapCounters().allocations - startAllocations;
        CodecCloseEncoder(&encoder);
        CodecCloseDecoder(&decoder);
    }
    state.counters["encoder bytes"] = static_cast<double>(encoderBytes);
    state.counters["decoder bytes"] = static_cast<double>(decoderBytes);
    state.counters["allocs in frames"] = static_cast<double>(frameAllocations);
}

const bool registered = [] {
    for (int entry = 0; entry < int(QAR_CATALOGUE_SIZE); ++entry) {
        const CatalogueRow *row = CatalogueRowOf(static_cast<uint32_t>(entry));
        const std::string name = "Memory/entry" + std::to_string(entry) + "_" + std::to_string(row->sampleRate) +
                                 "Hz_" + std::to_string(row->bitRate / 1000) + "k" +
                                 (CatalogueEntry(static_cast<uint32_t>(entry))->isStereo ? "_stereo" : "_mono");
        const char *const paths[3] = {"/float", "/float128", "/int16"};
        for (int path = 0; path <= 2; ++path)
            benchmark::RegisterBenchmark((name + paths[path]).c_str(),
                                         [entry, path](benchmark::State &s) {
                                             Memory(s, entry, path == 2 ? 1 : 0, path == 1 ? 0 : -1);
                                         })
                ->Iterations(1);
    }
    return true;
}();

}  // namespace
