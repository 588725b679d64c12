// qar_train: closed-loop training of the library's codebook tables through the
// real encoder (docs/training.md).
//
//   qar_train --corpus CORPUS --out DIR [--threads N] [--iterations N] [--evaluate-only]
//
// Every iteration encodes the training files with every variant of the library,
// using the tables of the previous iteration, and watches each quantiser
// through the training tap (encoder/training_tap.h) of the encoders it opens
// itself (OpenEncoderForTraining, api/internal_controls.h): it sees exactly the target,
// the weights and the indices the encoder's own search chose. From those it
// re-estimates every table (residual pairs, band levels, periodic pairs,
// envelope stages and predictor) and measures the distortion each quantiser
// reached. The loop stops when the validation noise-to-mask ratio stops falling
// (or after --iterations); the best tables seen are written.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/internal_controls.h"
#include "api/variant_catalogue.h"
#include "encoder/encoder_state.h"
#include "encoder/processor_check.h"
#include "encoder/training_tap.h"
#include "quality_measure.h"
#include "qar/qar.h"
#include "tables/codebook_sets.h"
#include "tools/make_initial_codebooks/audio_corpus.h"
#include "tools/make_initial_codebooks/group_plan.h"
#include "tools/make_initial_codebooks/group_tables.h"
#include "train_stats.h"
#include "tools/make_initial_codebooks/run_parallel.h"

namespace {

// What an iteration must gain (mean NMR, dB) to count for the stop rule, unless --min-gain says otherwise.
constexpr double kDefaultMinGain = 0.005;

struct Options {
    std::string corpus, out;
    int threads = 12;
    int iterations = 6;
    bool evaluateOnly = false;
    bool best = false;  // exhaustive search while evaluating
    std::string variants;  // comma-separated four-character codes; empty: all
    bool keepResidual = false;  // leave the residual pairs as they are
    bool keepPeriodic = false;  // leave the periodic codebook as it is
    bool keepLsf = false;       // leave the envelope tables as they are
    // Re-estimate the envelope tables in the loop (the other tables are trained
    // against them) but write the envelope tables the run started from.
    bool writeInitialLsf = false;
    // The energy share of the residual search while the training files are
    // coded (0: the library's). The least-squares update re-estimates rows for
    // the choices of a search that ranks them by their plain weighted error,
    // which the quarter gives; the validation always codes with the library's.
    double trainingEnergyScale = 0.25;
    bool integerPath = false;   // every encoder takes the 16-bit residual search
    std::string snapshots;      // when set, every iteration's tables go to DIR/iteration<N>
    // The run continues from the tables compiled in; naming their commit in
    // the first line of the files tells how to reproduce them.
    std::string startedFrom;
    // Late in a long run the gains are smaller than the default.
    double minGain = kDefaultMinGain;
};

[[noreturn]] void Usage() {
    std::fprintf(stderr,
                 "usage: qar_train --corpus CORPUS --out DIR [--threads N] [--iterations N] [--keep-residual] [--keep-periodic] [--keep-lsf] [--write-initial-lsf] [--training-energy-scale F] [--row-rms-min F] [--row-rms-max F] [--column-rms-min F] [--element-limit F] [--integer-path] [--snapshots DIR] [--started-from COMMIT] [--min-gain DB]\n"
                 "       qar_train --corpus CORPUS --evaluate-only [--best] [--integer-path] [--variants CODE,...] [--threads N]\n");
    std::exit(2);
}

// Reads the flags left to right; one that takes a value pulls it through next(), which also moves
// i past it, and a missing value or unknown flag ends in Usage(). The four rms and element limits
// are not kept in Options but set globals, which WriteTables prints into the recorded command.
// atoi gives 0 for text that is no number, so such a --threads fails the final check. Zero
// iterations is allowed and writes the starting tables.
Options ParseOptions(int argc, char **argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const char *a = argv[i];
        auto next = [&]() -> const char * {
            if (i + 1 >= argc) Usage();
            return argv[++i];
        };
        if (!std::strcmp(a, "--corpus")) o.corpus = next();
        else if (!std::strcmp(a, "--out")) o.out = next();
        else if (!std::strcmp(a, "--threads")) o.threads = std::atoi(next());
        else if (!std::strcmp(a, "--iterations")) o.iterations = std::atoi(next());
        else if (!std::strcmp(a, "--evaluate-only")) o.evaluateOnly = true;
        else if (!std::strcmp(a, "--best")) o.best = true;
        else if (!std::strcmp(a, "--integer-path")) o.integerPath = true;
        else if (!std::strcmp(a, "--snapshots")) o.snapshots = next();
        else if (!std::strcmp(a, "--started-from")) o.startedFrom = next();
        else if (!std::strcmp(a, "--min-gain")) o.minGain = std::atof(next());
        else if (!std::strcmp(a, "--variants")) o.variants = next();
        else if (!std::strcmp(a, "--keep-residual")) o.keepResidual = true;
        else if (!std::strcmp(a, "--keep-periodic")) o.keepPeriodic = true;
        else if (!std::strcmp(a, "--keep-lsf")) o.keepLsf = true;
        else if (!std::strcmp(a, "--write-initial-lsf")) o.writeInitialLsf = true;
        else if (!std::strcmp(a, "--training-energy-scale")) o.trainingEnergyScale = std::atof(next());
        else if (!std::strcmp(a, "--row-rms-min")) g_rowRmsMin = std::atof(next());
        else if (!std::strcmp(a, "--row-rms-max")) g_rowRmsMax = std::atof(next());
        else if (!std::strcmp(a, "--column-rms-min")) g_columnRmsMin = std::atof(next());
        else if (!std::strcmp(a, "--element-limit")) g_elementLimit = std::atof(next());
        else Usage();
    }
    if (o.corpus.empty() || (o.out.empty() && !o.evaluateOnly) || o.threads < 1 || o.iterations < 0) Usage();
    return o;
}


double Seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// A file counts as real stereo when the rms of its side signal exceeds this fraction of the mid's:
// with a mid rms of 0.1 the side must be above 0.001.
constexpr double kRealStereoSide = 0.01;

// An empty vector gives 0, so a file without a side signal compares as 0 against the mid and is
// not taken for stereo.
double Rms(const std::vector<float> &x) {
    double sum = 0;
    for (float v : x) sum += double(v) * v;
    return x.empty() ? 0.0 : std::sqrt(sum / double(x.size()));
}

// ---------------------------------------------------------------------------
// The working tables: one GroupTables per generated file, and the CodebookSet
// records the library opens with while the trainer runs.

struct WorkingSets {
    // plan, tables and sets share the group index, and sets[g] follows the order of plan[g].sets.
    // The records in sets hold bare pointers into tables, so tables must outlive them and must not
    // be resized or assigned without a RebuildSetRecords() afterwards.
    std::vector<GroupPlan> plan;
    std::vector<GroupTables> tables;
    std::vector<std::vector<CodebookSet>> sets;  // [group][set]
};

WorkingSets *g_working = nullptr;

// Discards the old records and builds them anew from the current vectors. Within a group every set
// gets its own six residual tables but the same level, periodic and envelope pointers, which is
// why those tables are trained per group. Call it after any change to w->tables, since assigning a
// vector can move its storage and leave the old pointers dangling.
void RebuildSetRecords(WorkingSets *w) {
    w->sets.assign(w->plan.size(), {});
    for (size_t g = 0; g < w->plan.size(); ++g) {
        GroupTables &t = w->tables[g];
        for (size_t s = 0; s < w->plan[g].sets.size(); ++s) {
            CodebookSet c{};
            for (int i = 0; i < 6; ++i) c.residual[i] = t.residual[s].table[i].data();
            c.longLevel = t.longLevel.data();
            c.mediumLevel = t.mediumLevel.data();
            c.shortLevel = t.shortLevel.data();
            c.periodic = t.periodic.data();
            c.lsfSource = t.lsfSource.data();
            for (int i = 0; i < 6; ++i) c.counts[i] = uint16_t(t.residual[s].table[i].size());
            c.counts[kCountLongLevel] = uint16_t(t.longLevel.size());
            c.counts[kCountMediumLevel] = uint16_t(t.mediumLevel.size());
            c.counts[kCountShortLevel] = uint16_t(t.shortLevel.size());
            c.counts[kCountPeriodic] = uint16_t(t.periodic.size());
            c.counts[kCountLsfSource] = uint16_t(t.lsfSource.size());
            w->sets[g].push_back(c);
        }
    }
}

// (group, set) of a variant.
bool SetOf(const WorkingSets &w, int generation, int rateKhz, int bitRate, size_t *group, size_t *set) {
    // A group must match in generation and rate. If it has a single set, that set serves every bit
    // rate; otherwise the bit rate decides. For sets at 20 and 32 kbps, a request for 32 gives set
    // 1, while 48 moves on to the next group. When the result is false, group and set are left
    // untouched.
    for (size_t g = 0; g < w.plan.size(); ++g) {
        if (w.plan[g].generation != generation || w.plan[g].sampleRateKhz != rateKhz) continue;
        for (size_t s = 0; s < w.plan[g].sets.size(); ++s)
            if (w.plan[g].sets.size() == 1 || w.plan[g].sets[s].bitRateKbps == bitRate) {
                *group = g;
                *set = s;
                return true;
            }
    }
    return false;
}

// The library's own tables, copied into a GroupTables of every group.
void LoadLibraryTables(WorkingSets *w) {
    // The tables are copied, so training changes these vectors and leaves the library's own data
    // alone; the records are built last because they point into the finished vectors. A set the
    // library cannot supply ends the program with status 2, before anything is coded.
    w->plan = PlanGroups();
    w->tables.assign(w->plan.size(), {});
    for (size_t g = 0; g < w->plan.size(); ++g) {
        const GroupPlan &p = w->plan[g];
        GroupTables &t = w->tables[g];
        t.residual.resize(p.sets.size());
        for (size_t s = 0; s < p.sets.size(); ++s) {
            const CodebookSet *c = SelectCodebookSet(p.sampleRateKhz, p.sets[s].bitRateKbps, p.generation);
            if (!c) {
                std::fprintf(stderr, "qar_train: no table set for %s\n", p.sets[s].setName.c_str());
                std::exit(2);
            }
            for (int i = 0; i < 6; ++i) t.residual[s].table[i].assign(c->residual[i], c->residual[i] + c->counts[i]);
            if (s == 0) {
                t.longLevel.assign(c->longLevel, c->longLevel + c->counts[kCountLongLevel]);
                t.mediumLevel.assign(c->mediumLevel, c->mediumLevel + c->counts[kCountMediumLevel]);
                t.shortLevel.assign(c->shortLevel, c->shortLevel + c->counts[kCountShortLevel]);
                t.periodic.assign(c->periodic, c->periodic + c->counts[kCountPeriodic]);
                t.lsfSource.assign(c->lsfSource, c->lsfSource + c->counts[kCountLsfSource]);
            }
        }
    }
    RebuildSetRecords(w);
}

