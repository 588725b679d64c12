// Work sharing of the table tools (initial generator and closed-loop trainer).
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <thread>
#include <vector>

// Runs task(0 .. count-1) on up to `threads` threads. Every task writes only
// its own results, so the output does not depend on the scheduling.
inline void RunParallel(size_t count, int threads, const std::function<void(size_t)> &task) {
    std::atomic<size_t> next(0);
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&]() {
            for (size_t i = next++; i < count; i = next++) task(i);
        });
    for (std::thread &thread : pool) thread.join();
}
