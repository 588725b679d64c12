// Sufficient statistics of what the encoder's quantisers saw, and the table
// updates they allow (docs/training.md, "Closed-loop training").
#ifndef QAR_TOOLS_TRAIN_TRAIN_STATS_H
#define QAR_TOOLS_TRAIN_TRAIN_STATS_H

#include <cstdint>
#include <string>
#include <vector>

#include "tools/make_initial_codebooks/group_plan.h"
#include "tools/make_initial_codebooks/group_tables.h"

// The smallest and largest rms a pair row may have, as a share of the scale it
// is stored at (--row-rms-min, --row-rms-max; docs/training.md).
extern double g_rowRmsMin, g_rowRmsMax;
// The smallest rms of an element position over the 64 rows, as a share of
// sqrt(2) times the scale (--column-rms-min), and the largest element magnitude
// as a multiple of the scale (--element-limit).
extern double g_columnRmsMin, g_elementLimit;

// Conjugate pair codebooks, reconstruction y = 1/2 (+-A_a) + 1/2 (+-B_b), error
// sum w (r - y)^2. For fixed choices (a, b, signs) the best rows solve, per
// element, a weighted least-squares problem whose normal equations need only
// these sums; A and B are updated alternately.
struct PairStats {
    int stride = 0;
    float scale = 1.0f;                  // float value of one stored unit
    double targetRms = 1.0;              // the rms rows are meant to have (float units)
    std::vector<float> rowsA, rowsB;     // current rows (float units), for the distortion
    std::vector<double> wA, rA, wB, rB;  // [row * stride + k]
    std::vector<double> cross;           // [(a * 64 + b) * stride + k]: sum w sA sB
    std::vector<int64_t> usesA, usesB;
    double energy = 0, distortion = 0;   // sum w r^2, sum w (r - y)^2 with the current rows
    int64_t count = 0;
    int zeroRow = -1;                    // a row held at zero in both codebooks (-1: none)

    void Init(int rowStride, float unit, const int16_t *a, const int16_t *b, double rms, int heldZeroRow = -1);
    void Add(int length, const float *x, const float *w, int32_t indexA, int32_t indexB);
    void Merge(const PairStats &o);
    // New rows into a and b (stored units); returns a note "SNR x -> y dB".
    std::string Update(std::vector<int16_t> *a, std::vector<int16_t> *b, size_t offsetA, size_t offsetB) const;
};

// Split vector quantiser of band levels: weighted centroids.
struct LevelStats {
    int dimension = 0, rows = 0;
    std::vector<float> codebook;   // float units
    std::vector<double> w, t;      // [row * dimension + k]
    std::vector<int64_t> uses;
    double energy = 0, distortion = 0;
    int64_t count = 0;

    void Init(int codewords, int dim, const int16_t *q12);
    void Add(int dim, const float *target, const float *weights, int32_t index, float scale);
    void Merge(const LevelStats &o);
    std::string Update(std::vector<int16_t> *q12) const;
};

// Two-stage split quantiser of the envelope frequencies with switched
// prediction.
struct LsfStats {
    int p = 0, n1 = 0, n2 = 0, splits = 0, predictorRows = 0;
    int bounds[6] = {0};
    std::vector<float> source;  // the current lsfSource table
    // The smallest spacing of the first-stage rows the run started from (the
    // edges 0 and pi included): the new rows keep at least that, so training
    // never makes a sharper resonance than the tables it started from had.
    double rowGap = 0;
    std::vector<double> w1, t1, w2, t2, cross;  // first [c1*p+j], second [r*p+j], cross [(c1*n2+r)*p+j]
    std::vector<double> pNum, pDen;             // predictor fit of set 0, [j]
    std::vector<int64_t> uses1, uses2;
    double distortion = 0;
    int64_t count = 0;

    void Init(int order, int firstRows, int secondRows, int splitCount, const int *splitBounds, int setRows,
              const std::vector<float> &table);
    void Add(int order, const float *target, const float *weights, const int32_t *record, const float *normaliser,
             const float *lsf, const float *memory, int32_t predicted);
    void Merge(const LsfStats &o);
    std::string Update(std::vector<float> *table) const;
};

// The layout facts of a group that the statistics need (read from an open encoder).
struct GroupLayout {
    int lsfOrder, lsfFirst, lsfSecond, lsfSplits, lsfSets;
    int lsfBounds[6];
    int levelRows[3], levelDimension[3];  // long, medium, short
    int periodicStride;
};

struct TrainStats {
    PairStats residual[3];  // by block kind: long, medium, short
    LevelStats level[3];
    PairStats periodic;
    LsfStats lsf;

    void Init(const GroupLayout &layout, const GroupTables &tables, size_t set);
    void MergeResidual(const TrainStats &o);
    void MergeShared(const TrainStats &o);
    std::string UpdateResidual(ResidualTables *r) const;
    std::string UpdateShared(GroupTables *t) const;
};


#endif
