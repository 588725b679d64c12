// Weighted k-means (Lloyd iterations from a k-means++ start) with a fixed seed.
#ifndef QAR_TOOLS_MAKE_INITIAL_CODEBOOKS_KMEANS_H
#define QAR_TOOLS_MAKE_INITIAL_CODEBOOKS_KMEANS_H

#include <cstddef>
#include <cstdint>
#include <vector>

// Points of one dimension, each element with its own weight (the distance is
// sum w_j (x_j - c_j)^2); weights empty means all 1.
struct TrainingSet {
    int dim = 0;
    std::vector<float> values;
    std::vector<float> weights;
    size_t Count() const { return dim ? values.size() / dim : 0; }
};

void AddPoint(TrainingSet &set, const float *x, const float *w);

// Distance of x to centroid c under weights w (nullptr: all 1).
double WeightedDistance(const float *x, const float *w, const float *c, int dim);
int FindNearest(const float *x, const float *w, const float *centroids, int k, int dim, double *distance);

// k centroids, row after row. Deterministic for a given set and seed.
std::vector<float> TrainKMeans(const TrainingSet &set, int k, int iterations, uint64_t seed);

// At most `limit` points, taken at evenly spaced positions (order kept).
TrainingSet Thin(const TrainingSet &set, size_t limit);

#endif
