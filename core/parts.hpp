// Splitting work over large memory blocks into parts run on several threads (internal to
// core/: the common sources cannot use libtorch's thread pool).
#pragma once

#include <algorithm>
#include <cstddef>
#include <system_error>
#include <thread>
#include <vector>

namespace quelt {
namespace ml_core {

// One part per `per_part` bytes, at most one per hardware thread and at most 8.
inline std::size_t parts_for(std::size_t bytes, std::size_t per_part) {
    const std::size_t hardware = std::max(1u, std::thread::hardware_concurrency());
    return std::max<std::size_t>(1, std::min<std::size_t>({hardware, 8, bytes / per_part}));
}

// Runs part(i) for every i below `parts`, part 0 on the calling thread and the others on
// threads of their own; parts whose thread cannot be started run on the calling thread.
template <typename Part>
void run_parts(std::size_t parts, const Part& part) {
    std::vector<std::thread> workers;
    std::size_t next = 1;
    try {
        workers.reserve(parts > 0 ? parts - 1 : 0);
        for (; next < parts; ++next) workers.emplace_back(part, next);
    } catch (const std::system_error&) {
    } catch (const std::bad_alloc&) {
    }
    for (std::size_t i = next; i < parts; ++i) part(i);
    if (parts > 0) part(0);
    for (std::thread& worker : workers) worker.join();
}

}  // namespace ml_core
}  // namespace quelt
