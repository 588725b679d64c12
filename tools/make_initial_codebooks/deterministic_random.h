// Random numbers that are the same on every platform: the engine's output is
// fixed by the standard, and the Gaussian is formed here (the standard
// distributions are implementation-defined).
#ifndef QAR_TOOLS_MAKE_INITIAL_CODEBOOKS_DETERMINISTIC_RANDOM_H
#define QAR_TOOLS_MAKE_INITIAL_CODEBOOKS_DETERMINISTIC_RANDOM_H

#include <cmath>
#include <cstdint>
#include <random>

struct DeterministicRandom {
    std::mt19937_64 engine;
    bool hasSpare = false;
    double spare = 0.0;
};

inline DeterministicRandom MakeRandom(uint64_t seed) {
    DeterministicRandom r;
    r.engine.seed(seed);
    return r;
}

// Uniform in (0, 1).
inline double DrawUniform(DeterministicRandom &r) {
    return (double(r.engine() >> 11) + 0.5) * (1.0 / 9007199254740992.0);
}

inline uint64_t DrawIndex(DeterministicRandom &r, uint64_t n) { return r.engine() % n; }

// Box-Muller; unit variance.
inline double DrawGaussian(DeterministicRandom &r) {
    if (r.hasSpare) {
        r.hasSpare = false;
        return r.spare;
    }
    const double u = DrawUniform(r), v = DrawUniform(r);
    const double radius = std::sqrt(-2.0 * std::log(u));
    const double angle = 6.283185307179586 * v;
    r.spare = radius * std::sin(angle);
    r.hasSpare = true;
    return radius * std::cos(angle);
}

// A seed for one table of one group, so tables do not depend on the order they are made in.
inline uint64_t TableSeed(int generation, int rateKhz, int bitRate, int table) {
    return 0x5EED0000ull + uint64_t(generation) * 1000003ull + uint64_t(rateKhz) * 10007ull +
           uint64_t(bitRate) * 101ull + uint64_t(table);
}

inline int16_t ClampToInt16(double v) {
    const double r = std::nearbyint(v);
    return int16_t(r < -32768.0 ? -32768.0 : (r > 32767.0 ? 32767.0 : r));
}

#endif
