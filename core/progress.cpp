/*
 * Publishes progress counts as one pair and fills in omitted slice bounds.
 */
#include "quelt/core/progress.hpp"

namespace quelt {
namespace ml_core {

bool ProgressCallback::set_nodes_processed(int done, int total) {
    // One 64-bit store keeps done and total from the same update; the unsigned casts stop a
    // negative total from spilling into done's half.
    counts_.store(static_cast<std::uint64_t>(static_cast<std::uint32_t>(done)) << 32 |
                  static_cast<std::uint32_t>(total));
    on_progress();
    return true;
}

std::tuple<int, int> ProgressCallback::get_nodes_processed() const {
    const std::uint64_t counts = counts_.load();
    return {static_cast<int>(static_cast<std::uint32_t>(counts >> 32)),
            static_cast<int>(static_cast<std::uint32_t>(counts))};
}

Slice::Slice(std::optional<std::int64_t> start, std::optional<std::int64_t> stop, std::optional<std::int64_t> step)
    : step(step.value_or(1)) {
    // A negative step swaps the defaults: with step -1, start becomes 2147483647 and stop
    // -2147483648.
    const bool backwards = this->step < 0;
    this->start = start.value_or(backwards ? 2147483647 : 0);
    this->stop = stop.value_or(backwards ? -2147483648LL : 2147483647);
}

}  // namespace ml_core
}  // namespace quelt