// ---------------------------------------------------------------------------
// Variants and audio.

struct VariantInfo {
    uint16_t formatIndex;
    int channels, generation, rateKhz, bitRate;
    double sampleRate;
    uint32_t bitsPerFrame, samplesPerFrame;
    size_t group, set;
    std::string name;
};

// Walks the catalogue until an entry has no descriptor or row. Entries whose code FindVariant does
// not know, or that no planned set covers, are skipped, so positions in the result can differ from
// catalogue indices; formatIndex keeps the link, 6 for entry 3.
std::vector<VariantInfo> ListVariants(const WorkingSets &w) {
    std::vector<VariantInfo> out;
    for (uint32_t e = 0;; ++e) {
        const VariantDescriptor *d = CatalogueEntry(e);
        const CatalogueRow *row = CatalogueRowOf(e);
        if (!d || !row) break;
        const VariantLookup *v = FindVariant(d->variantCode);
        if (!v) continue;
        VariantInfo info;
        info.formatIndex = uint16_t(2 * e);  // the format index of catalogue entry e
        info.channels = v->channelCount;
        info.generation = v->generation;
        info.rateKhz = v->sampleRateKhz;
        info.bitRate = v->bitRateKbps;
        info.sampleRate = v->sampleRate;
        info.bitsPerFrame = row->bitsPerFrame;
        info.samplesPerFrame = row->samplesPerFrame;
        info.name = std::string(d->fourCc, 4);
        if (!SetOf(w, info.generation, info.rateKhz, info.bitRate, &info.group, &info.set)) continue;
        out.push_back(info);
    }
    return out;
}

struct CorpusAudio {
    std::vector<CorpusFile> files;
    std::vector<double> rates;
    // [rate][file]: left and right (equal for a mono file), at that rate.
    std::vector<std::vector<std::vector<float>>> left, right;
    std::vector<bool> realStereo;
};

// The exact comparison of doubles works because the rates were copied from the same
// VariantInfo::sampleRate values. A rate not in the list would give rates.size(), past the end of
// left and right, so callers pass only the rate of a listed variant.
size_t RateIndex(const CorpusAudio &a, double rate) {
    return size_t(std::find(a.rates.begin(), a.rates.end(), rate) - a.rates.begin());
}

// ---------------------------------------------------------------------------
// The tap: every callback adds to the statistics of the current thread.

thread_local TrainStats *t_stats = nullptr;

// Does nothing while t_stats is null. That is so during validation, where the tap is installed
// too, so only the training files reach the statistics.
void TapResidual(void *, int32_t kind, int32_t, int32_t length, const float *x, const float *w, int32_t a,
                 int32_t b) {
    if (t_stats) t_stats->residual[kind].Add(length, x, w, a, b);
}

void TapLevel(void *, int32_t kind, int32_t, int32_t dimension, const float *t, const float *w, int32_t index,
              int32_t, float scale) {
    if (t_stats) t_stats->level[kind].Add(dimension, t, w, index, scale);
}

void TapPeriodic(void *, int32_t, int32_t length, const float *x, const float *w, int32_t a, int32_t b) {
    if (t_stats) t_stats->periodic.Add(length, x, w, a, b);
}

void TapLsf(void *, int32_t p, const float *target, const float *weights, const int32_t *record,
            const float *normaliser, const float *lsf, const float *memory, int32_t predicted) {
    if (t_stats) t_stats->lsf.Add(p, target, weights, record, normaliser, lsf, memory, predicted);
}

const TrainingTap kTap = {nullptr, TapResidual, nullptr, TapLevel, nullptr, TapPeriodic, TapLsf};

// While set, every encoder and decoder CodeSignal opens codes with the working
// tables (g_working) and every encoder reports through the tap; the energy
// share of those encoders (0: the library's).
bool g_withWorkingTables = false;
// A plain global that worker threads read without a lock. main sets it before the training jobs
// start and puts it back to 0 after they end, so validation codes with the library's share.
float g_energyScale = 0.0f;

// Codes `left`/`right` (mono: left only) with the variant; returns the decoded
// signal (interleaved) and the reference it should match (interleaved).
struct CodedSignal {
    std::vector<float> reference, decoded;
};

