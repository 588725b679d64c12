// make_initial_codebooks: writes the library's initial codebook tables
// (tables/codebooks_*.cpp). See docs/training.md.
//
//   make_initial_codebooks --corpus CORPUS --out DIR [--threads N]
//   make_initial_codebooks --placeholder --out DIR
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <thread>

#include "audio_corpus.h"
#include "group_plan.h"
#include "group_tables.h"
#include "placeholder_tables.h"
#include "proxy_features.h"
#include "trainers.h"
#include "run_parallel.h"

namespace {

// Runs the whole table build, from command line to written source files. Every group first gets
// placeholder tables; in corpus mode these are then trained over in two parallel stages, envelope
// and levels per group, then residual pairs per set and block kind. The second stage works from
// the features extracted by the first, so the stages must run in this order. Parallel tasks write
// to slots sized beforehand, and shared notes are joined afterwards on one thread. Validation
// files go through the same feature extraction but serve only the reported figures.
struct Options {
    std::string corpus;
    std::string out;
    bool placeholder = false;
    int threads = 8;
};

// Exits with 2, which tells a wrong command line apart from the 1 returned when a table cannot be
// written.
[[noreturn]] void Usage() {
    std::fprintf(stderr,
                 "usage: make_initial_codebooks --corpus CORPUS --out DIR [--threads N]\n"
                 "       make_initial_codebooks --placeholder --out DIR\n");
    std::exit(2);
}

Options ParseOptions(int argc, char **argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const char *a = argv[i];
        // Captures i by reference, so taking a value also makes the loop skip it. An option at the
        // end of the line without its value ends in the usage text.
        auto next = [&]() -> const char * {
            if (i + 1 >= argc) Usage();
            return argv[++i];
        };
        if (!std::strcmp(a, "--corpus")) o.corpus = next();
        else if (!std::strcmp(a, "--out")) o.out = next();
        else if (!std::strcmp(a, "--threads")) o.threads = std::atoi(next());
        else if (!std::strcmp(a, "--placeholder")) o.placeholder = true;
        else Usage();
    }
    // The middle test demands exactly one mode: giving both a corpus and --placeholder fails, and
    // so does giving neither. A thread count that is not a number reads as 0 and is rejected too.
    if (o.out.empty() || (o.corpus.empty() != o.placeholder) || o.threads < 1) Usage();
    return o;
}


// A side channel below -40 dB of its mid is a mono recording stored twice.
constexpr double kRealStereoSide = 0.01;

// Sums in double to keep precision over long signals; an empty signal counts as silent.
double Rms(const std::vector<float> &x) {
    double sum = 0;
    for (float v : x) sum += double(v) * v;
    return x.empty() ? 0.0 : std::sqrt(sum / double(x.size()));
}

// Uses the steady clock, so a change of the system time cannot distort the reported durations.
double Seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

}  // namespace

