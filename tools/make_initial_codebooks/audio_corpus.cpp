/*
 * Builds the list of corpus recordings with their training or validation split, and supplies their
 * samples to the trainers. ListCorpus needs the sorted order that ListFlac returns, because it
 * finds the last part of a speaker by comparing neighbouring names. LoadMidSide decodes one file
 * at its own rate, and Resample brings a single channel to another rate. Decoding and resampling
 * errors end the program with status 1, so callers get no error value to check.
 */
#include "audio_corpus.h"

#include <dirent.h>
#include <sndfile.h>
#include <soxr.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace {

bool EndsWith(const std::string &s, const std::string &suffix) {
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::vector<std::string> ListFlac(const std::string &folder) {
    std::vector<std::string> names;
    DIR *dir = opendir(folder.c_str());
    // A folder that cannot be opened gives an empty list, the same result as a folder without FLAC
    // files.
    if (!dir) return names;
    while (dirent *entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (EndsWith(name, ".flac")) names.push_back(name);
    }
    closedir(dir);
    // readdir returns entries in no fixed order; sorting makes the list repeatable and puts the
    // parts of one speaker side by side.
    std::sort(names.begin(), names.end());
    return names;
}

// speech/<language>_<speaker>_<part>.flac: the group is everything before the part.
std::string SpeakerOf(const std::string &name) { return name.substr(0, name.rfind('_')); }

// Recordings that stop well below 20 kHz (see the corpus notes).
bool IsBandLimited(const std::string &folder, const std::string &name) {
    // rfind with position 0 can match only at the start, so this is a prefix test.
    if (folder == "speech") return name.rfind("cs_", 0) == 0 || name.rfind("nn_", 0) == 0;
    return name.rfind("02_", 0) == 0 || name.rfind("09_", 0) == 0;
}

}  // namespace

std::vector<CorpusFile> ListCorpus(const std::string &corpus) {
    std::vector<CorpusFile> files;
    // Speech: the last part of every speaker with more than one part is held out.
    const std::vector<std::string> speech = ListFlac(corpus + "/speech");
    for (size_t i = 0; i < speech.size(); ++i) {
        const std::string speaker = SpeakerOf(speech[i]);
        // With cs_a_01, cs_a_02 and nn_b_01, the second is last and held out; the third is last
        // but also single, so it stays in training.
        const bool last = i + 1 == speech.size() || SpeakerOf(speech[i + 1]) != speaker;
        const bool single = (i == 0 || SpeakerOf(speech[i - 1]) != speaker) && last;
        files.push_back({"speech/" + speech[i], last && !single, IsBandLimited("speech", speech[i])});
    }
    // Music: every fifth excerpt (05, 10, 15, 20) is held out.
    for (const std::string &name : ListFlac(corpus + "/music")) {
        // atoi stops at the first non-digit, so "05_x.flac" gives 5 and is held out. A name
        // without a leading number gives 0, which also counts as held out.
        const int number = std::atoi(name.c_str());
        files.push_back({"music/" + name, number % 5 == 0, IsBandLimited("music", name)});
    }
    return files;
}

MidSide LoadMidSide(const std::string &path) {
    SF_INFO info = {};
    SNDFILE *file = sf_open(path.c_str(), SFM_READ, &info);
    if (!file) {
        std::fprintf(stderr, "make_initial_codebooks: cannot read %s\n", path.c_str());
        std::exit(1);
    }
    std::vector<float> interleaved(size_t(info.frames) * info.channels);
    sf_readf_float(file, interleaved.data(), info.frames);
    sf_close(file);
    MidSide out;
    out.sampleRate = info.samplerate;
    out.mid.resize(info.frames);
    for (sf_count_t i = 0; i < info.frames; ++i) {
        double sum = 0;
        for (int c = 0; c < info.channels; ++c) sum += interleaved[size_t(i) * info.channels + c];
        out.mid[i] = float(sum / info.channels);
    }
    // For any other channel count side stays empty, which is how a caller tells that there is
    // none.
    if (info.channels == 2) {
        out.side.resize(info.frames);
        for (sf_count_t i = 0; i < info.frames; ++i)
            out.side[i] = 0.5f * (interleaved[size_t(i) * 2] - interleaved[size_t(i) * 2 + 1]);
    }
    return out;
}

std::vector<float> Resample(const std::vector<float> &in, double inRate, double outRate) {
    if (inRate == outRate) return in;
    // The 16 extra samples leave room for rounding: 44100 samples from 44100 Hz to 32000 Hz get
    // space for 32016. The vector is cut to the count actually produced afterwards.
    std::vector<float> out(size_t(double(in.size()) * outRate / inRate + 16));
    size_t done = 0;
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_VHQ, 0);
    const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
    soxr_error_t error = soxr_oneshot(inRate, outRate, 1, in.data(), in.size(), nullptr, out.data(), out.size(),
                                      &done, &io, &quality, &runtime);
    if (error) {
        std::fprintf(stderr, "make_initial_codebooks: resampling failed: %s\n", error);
        std::exit(1);
    }
    out.resize(done);
    return out;
}