// Opens one encoder, and a decoder if asked, for this call alone, so jobs can run side by side.
// Each frame is filled from left and right, encoded into ring and, with decode set, decoded from
// it at once. Without decode the result is empty and the work shows only in what the tap
// collected. right must be as long as left, even for a mono variant, which is fed the mean of the
// two. Failure to open ends the process with status 3.
CodedSignal CodeSignal(const VariantInfo &v, const std::vector<float> &left, const std::vector<float> &right,
                       bool decode, bool exhaustive) {
    CodedSignal out;
    const size_t n = left.size();
    const size_t frame = v.samplesPerFrame;
    // Rounds up to whole frames and adds two more: 1000 samples in frames of 320 give 4 + 2 = 6
    // frames, or 1920 decoded samples. The decoded signal is thus longer than the reference and
    // late, and MeasureQuality aligns the two and compares their overlap.
    const size_t frames = (n + frame - 1) / frame + 2;  // the encoder runs one frame behind
    std::vector<int16_t> pcm(frame * v.channels);
    const size_t bytes = (v.bitsPerFrame + 7) / 8;
    std::vector<uint8_t> ring(bytes + 8);
    CodecHandle *enc = nullptr, *dec = nullptr;
    // The trainer's own opens: the working tables, the tap and the energy share
    // for these two instances only.
    const CodebookSet *set = g_withWorkingTables ? &g_working->sets[v.group][v.set] : nullptr;
    EncoderTrainingSetup setup{};
    // The encoder and the decoder must get the same set, since the indices in a packed frame refer
    // to the entries of those tables. A null set stands for the library's own tables, the case in
    // --evaluate-only runs.
    setup.codebookSet = set;
    setup.codebookEnergyScale = g_withWorkingTables ? g_energyScale : 0.0f;
    setup.tap = g_withWorkingTables ? &kTap : nullptr;
    if (OpenEncoderForTraining(v.formatIndex, &setup, &enc) != QAR_OK) {
        std::fprintf(stderr, "qar_train: cannot open encoder %s\n", v.name.c_str());
        std::exit(3);
    }
    if (exhaustive) SetEncoderExhaustiveSearch(enc, 1);
    if (decode && OpenDecoderForTraining(v.formatIndex, set, &dec) != QAR_OK) std::exit(3);
    std::vector<int16_t> outPcm(frame * v.channels);
    if (decode) {
        out.reference.resize(n * v.channels);
        for (size_t i = 0; i < n; ++i) {
            // The mono reference is the same mean the encoder is fed, but kept as float, so the
            // rounding to 16 bits counts as part of the coding noise.
            if (v.channels == 1) out.reference[i] = 0.5f * (left[i] + right[i]);
            else {
                out.reference[2 * i] = left[i];
                out.reference[2 * i + 1] = right[i];
            }
        }
        out.decoded.reserve(frames * frame * v.channels);
    }
    auto sample = [](float x) {
        // Scales to 16 bits and clips after rounding: 0.5 becomes 16384, and 1.0 becomes 32768,
        // which is held at 32767. Without the clip the conversion to int16_t could be out of
        // range.
        const float s = std::nearbyint(x * 32768.0f);
        return int16_t(s > 32767.0f ? 32767 : (s < -32768.0f ? -32768 : s));
    };
    for (size_t f = 0; f < frames; ++f) {
        for (size_t i = 0; i < frame; ++i) {
            // Past the end of the input the encoder is fed silence, which pushes the last real
            // samples out through its one-frame delay.
            const size_t t = f * frame + i;
            const float l = t < n ? left[t] : 0.0f, r = t < n ? right[t] : 0.0f;
            if (v.channels == 1) pcm[i] = sample(0.5f * (l + r));
            else {
                pcm[2 * i] = sample(l);
                pcm[2 * i + 1] = sample(r);
            }
        }
        // One buffer serves every frame, so it is cleared to keep the previous frame's bits out of
        // this one.
        std::fill(ring.begin(), ring.end(), 0);
        StreamBuffer s;
        std::memset(&s, 0, sizeof s);
        s.packed = ring.data();
        s.packedSize = uint16_t(ring.size());
        s.pcm = pcm.data();
        CodecEncodeFrame(enc, &s);
        if (decode) {
            StreamBuffer d;
            std::memset(&d, 0, sizeof d);
            d.packed = ring.data();
            d.packedSize = uint16_t(ring.size());
            d.pcm = outPcm.data();
            CodecDecodeFrame(dec, &d);
            for (size_t i = 0; i < frame * v.channels; ++i) out.decoded.push_back(outPcm[i] / 32768.0f);
        }
    }
    CodecCloseEncoder(&enc);
    if (dec) CodecCloseDecoder(&dec);
    return out;
}

// ---------------------------------------------------------------------------
// Evaluation on the validation files.

struct Figures {
    double nmr = 0, audible = 0;
    int files = 0;
};

struct VariantFigures {
    Figures speech, music;
};

