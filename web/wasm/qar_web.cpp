// The page's entry points into the codec: the command-line tool's own catalogue, variant choice,
// frame stream and container code, compiled together with the library and the quality measure,
// so that the page writes the bytes the tool writes and reports the figures `qar compare` reports.
//
// Calls come from one Web Worker, one at a time. Buffers handed back stay valid until the next
// call of the same kind; results that are text are NUL-terminated UTF-8.
#include <emscripten/emscripten.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "catalogue.h"
#include "channel_mix.h"
#include "codec_session.h"
#include "compare_command.h"
#include "container.h"
#include "demo_signal.h"
#include "errors.h"
#include "frame_stream.h"
#include "little_endian.h"
#include "loss_model.h"
#include "pcm.h"
#include "qar/qar.h"
#include "quality_measure.h"
#include "variant_select.h"
#include "web_resample.h"

using namespace qarcli;

namespace {

// The container is written where the tool would write it: through ContainerWriter, into the
// in-memory file system, and read back by the page.
constexpr const char* kStreamPath = "/stream.qar";

std::string lastError;
std::string textResult;

struct EncodeJob {
    const Variant* variant = nullptr;
    std::unique_ptr<ContainerWriter> writer;
    std::unique_ptr<StreamEncoder> encoder;
    std::vector<int16_t> pcm;
};

struct DecodeJob {
    std::unique_ptr<ContainerReader> reader;
    std::unique_ptr<StreamDecoder> decoder;
    std::unique_ptr<LossModel> loss;
    bool lossOn = false;
    uint64_t frame = 0;
    uint64_t lost = 0;
    std::vector<int16_t> pcm;
    std::vector<uint8_t> block;
};

std::unique_ptr<EncodeJob> encodeJob;
std::unique_ptr<DecodeJob> decodeJob;
std::vector<float> converted;  // the encoder's input at the variant's rate and channels
std::vector<uint8_t> wavBytes;

std::string JsonText(const std::string& s)
{
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\u%04x", c);
            out += esc;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

template <typename F>
int Guard(F&& f)
{
    try {
        lastError.clear();
        return f();
    } catch (const std::exception& e) {
        lastError = e.what();
    } catch (...) {
        lastError = "unknown failure";
    }
    return -1;
}

}  // namespace

extern "C" {

EMSCRIPTEN_KEEPALIVE const char* qw_last_error() { return lastError.c_str(); }

EMSCRIPTEN_KEEPALIVE void* qw_alloc(uint32_t bytes) { return std::malloc(bytes ? bytes : 1); }
EMSCRIPTEN_KEEPALIVE void qw_free(void* p) { std::free(p); }

// The catalogue as a JSON array, in catalogue order.
EMSCRIPTEN_KEEPALIVE const char* qw_catalogue_json()
{
    std::string j = "[";
    for (const Variant& v : Catalogue()) {
        if (v.index) j += ",";
        char nums[400];
        std::snprintf(nums, sizeof nums,
                      "{\"index\":%u,\"variantCode\":\"%X\",\"channels\":%u,\"sampleRate\":%u,\"bitRate\":%u,"
                      "\"kbpsPerChannel\":%.1f,\"samplesPerFrame\":%u,\"bitsPerFrame\":%u,\"blockAlign\":%u,"
                      "\"codecDelay\":%u,\"frameMs\":%.3f,",
                      v.index, v.variantCode, v.channels, v.sampleRate, v.bitRate, v.kbpsPerChannel(),
                      v.samplesPerFrame, v.bitsPerFrame, v.blockAlign(), v.codecDelay(), v.frameMilliseconds());
        j += nums;
        j += "\"fourCc\":" + JsonText(v.fourCcText) + ",\"label\":" + JsonText(v.label()) +
             ",\"shortName\":" + JsonText(v.shortName) + ",\"mediumName\":" + JsonText(v.mediumName) +
             ",\"longName\":" + JsonText(v.longName) + ",\"inconsistency\":" + JsonText(v.inconsistency) + "}";
    }
    textResult = j + "]";
    return textResult.c_str();
}

// The variant `qar encode` takes for such an input; kbps <= 0 asks for none in particular.
EMSCRIPTEN_KEEPALIVE int qw_choose_variant(uint32_t rate, uint32_t channels, double kbps)
{
    return Guard([&] {
        std::optional<double> want;
        if (kbps > 0) want = kbps;
        return static_cast<int>(ChooseVariant(rate, channels, want).index);
    });
}

// Converts interleaved input to the variant's channel count (the tool's mix) and rate (the
// page's resampler). Returns frames; the floats are at qw_converted().
EMSCRIPTEN_KEEPALIVE int qw_convert(const float* interleaved, uint32_t frames, uint32_t channels, uint32_t rate,
                                    int variantIndex)
{
    return Guard([&] {
        if (variantIndex < 0 || variantIndex >= int(Catalogue().size())) throw CodecError("no such variant");
        if (channels == 0) throw CodecError("the input has no channels");
        const Variant& v = Catalogue()[variantIndex];
        std::vector<float> mixed;
        // The page hands over no channel map: more than two channels are placed by the WAV order.
        MixChannels(PlanChannelMix(channels, v.channels, {}), interleaved, frames, mixed);
        if (rate == v.sampleRate) {
            converted.swap(mixed);
        } else {
            converted = qarweb::Resample(mixed, v.channels, rate, v.sampleRate);
        }
        return static_cast<int>(converted.size() / v.channels);
    });
}
EMSCRIPTEN_KEEPALIVE float* qw_converted() { return converted.data(); }

// Opens an encode of converted input into the container file; profile is QAR_PROFILE_*.
EMSCRIPTEN_KEEPALIVE int qw_encode_begin(int variantIndex, uint32_t profile)
{
    return Guard([&] {
        encodeJob.reset();
        if (variantIndex < 0 || variantIndex >= int(Catalogue().size())) throw CodecError("no such variant");
        auto job = std::make_unique<EncodeJob>();
        job->variant = &Catalogue()[variantIndex];
        RequireConsistent(*job->variant);
        SetSessionEncoderProfile(profile);
        job->writer = std::make_unique<ContainerWriter>(kStreamPath, kStreamPath, HeaderForVariant(*job->variant));
        ContainerWriter* writer = job->writer.get();
        job->encoder = std::make_unique<StreamEncoder>(*job->variant,
                                                       [writer](const uint8_t* block) { writer->writeFrame(block); });
        encodeJob = std::move(job);
        return 0;
    });
}

// Codes converted frames [first, first + count): the 16-bit conversion is the tool's.
EMSCRIPTEN_KEEPALIVE int qw_encode_push(uint32_t first, uint32_t count)
{
    return Guard([&] {
        if (!encodeJob) throw CodecError("no encode open");
        const unsigned ch = encodeJob->variant->channels;
        if (uint64_t(first + count) * ch > converted.size()) throw CodecError("beyond the input");
        encodeJob->pcm.clear();
        AppendPcm16(converted.data() + size_t(first) * ch, size_t(count) * ch, encodeJob->pcm);
        encodeJob->encoder->push(encodeJob->pcm.data(), count);
        return 0;
    });
}

// Pads and closes the stream; the container is then the file /stream.qar. Returns its frames.
EMSCRIPTEN_KEEPALIVE int qw_encode_finish()
{
    return Guard([&] {
        if (!encodeJob) throw CodecError("no encode open");
        encodeJob->encoder->finish();
        encodeJob->writer->finish(encodeJob->encoder->samples());
        int blocks = static_cast<int>(encodeJob->encoder->blocks());
        encodeJob.reset();
        return blocks;
    });
}

// Opens /stream.qar for decoding as `qar decode --loss P --seed S` would (no loss when P <= 0).
// Returns the number of frames.
EMSCRIPTEN_KEEPALIVE int qw_decode_begin(double lossPercent, uint32_t seed)
{
    return Guard([&] {
        decodeJob.reset();
        auto job = std::make_unique<DecodeJob>();
        job->reader = std::make_unique<ContainerReader>(kStreamPath);
        const ContainerHeader& h = job->reader->header();
        const Variant& v = job->reader->variant();
        RequireConsistent(v);
        job->lossOn = lossPercent > 0;
        job->loss = std::make_unique<LossModel>(job->lossOn ? lossPercent : 0.0, seed);
        job->block.resize(h.blockAlign);
        job->pcm.reserve(size_t(h.sampleCount) * v.channels);
        DecodeJob* raw = job.get();
        job->decoder = std::make_unique<StreamDecoder>(v, h.codecDelay, h.sampleCount,
                                                       [raw, &v](const int16_t* pcm, size_t frames) {
                                                           raw->pcm.insert(raw->pcm.end(), pcm, pcm + frames * v.channels);
                                                       });
        int frames = static_cast<int>(job->reader->frameCount());
        decodeJob = std::move(job);
        return frames;
    });
}

// Decodes up to count more frames; returns the frames still to decode.
EMSCRIPTEN_KEEPALIVE int qw_decode_step(uint32_t count)
{
    return Guard([&] {
        if (!decodeJob) throw CodecError("no decode open");
        DecodeJob& j = *decodeJob;
        const uint64_t total = j.reader->frameCount();
        for (uint32_t n = 0; n < count && j.frame < total; ++n, ++j.frame) {
            const FrameRead got = j.reader->readFrame(j.block.data());
            if (got == FrameRead::kEnd) {
                j.frame = total;
                break;
            }
            bool dropped = j.lossOn && j.loss->loseNext();
            bool usable = got == FrameRead::kComplete && !dropped;
            j.lost += usable ? 0 : 1;
            j.decoder->push(usable ? j.block.data() : nullptr);
        }
        return static_cast<int>(total - j.frame);
    });
}
EMSCRIPTEN_KEEPALIVE int16_t* qw_decoded() { return decodeJob ? decodeJob->pcm.data() : nullptr; }
EMSCRIPTEN_KEEPALIVE uint32_t qw_decoded_frames()
{
    return decodeJob ? uint32_t(decodeJob->pcm.size() / decodeJob->reader->variant().channels) : 0;
}
EMSCRIPTEN_KEEPALIVE uint32_t qw_lost_frames() { return decodeJob ? uint32_t(decodeJob->lost) : 0; }

// The decoded audio as the 16-bit WAV file `qar decode` writes: the canonical 44-byte header
// (PCM format, no further chunks), which is what libsndfile writes for one or two channels.
EMSCRIPTEN_KEEPALIVE uint8_t* qw_wav(uint32_t* sizeOut)
{
    wavBytes.clear();
    *sizeOut = 0;
    if (!decodeJob) return nullptr;
    const Variant& v = decodeJob->reader->variant();
    const std::vector<int16_t>& pcm = decodeJob->pcm;
    const uint32_t dataBytes = uint32_t(pcm.size() * 2);
    const uint32_t blockAlign = 2 * v.channels;
    wavBytes.reserve(44 + dataBytes);
    wavBytes.insert(wavBytes.end(), {'R', 'I', 'F', 'F'});
    Put32(wavBytes, 36 + dataBytes);
    wavBytes.insert(wavBytes.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
    Put32(wavBytes, 16);
    Put16(wavBytes, 1);
    Put16(wavBytes, v.channels);
    Put32(wavBytes, v.sampleRate);
    Put32(wavBytes, v.sampleRate * blockAlign);
    Put16(wavBytes, blockAlign);
    Put16(wavBytes, 16);
    wavBytes.insert(wavBytes.end(), {'d', 'a', 't', 'a'});
    Put32(wavBytes, dataBytes);
    for (int16_t s : pcm) Put16(wavBytes, static_cast<uint16_t>(s));
    *sizeOut = uint32_t(wavBytes.size());
    return wavBytes.data();
}

// `qar compare --json --bands` of the converted input against the decoded audio.
EMSCRIPTEN_KEEPALIVE const char* qw_compare_json()
{
    int ok = Guard([&] {
        if (!decodeJob) throw CodecError("nothing decoded");
        const Variant& v = decodeJob->reader->variant();
        std::vector<float> test(decodeJob->pcm.size());
        // libsndfile's normalised reading of 16-bit samples.
        for (size_t i = 0; i < test.size(); ++i) test[i] = decodeJob->pcm[i] / 32768.0f;
        qar::quality::AudioSignal ref{converted, int(v.sampleRate), int(v.channels)};
        qar::quality::AudioSignal tst{std::move(test), int(v.sampleRate), int(v.channels)};
        textResult = qar::quality::FormatJson(qar::quality::MeasureQuality(ref, tst), true);
        return 0;
    });
    return ok == 0 ? textResult.c_str() : nullptr;
}

// The tool's demo piece (qar demo): interleaved stereo floats at 44.1 kHz.
EMSCRIPTEN_KEEPALIVE float* qw_demo_piece(uint32_t* framesOut)
{
    static std::vector<float> piece;
    if (piece.empty()) piece = SynthesiseDemoPiece();
    *framesOut = uint32_t(piece.size() / kDemoChannels);
    return piece.data();
}

}  // extern "C"
