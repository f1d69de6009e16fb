// Runs the worker request fuzz target without libFuzzer: the seeds, then random mutations of them
// (bytes changed, inserted, removed, the message cut short) for `seconds` seconds, with a fixed
// random seed so that a failure repeats. Files given on the command line are run first.
//
//   worker_request_fuzz_run [seconds] [input files...]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

#include "tests/worker/worker_request_fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 5.0;
    for (int i = 2; i < argc; ++i) {
        std::ifstream file(argv[i], std::ios::binary);
        const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
    }
    const auto seeds = worker_fuzz::seeds();
    std::mt19937_64 random(20261212);
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    long runs = 0;
    while (std::chrono::steady_clock::now() < end) {
        std::vector<std::uint8_t> input = seeds[random() % seeds.size()];
        const int edits = 1 + static_cast<int>(random() % 8);
        for (int e = 0; e < edits && input.size() > 1; ++e) {
            const std::size_t at = 1 + random() % (input.size() - 1);
            switch (random() % 5) {
                case 0: input[at] = static_cast<std::uint8_t>(random()); break;
                case 1: input[at] ^= static_cast<std::uint8_t>(1u << (random() % 8)); break;
                case 2: input.insert(input.begin() + at, static_cast<std::uint8_t>(random())); break;
                case 3: input.erase(input.begin() + at); break;
                default: input.resize(at); break;
            }
        }
        if (random() % 4 == 0) input[0] ^= 1;
        LLVMFuzzerTestOneInput(input.data(), input.size());
        ++runs;
    }
    std::printf("worker_request_fuzz_run: %ld inputs, no failure\n", runs);
    return 0;
}