int main(int argc, char **argv) {
    const Options options = ParseOptions(argc, argv);
    const auto start = std::chrono::steady_clock::now();
    const std::vector<GroupPlan> plan = PlanGroups();
    std::vector<GroupTables> tables(plan.size());
    // Placeholder mode writes these tables as they are, so both modes share the output loop at the
    // end.
    for (size_t g = 0; g < plan.size(); ++g) tables[g] = MakePlaceholderGroup(plan[g]);

    if (!options.placeholder) {
        // Training audio: mono, at every rate a group needs.
        std::vector<CorpusFile> files = ListCorpus(options.corpus);
        // These hold indices into files, while the loops below run over positions in loaded;
        // files[loaded[i]] leads from one to the other.
        std::vector<size_t> training, validation;
        for (size_t f = 0; f < files.size(); ++f) (files[f].validation ? validation : training).push_back(f);
        // Training files first, then the validation files (used only to report how the tables do).
        std::vector<size_t> loaded = training;
        loaded.insert(loaded.end(), validation.begin(), validation.end());
        // Each distinct rate is kept once, so groups that share a rate also share the resampled
        // audio.
        std::vector<double> rates;
        for (const GroupPlan &group : plan)
            if (std::find(rates.begin(), rates.end(), group.sampleRate) == rates.end()) rates.push_back(group.sampleRate);
        // audio[rate][file]: mid; sides[rate][file]: side of a real two-channel file, else empty.
        std::vector<std::vector<std::vector<float>>> audio(rates.size(), std::vector<std::vector<float>>(loaded.size()));
        // Copies the shape while all signals are still empty; a side that is never filled
        // therefore reads as absent.
        std::vector<std::vector<std::vector<float>>> sides = audio;
        // Each task fills only position i of every rate, and the outer vectors do not change size
        // meanwhile, so no lock is needed.
        RunParallel(loaded.size(), options.threads, [&](size_t i) {
            const MidSide input = LoadMidSide(options.corpus + "/" + files[loaded[i]].relativePath);
            // The strict comparison treats a file with a silent or empty side as mono, even if its
            // mid is silent as well.
            const bool realStereo = Rms(input.side) > kRealStereoSide * Rms(input.mid);
            for (size_t r = 0; r < rates.size(); ++r) {
                audio[r][i] = Resample(input.mid, input.sampleRate, rates[r]);
                if (realStereo) sides[r][i] = Resample(input.side, input.sampleRate, rates[r]);
            }
        });
        std::fprintf(stderr, "%zu training and %zu validation files loaded (%.1f s)\n", training.size(),
                     validation.size(), Seconds(start));

        // Envelope and band-level tables, one group per task.
        std::vector<GroupFeatures> features(plan.size()), held(plan.size());
        RunParallel(plan.size(), options.threads, [&](size_t g) {
            const GroupPlan &group = plan[g];
            // The rate is certain to be found, because the list was built from these same groups.
            const size_t r = size_t(std::find(rates.begin(), rates.end(), group.sampleRate) - rates.begin());
            // Pointers into audio and sides, which spare a copy per group; they hold only as long
            // as those vectors are left alone.
            std::vector<const std::vector<float> *> signals, heldSignals;
            for (size_t i = 0; i < loaded.size(); ++i) {
                // Band-limited files are left out of the 44 kHz groups, in training and validation
                // alike.
                if (group.sampleRateKhz == 44 && files[loaded[i]].bandLimited) continue;
                // Training files occupy the first positions of loaded, so the position alone
                // decides which list a signal joins.
                std::vector<const std::vector<float> *> &use = i < training.size() ? signals : heldSignals;
                use.push_back(&audio[r][i]);
                // Generation 1 serves the two-channel variants, which code a side channel too.
                if (group.generation == 1 && !sides[r][i].empty()) use.push_back(&sides[r][i]);
            }
            const auto groupStart = std::chrono::steady_clock::now();
            features[g] = ExtractGroupFeatures(group, signals);
            held[g] = ExtractGroupFeatures(group, heldSignals);
            const double analysed = Seconds(groupStart);
            GroupTables &t = tables[g];
            t.lsfSource = TrainLsfSource(group, features[g], &t.lsfNote);
            const double envelope = Seconds(groupStart);
            std::string notes[3];
            t.longLevel = TrainLevelCodebook(group, features[g], 0, &notes[0]);
            t.mediumLevel = TrainLevelCodebook(group, features[g], 1, &notes[1]);
            t.shortLevel = TrainLevelCodebook(group, features[g], 2, &notes[2]);
            std::fprintf(stderr, "  %s: analysis %.1f s, envelope %.1f s, levels %.1f s\n", group.fileStem.c_str(),
                         analysed, envelope - analysed, Seconds(groupStart) - envelope);
            char text[200];
            double outliers = 0;
            const double sd = EvaluateLsfSource(group, t.lsfSource, held[g], &outliers);
            std::snprintf(text, sizeof text, "; validation SD %.2f dB (%.1f%% > 2 dB)", sd, 100 * outliers);
            t.lsfNote += text;
            // The buffer is used a second time, which is possible because its first text has
            // already been appended to lsfNote.
            std::snprintf(text, sizeof text, "; validation level SNR long %.1f dB, medium %.1f dB, short %.1f dB",
                          EvaluateLevelCodebook(group, t.longLevel, held[g], 0),
                          EvaluateLevelCodebook(group, t.mediumLevel, held[g], 1),
                          EvaluateLevelCodebook(group, t.shortLevel, held[g], 2));
            t.levelNote = "long " + notes[0] + "; medium " + notes[1] + "; short " + notes[2] + text;
        });
        // The signals can go at this point, after all group tasks have finished, because the
        // residual stage takes only the extracted features.
        audio.clear();
        sides.clear();
        std::fprintf(stderr, "envelope and level tables trained (%.1f s)\n", Seconds(start));

        // Residual pairs, one (set, block kind) per task.
        struct ResidualTask { size_t group, set; int kind; };
        // Three tasks per set, pushed in the order of block kinds 0, 1, 2; the joining of the
        // notes below depends on this order.
        std::vector<ResidualTask> tasks;
        for (size_t g = 0; g < plan.size(); ++g)
            for (size_t s = 0; s < plan[g].sets.size(); ++s)
                for (int kind = 0; kind < 3; ++kind) tasks.push_back({g, s, kind});
        std::vector<std::string> notes(tasks.size());
        RunParallel(tasks.size(), options.threads, [&](size_t i) {
            const ResidualTask &task = tasks[i];
            // Each kind fills two neighbouring tables: long takes 0 and 1, short takes 2 and 3,
            // medium takes 4 and 5.
            const int tableOffset = task.kind == 0 ? 0 : (task.kind == 1 ? 4 : 2);  // long, medium, short A
            ResidualTables &r = tables[task.group].residual[task.set];
            const ResidualSetPlan &set = plan[task.group].sets[task.set];
            TrainResidualPair(plan[task.group], set, features[task.group], task.kind, &r.table[tableOffset],
                              &r.table[tableOffset + 1], &notes[i]);
            char text[64];
            std::snprintf(text, sizeof text, " (validation %.2f dB)",
                          EvaluateResidualPair(set, held[task.group], task.kind, r.table[tableOffset],
                                               r.table[tableOffset + 1]));
            notes[i] += text;
        });
        // The three tasks of a set share one note, so the parts are joined here rather than inside
        // the parallel tasks.
        for (size_t i = 0; i < tasks.size(); ++i) {
            ResidualTables &r = tables[tasks[i].group].residual[tasks[i].set];
            // Kind 0 comes first for each set, so this assignment replaces the earlier note before
            // any part is appended. Kinds 0 and 1 end in a semicolon, the last does not.
            if (tasks[i].kind == 0) r.note = "trained from Gaussian rows of rms 1448:";
            r.note += " " + notes[i] + (tasks[i].kind < 2 ? ";" : "");
        }
        std::fprintf(stderr, "residual tables trained (%.1f s)\n", Seconds(start));
    }

    // Describes the command in general terms, so the text passed to the writer does not vary with
    // the local paths or the thread count.
    const std::string command = options.placeholder ? "make_initial_codebooks --placeholder --out tables"
                                                    : "make_initial_codebooks --corpus CORPUS --out tables";
    for (size_t g = 0; g < plan.size(); ++g) {
        const std::string path = options.out + "/" + plan[g].fileStem + ".cpp";
        // Stops at the first file that cannot be written; those written before it stay in place.
        if (!WriteGroupFile(path, plan[g], tables[g], "tools/make_initial_codebooks", command)) {
            std::fprintf(stderr, "make_initial_codebooks: cannot write %s\n", path.c_str());
            return 1;
        }
    }
    std::fprintf(stderr, "wrote %zu files (%.1f s)\n", plan.size(), Seconds(start));
    return 0;
}
