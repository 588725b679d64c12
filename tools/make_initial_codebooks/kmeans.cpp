/*
 * Trains codebooks by weighted k-means and offers the nearest-row search used both in training and
 * in coding. Points are stored flat in a TrainingSet, filled through AddPoint and optionally
 * reduced by Thin. TrainKMeans spreads its starting centroids by distance-weighted draws, then
 * alternates between assigning points and averaging them. Its random draws come from one seeded
 * generator, so the order and number of draws are part of the result.
 */
#include "kmeans.h"

#include <algorithm>

#include "deterministic_random.h"

// set.dim must be set before the first call. Pass weights for every point of a set or for none,
// because weights are looked up at the same offsets as values.
void AddPoint(TrainingSet &set, const float *x, const float *w) {
    set.values.insert(set.values.end(), x, x + set.dim);
    if (w) set.weights.insert(set.weights.end(), w, w + set.dim);
}

double WeightedDistance(const float *x, const float *w, const float *c, int dim) {
    double d = 0;
    for (int j = 0; j < dim; ++j) {
        const double e = double(x[j]) - c[j];
        d += (w ? w[j] : 1.0) * e * e;
    }
    return d;
}

int FindNearest(const float *x, const float *w, const float *centroids, int k, int dim, double *distance) {
    int best = 0;
    double bestDistance = 1e300;
    for (int i = 0; i < k; ++i) {
        const double d = WeightedDistance(x, w, centroids + size_t(i) * dim, dim);
        // The strict comparison lets the lowest index win a tie, which keeps the result
        // repeatable.
        if (d < bestDistance) {
            bestDistance = d;
            best = i;
        }
    }
    if (distance) *distance = bestDistance;
    return best;
}

TrainingSet Thin(const TrainingSet &set, size_t limit) {
    const size_t n = set.Count();
    if (n <= limit) return set;
    TrainingSet out;
    out.dim = set.dim;
    for (size_t i = 0; i < limit; ++i) {
        // Takes the middle of each of limit equal stretches: 10 points with limit 4 give positions
        // 1, 3, 6 and 8. The half step also keeps the last position below n.
        const size_t p = size_t((double(i) + 0.5) * n / limit);
        AddPoint(out, &set.values[p * set.dim], set.weights.empty() ? nullptr : &set.weights[p * set.dim]);
    }
    return out;
}

std::vector<float> TrainKMeans(const TrainingSet &set, int k, int iterations, uint64_t seed) {
    const int dim = set.dim;
    const size_t n = set.Count();
    const bool weighted = !set.weights.empty();
    auto point = [&](size_t i) { return &set.values[i * dim]; };
    auto weight = [&](size_t i) { return weighted ? &set.weights[i * dim] : nullptr; };
    std::vector<float> centroids(size_t(k) * dim, 0.0f);
    // Without points the result still has k rows, all zero, so callers can rely on its size.
    if (n == 0) return centroids;

    // k-means++ start.
    DeterministicRandom random = MakeRandom(seed);
    std::vector<double> nearest(n, 1e300);
    size_t chosen = DrawIndex(random, n);
    for (int c = 0; c < k; ++c) {
        std::copy(point(chosen), point(chosen) + dim, centroids.begin() + size_t(c) * dim);
        double total = 0;
        for (size_t i = 0; i < n; ++i) {
            // Only the newest centroid can shorten a distance, so one comparison per point is
            // enough in each round.
            nearest[i] = std::min(nearest[i], WeightedDistance(point(i), weight(i), &centroids[size_t(c) * dim], dim));
            total += nearest[i];
        }
        // No distance is left to weight the draw by, for example when there are fewer distinct
        // points than centroids. A uniform draw then fills the remaining rows with repeated
        // points.
        if (total <= 0) {
            chosen = DrawIndex(random, n);
            continue;
        }
        // Picks a point with probability proportional to its distance. For distances 1, 0, 3 and a
        // draw of 0.5 the target is 2, which falls to 1, 1 and then -2, so point 2 is chosen.
        double target = DrawUniform(random) * total;
        // Used when rounding leaves the target just above zero after the last point.
        chosen = n - 1;
        for (size_t i = 0; i < n; ++i) {
            target -= nearest[i];
            if (target <= 0) {
                chosen = i;
                break;
            }
        }
    }

    std::vector<int> assignment(n);
    std::vector<double> distance(n);
    std::vector<double> sum(size_t(k) * dim), mass(size_t(k) * dim);
    for (int it = 0; it < iterations; ++it) {
        for (size_t i = 0; i < n; ++i)
            assignment[i] = FindNearest(point(i), weight(i), centroids.data(), k, dim, &distance[i]);
        std::fill(sum.begin(), sum.end(), 0.0);
        std::fill(mass.begin(), mass.end(), 0.0);
        for (size_t i = 0; i < n; ++i) {
            const size_t base = size_t(assignment[i]) * dim;
            for (int j = 0; j < dim; ++j) {
                // Each element has its own mass: values 2 and 6 with weights 1 and 3 average to 20
                // / 4 = 5.
                const double w = weighted ? set.weights[i * dim + j] : 1.0;
                sum[base + j] += w * point(i)[j];
                mass[base + j] += w;
            }
        }
        for (int c = 0; c < k; ++c) {
            bool empty = true;
            for (int j = 0; j < dim; ++j)
                if (mass[size_t(c) * dim + j] > 0) empty = false;
            if (empty) {
                // Move an unused centroid onto the worst-served point.
                const size_t worst = size_t(std::max_element(distance.begin(), distance.end()) - distance.begin());
                std::copy(point(worst), point(worst) + dim, centroids.begin() + size_t(c) * dim);
                // Clearing the distance sends the next unused centroid of this iteration to
                // another point.
                distance[worst] = 0;
                continue;
            }
            for (int j = 0; j < dim; ++j) {
                const size_t e = size_t(c) * dim + j;
                // An element that received no weight keeps its old value, which avoids a division
                // by zero.
                if (mass[e] > 0) centroids[e] = float(sum[e] / mass[e]);
            }
        }
    }
    return centroids;
}