// Codes and measures every variant on every listed file in parallel, then gathers the results on
// the calling thread. Each job writes only results[j], sized beforehand, so no lock is needed, and
// adding up in job order makes the means independent of how the threads were scheduled. The
// entries of files are indices into audio.files.
std::vector<VariantFigures> Evaluate(const std::vector<VariantInfo> &variants, const CorpusAudio &audio,
                                     const std::vector<size_t> &files, int threads, bool exhaustive) {
    struct Job { size_t variant, file; };
    std::vector<Job> jobs;
    for (size_t v = 0; v < variants.size(); ++v)
        for (size_t f : files) jobs.push_back({v, f});
    std::vector<qar::quality::QualityFigures> results(jobs.size());
    RunParallel(jobs.size(), threads, [&](size_t j) {
        const VariantInfo &v = variants[jobs[j].variant];
        const size_t r = RateIndex(audio, v.sampleRate);
        const CodedSignal c = CodeSignal(v, audio.left[r][jobs[j].file], audio.right[r][jobs[j].file], true,
                                         exhaustive);
        results[j] = qar::quality::MeasureQuality(c.reference, c.decoded, int(v.sampleRate), v.channels);
    });
    std::vector<VariantFigures> out(variants.size());
    for (size_t j = 0; j < jobs.size(); ++j) {
        // A prefix test: only paths that begin with speech/ count as speech, and every other file
        // goes to music.
        const bool speech = audio.files[jobs[j].file].relativePath.rfind("speech/", 0) == 0;
        Figures &f = speech ? out[jobs[j].variant].speech : out[jobs[j].variant].music;
        if (std::isnan(results[j].nmrDb)) continue;
        f.nmr += results[j].nmrDb;
        f.audible += results[j].audibleFramesPercent;
        ++f.files;
    }
    for (VariantFigures &v : out)
        for (Figures *f : {&v.speech, &v.music})
            if (f->files) {
                f->nmr /= f->files;
                f->audible /= f->files;
            }
    return out;
}

// Speech and music weigh the same in each variant however many files each has, and each variant
// weighs the same in the total: speech at -4 dB and music at -6 dB give -5 dB. Lower is better,
// and this single number drives the choice of tables in main.
double MeanNmr(const std::vector<VariantFigures> &f) {
    double sum = 0;
    for (const VariantFigures &v : f) sum += 0.5 * (v.speech.nmr + v.music.nmr);
    return sum / double(f.size());
}

void PrintFigures(const char *title, const std::vector<VariantInfo> &variants, const std::vector<VariantFigures> &f) {
    std::fprintf(stderr, "%s\n  %-5s %-8s %9s %9s %9s %9s\n", title, "code", "variant", "sp NMR", "sp aud%",
                 "mu NMR", "mu aud%");
    for (size_t v = 0; v < variants.size(); ++v)
        std::fprintf(stderr, "  %-5s %2dk%2d%s   %9.2f %9.1f %9.2f %9.1f\n", variants[v].name.c_str(),
                     variants[v].rateKhz, variants[v].bitRate, variants[v].channels == 2 ? "s" : " ",
                     f[v].speech.nmr, f[v].speech.audible, f[v].music.nmr, f[v].music.audible);
    double speech = 0, music = 0;
    for (const VariantFigures &v : f) {
        speech += v.speech.nmr / double(f.size());
        music += v.music.nmr / double(f.size());
    }
    std::fprintf(stderr, "  mean NMR over variants %.3f dB (speech %.3f, music %.3f)\n", MeanNmr(f), speech, music);
}

