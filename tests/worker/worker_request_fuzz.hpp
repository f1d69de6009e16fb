// The worker request fuzz target's seeds and its one input, for the runner without libFuzzer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace worker_fuzz {

constexpr std::uint64_t kToken = 0x00f0220000000001ULL;

// Graph requests and data requests (a fetch that succeeded, failed, was cancelled, sent data
// unlike the input, for another node or another graph), each after its mode byte.
std::vector<std::vector<std::uint8_t>> seeds();
void run_one(const std::uint8_t* input, std::size_t size);

}  // namespace worker_fuzz
