// The worker request fuzz target's seeds and its one input, for the runner without libFuzzer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace worker_fuzz {

constexpr std::uint64_t kToken = 0x00f0220000000001ULL;

// A graph request and a data request, each after its mode byte.
std::vector<std::vector<std::uint8_t>> seeds();
void run_one(const std::uint8_t* input, std::size_t size);

}  // namespace worker_fuzz