// Writes the nine table files into `dir`, with notes naming the run and the
// validation figures of the iteration the tables come from.
bool WriteTables(const std::string &dir, const std::vector<GroupPlan> &plan, std::vector<GroupTables> tables,
                 const std::vector<VariantInfo> &variants, const Options &options, int bestIteration, double bestNmr,
                 const std::vector<VariantFigures> &initialFigures, const std::vector<VariantFigures> &bestFigures,
                 const std::vector<std::vector<float>> &initialLsf) {
    // Notes for the generated files.
    for (size_t g = 0; g < plan.size(); ++g) {
        // tables came by value, so the notes and a swapped envelope table stay in this copy and
        // the caller goes on training with its own. The text common to the notes is used up first
        // because the same buffer is refilled with the per-variant figures further down.
        char text[256];
        std::snprintf(text, sizeof text,
                      "closed loop through the encoder, %d iteration(s) kept of the run (best mean validation NMR %.2f dB "
                      "over the variants)",
                      bestIteration, bestNmr);
        GroupTables &t = tables[g];
        t.levelNote = std::string("weighted centroids of the encoder's own targets and choices; ") + text;
        t.periodicNote = options.keepPeriodic
                             ? std::string("kept as the tables the run started from (--keep-periodic)")
                             : std::string("joint least-squares A/B update for the encoder's pair choices; ") + text;
        if (options.writeInitialLsf) t.lsfSource = initialLsf[g];
        t.lsfNote = options.keepLsf || options.writeInitialLsf
                        ? std::string(options.keepLsf ? "kept as the tables the run started from (--keep-lsf)"
                                                      : "the tables the run started from; the run re-estimated them in "
                                                        "the loop, so the other tables were trained against them "
                                                        "(--write-initial-lsf)")
                        : std::string("stage rows and set-0 predictor re-estimated on the encoder's targets and weights; ") +
                              text;
        for (size_t s = 0; s < t.residual.size(); ++s)
            t.residual[s].note = options.keepResidual
                                     ? std::string("kept as the tables the run started from (--keep-residual)")
                                     : std::string("joint least-squares A/B update for the encoder's pair choices; ") +
                                           text;
        for (size_t v = 0; v < variants.size(); ++v) {
            if (variants[v].group != g) continue;
            std::snprintf(text, sizeof text, "; %s validation NMR speech %.2f -> %.2f dB, music %.2f -> %.2f dB",
                          variants[v].name.c_str(), initialFigures[v].speech.nmr, bestFigures[v].speech.nmr,
                          initialFigures[v].music.nmr, bestFigures[v].music.nmr);
            t.levelNote += text;
        }
    }
    char settings[160];
    std::snprintf(settings, sizeof settings, " --row-rms-min %g --row-rms-max %g --column-rms-min %g --element-limit %g",
                  g_rowRmsMin, g_rowRmsMax, g_columnRmsMin, g_elementLimit);
    char energy[48];
    std::snprintf(energy, sizeof energy, " --training-energy-scale %g", options.trainingEnergyScale);
    char minGain[32];
    std::snprintf(minGain, sizeof minGain, " --min-gain %g", options.minGain);
    // Rebuilds a command line from the options that shape the tables, to be recorded in the
    // generated files. The rms and element limits appear only when the residual tables were
    // updated, and the minimum gain only when it differs from the default; the thread count is
    // left out, as merging in job order keeps it from affecting the sums.
    const std::string command = "qar_train --corpus CORPUS --out tables --iterations " +
                                std::to_string(options.iterations) +
                                (options.keepResidual ? std::string(" --keep-residual") : std::string(settings)) +
                                (options.keepPeriodic ? " --keep-periodic" : "") + (options.keepLsf ? " --keep-lsf" : "") +
                                (options.writeInitialLsf ? " --write-initial-lsf" : "") + energy +
                                (options.integerPath ? " --integer-path" : "") +
                                (options.minGain != kDefaultMinGain ? std::string(minGain) : std::string()) +
                                (options.startedFrom.empty()
                                     ? std::string()
                                     : ", built with and continuing from the tables of commit " + options.startedFrom);
    // A failure here is not reported on its own: if the directory is unusable, the first
    // WriteGroupFile fails and the path is printed.
    std::error_code ignored;
    std::filesystem::create_directories(dir, ignored);
    for (size_t g = 0; g < plan.size(); ++g) {
        const std::string path = dir + "/" + plan[g].fileStem + ".cpp";
        if (!WriteGroupFile(path, plan[g], tables[g], "tools/train", command)) {
            std::fprintf(stderr, "qar_train: cannot write %s\n", path.c_str());
            return false;
        }
    }
    return true;
}

}  // namespace

