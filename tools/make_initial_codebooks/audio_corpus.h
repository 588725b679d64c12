// The training part of the corpus, mixed to mono and resampled to each rate.
#ifndef QAR_TOOLS_MAKE_INITIAL_CODEBOOKS_AUDIO_CORPUS_H
#define QAR_TOOLS_MAKE_INITIAL_CODEBOOKS_AUDIO_CORPUS_H

#include <string>
#include <vector>

struct CorpusFile {
    std::string relativePath;  // speech/cs_female1_01.flac
    bool validation;           // held out from training (docs/training.md)
    bool bandLimited;          // no content near 20 kHz: left out of the 44.1 kHz tables
};

// Every FLAC file of speech/ and music/, sorted by name, with its split.
std::vector<CorpusFile> ListCorpus(const std::string &corpus);

// Mid (the mean of the channels) and, for a two-channel file, side (half the
// difference), at the file's own rate; exits on an unreadable file.
struct MidSide {
    std::vector<float> mid, side;
    int sampleRate = 0;
};
MidSide LoadMidSide(const std::string &path);

std::vector<float> Resample(const std::vector<float> &in, double inRate, double outRate);

#endif
