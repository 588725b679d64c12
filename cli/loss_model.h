// Frame loss for testing concealment: each frame is lost independently with a given probability,
// from a seeded generator so that a run can be repeated exactly on any platform.
#pragma once

#include <cstdint>
#include <random>

namespace qarcli {

class LossModel {
public:
    LossModel(double percent, uint64_t seed) : threshold_(percent / 100.0), generator_(seed) {}
    bool loseNext()
    {
        // The raw 32-bit output is portable; standard distributions are not specified exactly.
        return generator_() < threshold_ * 4294967296.0;
    }

private:
    double threshold_;
    std::mt19937 generator_;
};

}  // namespace qarcli
