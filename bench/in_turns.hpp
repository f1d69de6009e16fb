// Contenders timed in turns within one loop, so that a change of the machine's load hits all
// alike; each iteration rotates which one goes first, so none always finds the caches warmed by
// another. The counters give the median time of each (<name>_ms) and the median of the
// per-iteration ratios to the first contender (<name>_ratio). With `pause`, the loop sleeps that
// long before each contender, untimed: threads a contender left spinning after its work (a
// spinning ONNX session's, OpenMP's) are then asleep before the next one starts, as they are when
// a program runs only one of them.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace quelt_bench {

inline double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0.0 : values[values.size() / 2];
}

struct Contender {
    std::string name;
    std::function<void()> run;
};

// Gives each contender's median time in milliseconds.
inline std::vector<double> in_turns(benchmark::State& state, const std::vector<Contender>& contenders,
                                    std::chrono::milliseconds pause = std::chrono::milliseconds(0)) {
    using Clock = std::chrono::steady_clock;
    const std::size_t n = contenders.size();
    std::vector<std::vector<double>> ms(n), ratio(n);
    std::size_t round = 0;
    for (auto _ : state) {
        std::vector<double> t(n);
        for (std::size_t k = 0; k < n; ++k) {
            const std::size_t i = (round + k) % n;
            if (pause.count() > 0) std::this_thread::sleep_for(pause);
            const auto start = Clock::now();
            contenders[i].run();
            t[i] = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        }
        ++round;
        for (std::size_t i = 0; i < n; ++i) {
            ms[i].push_back(t[i]);
            ratio[i].push_back(t[i] / t[0]);
        }
    }
    std::vector<double> medians(n);
    for (std::size_t i = 0; i < n; ++i) {
        medians[i] = median(ms[i]);
        state.counters[contenders[i].name + "_ms"] = medians[i];
        if (i > 0) state.counters[contenders[i].name + "_ratio"] = median(ratio[i]);
    }
    return medians;
}

}  // namespace quelt_bench