// Loads the tables and the audio, then either measures once and stops, or trains. Training
// measures the starting tables, then repeats: code the training files, merge the statistics,
// update the tables, measure again. The best tables by mean validation NMR are put back at the end
// and written. Validation files never feed the statistics, so the choice rests on material the
// tables were not fitted to. Exit status is 1 for a failed write, 2 for bad arguments or a missing
// table set, 3 when a codec cannot be opened.
int main(int argc, char **argv) {
    const Options options = ParseOptions(argc, argv);
    // The 16-bit search is what 32-bit x86 builds run; a 64-bit process takes
    // the float one unless told otherwise.
    if (options.integerPath) OverrideIntegerPath(1);
    const auto start = std::chrono::steady_clock::now();
    WorkingSets working;
    LoadLibraryTables(&working);
    g_working = &working;
    std::vector<VariantInfo> variants = ListVariants(working);
    if (!options.variants.empty()) {
        // Only for evaluating: training always runs every variant.
        if (!options.evaluateOnly) Usage();
        std::vector<VariantInfo> chosen;
        for (const VariantInfo &v : variants)
            if (("," + options.variants + ",").find("," + v.name + ",") != std::string::npos) chosen.push_back(v);
        variants = chosen;
    }

    // Audio at every rate the variants need.
    CorpusAudio audio;
    audio.files = ListCorpus(options.corpus);
    for (const VariantInfo &v : variants)
        if (std::find(audio.rates.begin(), audio.rates.end(), v.sampleRate) == audio.rates.end())
            audio.rates.push_back(v.sampleRate);
    audio.left.assign(audio.rates.size(), std::vector<std::vector<float>>(audio.files.size()));
    audio.right = audio.left;
    audio.realStereo.assign(audio.files.size(), false);
    // vector<bool> packs its elements into shared words, so jobs writing the flags of neighbouring
    // files would race. The flags are collected as one char per file and copied to realStereo
    // afterwards.
    std::vector<char> stereoFlags(audio.files.size(), 0);
    RunParallel(audio.files.size(), options.threads, [&](size_t f) {
        const MidSide input = LoadMidSide(options.corpus + "/" + audio.files[f].relativePath);
        stereoFlags[f] = Rms(input.side) > kRealStereoSide * Rms(input.mid);
        for (size_t r = 0; r < audio.rates.size(); ++r) {
            const std::vector<float> mid = Resample(input.mid, input.sampleRate, audio.rates[r]);
            std::vector<float> side = input.side.empty() ? std::vector<float>(mid.size(), 0.0f)
                                                          : Resample(input.side, input.sampleRate, audio.rates[r]);
            side.resize(mid.size(), 0.0f);
            std::vector<float> &l = audio.left[r][f], &rr = audio.right[r][f];
            l.resize(mid.size());
            rr.resize(mid.size());
            for (size_t i = 0; i < mid.size(); ++i) {
                // Undoes the mid and side split: 0.5 and 0.1 give 0.6 left and 0.4 right, whose
                // mean, as the mono variants are fed, is the mid again. With a side of zeros both
                // channels are equal.
                l[i] = mid[i] + side[i];
                rr[i] = mid[i] - side[i];
            }
        }
    });
    for (size_t f = 0; f < audio.files.size(); ++f) audio.realStereo[f] = stereoFlags[f] != 0;
    std::vector<size_t> training, validation;
    for (size_t f = 0; f < audio.files.size(); ++f) (audio.files[f].validation ? validation : training).push_back(f);
    std::fprintf(stderr, "%zu training and %zu validation files at %zu rates, %zu variants (%.1f s)\n",
                 training.size(), validation.size(), audio.rates.size(), variants.size(), Seconds(start));

    if (options.evaluateOnly) {
        const auto evalStart = std::chrono::steady_clock::now();
        const std::vector<VariantFigures> f = Evaluate(variants, audio, validation, options.threads, options.best);
        std::fprintf(stderr, "coded and measured in %.1f s\n", Seconds(evalStart));
        PrintFigures("validation figures of the library's tables", variants, f);
        return 0;
    }

    // The layout of every group, from an encoder of one of its variants.
    std::vector<GroupLayout> layouts(working.plan.size());
    // Opens an encoder of each variant merely to read its configuration. A later variant of the
    // same group overwrites the earlier layout, so all variants of a group must agree in these
    // values.
    for (const VariantInfo &v : variants) {
        CodecHandle *h = nullptr;
        if (CodecOpenEncoder(v.formatIndex, &h) != QAR_OK) return 3;
        const VariantConfig &c = static_cast<const EncoderState *>(h->state)->config;
        GroupLayout &g = layouts[v.group];
        g.lsfOrder = c.lsfOrder;
        g.lsfFirst = c.lsfFirstStageSize;
        g.lsfSecond = c.lsfSecondStageSize;
        g.lsfSplits = c.lsfSplitCount;
        g.lsfSets = c.lsfSetCount;
        // A layout with n splits has n + 1 bounds, and the rest of the six entries are set to 0.
        // With 3 splits, entries 0 to 3 are copied and 4 and 5 cleared. The k < 5 test holds the
        // read to the first five bounds.
        for (int k = 0; k < 6; ++k) g.lsfBounds[k] = k <= c.lsfSplitCount && k < 5 ? c.lsfSplitBounds[k] : 0;
        g.levelRows[0] = c.longLevelCodebookSize;
        g.levelRows[1] = c.mediumLevelCodebookSize;
        g.levelRows[2] = c.shortLevelCodebookSize;
        g.levelDimension[0] = c.longLevelDimension;
        g.levelDimension[1] = c.mediumLevelDimension;
        g.levelDimension[2] = c.shortLevelDimension;
        g.periodicStride = c.periodicRowStride;
        CodecCloseEncoder(&h);
    }

    // From here the encoders and decoders take the working tables. Switching before the first
    // measurement puts the starting point on the same path as every later iteration, so the
    // figures can be compared.
    g_withWorkingTables = true;
    std::vector<VariantFigures> figures = Evaluate(variants, audio, validation, options.threads, false);
    PrintFigures("validation, initial tables", variants, figures);
    const std::vector<VariantFigures> initialFigures = figures;
    std::vector<std::vector<float>> initialLsf;
    // Saved now because UpdateShared changes lsfSource in place; WriteTables needs the starting
    // values, one vector per group, for --write-initial-lsf.
    for (const GroupTables &t : working.tables) initialLsf.push_back(t.lsfSource);
    double bestNmr = MeanNmr(figures);
    // The starting tables count as iteration 0, so a run in which nothing improves enough writes
    // them back.
    std::vector<GroupTables> bestTables = working.tables;
    int bestIteration = 0;
    std::vector<VariantFigures> bestFigures = figures;
    std::vector<std::string> history;

    for (int iteration = 1; iteration <= options.iterations; ++iteration) {
        // Encode the training files with every variant; one job per (variant, file).
        struct Job { size_t variant, file; };
        std::vector<Job> jobs;
        for (size_t v = 0; v < variants.size(); ++v)
            for (size_t f : training) {
                // The full-band tables leave out the band-limited recordings.
                if (variants[v].rateKhz == 44 && audio.files[f].bandLimited) continue;
                // A two-channel variant learns only from real stereo.
                if (variants[v].channels == 2 && !audio.realStereo[f]) continue;
                jobs.push_back({v, f});
            }
        std::vector<std::unique_ptr<TrainStats>> jobStats(jobs.size());
        g_energyScale = float(options.trainingEnergyScale);
        RunParallel(jobs.size(), options.threads, [&](size_t j) {
            const VariantInfo &v = variants[jobs[j].variant];
            jobStats[j] = std::make_unique<TrainStats>();
            // Each job has its own statistics, so the tap callbacks need no lock. Init gets the
            // working tables, which stay fixed until all jobs are done.
            jobStats[j]->Init(layouts[v.group], working.tables[v.group], v.set);
            // The tap callbacks find the statistics through this thread-local pointer. It is
            // cleared after coding because the thread may go on to other work, and a pointer left
            // behind would outlive the statistics, which the merge frees.
            t_stats = jobStats[j].get();
            const size_t r = RateIndex(audio, v.sampleRate);
            CodeSignal(v, audio.left[r][jobs[j].file], audio.right[r][jobs[j].file], false, false);
            t_stats = nullptr;
        });
        // Back to the library's share before Evaluate, whose figures are to show what an ordinary
        // encoder reaches with these tables.
        g_energyScale = 0.0f;
        // Merge in job order (deterministic), per set and per group.
        std::map<std::pair<size_t, size_t>, std::unique_ptr<TrainStats>> perSet;
        std::map<size_t, std::unique_ptr<TrainStats>> perGroup;
        // Floating-point sums depend on their order, so merging in the order the threads finish
        // could change the tables from run to run. Two variants of one group with different sets
        // add to separate residual statistics but to the same shared ones.
        for (size_t j = 0; j < jobs.size(); ++j) {
            const VariantInfo &v = variants[jobs[j].variant];
            auto &s = perSet[{v.group, v.set}];
            if (!s) {
                s = std::make_unique<TrainStats>();
                s->Init(layouts[v.group], working.tables[v.group], v.set);
            }
            s->MergeResidual(*jobStats[j]);
            auto &g = perGroup[v.group];
            if (!g) {
                g = std::make_unique<TrainStats>();
                g->Init(layouts[v.group], working.tables[v.group], v.set);
            }
            g->MergeShared(*jobStats[j]);
            jobStats[j].reset();
        }
        std::string line = "iteration " + std::to_string(iteration) + ":";
        for (auto &entry : perSet) {
            if (options.keepResidual) break;
            GroupTables &t = working.tables[entry.first.first];
            line += " " + working.plan[entry.first.first].sets[entry.first.second].setName + " " +
                    entry.second->UpdateResidual(&t.residual[entry.first.second]);
        }
        for (auto &entry : perGroup) {
            GroupTables &t = working.tables[entry.first];
            // UpdateShared works on the level, periodic and envelope tables together. To keep some
            // of them, copies are taken first and put back after it, so the update of the others
            // and its report still run in full. The level tables have no such switch.
            const std::vector<int16_t> periodic = t.periodic;
            const std::vector<float> lsf = t.lsfSource;
            line += " " + working.plan[entry.first].fileStem + " " + entry.second->UpdateShared(&t);
            if (options.keepPeriodic) t.periodic = periodic;
            if (options.keepLsf) t.lsfSource = lsf;
        }
        // The updates and the restored copies may have moved the storage of the vectors, so the
        // records must be rebuilt before Evaluate opens a codec with them.
        RebuildSetRecords(&working);
        std::fprintf(stderr, "%s (%.1f s)\n", line.c_str(), Seconds(start));
        history.push_back(line);

        figures = Evaluate(variants, audio, validation, options.threads, false);
        char title[96];
        std::snprintf(title, sizeof title, "validation after iteration %d (%.1f s)", iteration, Seconds(start));
        PrintFigures(title, variants, figures);
        const double nmr = MeanNmr(figures);
        if (!options.snapshots.empty()) {
            Options snapshot = options;
            snapshot.iterations = iteration;
            const std::string dir = options.snapshots + "/iteration" + std::to_string(iteration);
            if (!WriteTables(dir, working.plan, working.tables, variants, snapshot, iteration, nmr, initialFigures,
                             figures, initialLsf))
                return 1;
        }
        // The gain is counted from the best figure so far, not from the last iteration, so small
        // steps can add up. With a best of -5.000 and a minimum gain of 0.005, -5.010 in iteration
        // 1 is kept; -5.012 in iteration 2 is not below -5.015, and -5.013 in iteration 3 is not
        // either, so 3 - 1 = 2 ends the loop. Had iteration 3 reached -5.016, it would have been
        // kept.
        if (nmr < bestNmr - options.minGain) {
            bestNmr = nmr;
            bestTables = working.tables;
            bestIteration = iteration;
            bestFigures = figures;
        } else if (iteration - bestIteration >= 2) {
            break;  // two iterations without a gain: the loop has converged
        }
    }
    g_withWorkingTables = false;
    // The last iterations may be worse than the best, so the best tables return before writing;
    // the records are rebuilt because the assignment replaces the vectors they point into.
    working.tables = bestTables;
    RebuildSetRecords(&working);
    if (!WriteTables(options.out, working.plan, working.tables, variants, options, bestIteration, bestNmr,
                     initialFigures, bestFigures, initialLsf))
        return 1;
    std::fprintf(stderr, "kept iteration %d, mean validation NMR %.3f dB; wrote %zu files (%.1f s)\n", bestIteration,
                 bestNmr, working.plan.size(), Seconds(start));
    return 0;
}
