/*
 * Prices one node's run in bytes and refuses it when the sum exceeds a cap. The cap is one
 * process-wide atomic where 0 stands for a default worked out from the machine's memory. A node's
 * price starts from its tensor descriptor, then adds working memory and the copies handed out. The
 * sums saturate, because a wrapped total could turn negative and slip under the cap.
 */
#include "core/size_cap.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <vector>

#include "quelt/core/enums.hpp"
#include "quelt/core/error.hpp"
#include "quelt/core/size_cap.hpp"
#include "quelt/platform/system.hpp"

namespace quelt {

namespace {

constexpr std::int64_t kMost = std::numeric_limits<std::int64_t>::max();

// 0: the default.
std::atomic<std::int64_t> set_cap{0};

}  // namespace

std::int64_t element_bytes(ml_core::DataTypeEnum type) {
    const ml_core::DataTypeInfo* entry = ml_core::enum_entry<ml_core::DataTypeEnum>(type);
    if (entry == nullptr || entry->element_size <= 0) return 8;
    return entry->element_size;
}

std::int64_t saturating_product(std::int64_t a, std::int64_t b) {
    if (a <= 0 || b <= 0) return 0;
    // Dividing first tests for overflow without causing it; the guard above also keeps b from
    // being zero here.
    return a > kMost / b ? kMost : a * b;
}

// Needs b of zero or more: with a negative b, kMost - b would itself overflow.
std::int64_t saturating_sum(std::int64_t a, std::int64_t b) { return a > kMost - b ? kMost : a + b; }

// A quarter of the smaller of physical memory and the address-space limit, where a physical size
// of 0 counts as unknown. With 16 GiB of memory and an 8 GiB limit the cap is 2 GiB; with neither
// known it is 1 GiB.
std::int64_t default_result_size_cap() {
    std::uint64_t usable = platform::physical_memory_bytes();
    if (const std::optional<std::uint64_t> limit = platform::address_space_limit())
        usable = usable == 0 ? *limit : std::min(usable, *limit);
    if (usable == 0) return std::int64_t{1} << 30;
    return static_cast<std::int64_t>(std::min<std::uint64_t>(usable / 4, static_cast<std::uint64_t>(kMost)));
}

std::int64_t result_size_cap() {
    const std::int64_t cap = set_cap.load(std::memory_order_relaxed);
    if (cap > 0) return cap;
    // Looked up once: the evaluator asks before every node.
    static const std::int64_t fallback = default_result_size_cap();
    return fallback;
}

// A negative value is stored as 0, so it brings back the default just as 0 does.
void set_result_size_cap(std::int64_t bytes) { set_cap.store(std::max<std::int64_t>(bytes, 0)); }

std::optional<std::int64_t> descriptor_bytes(const model_metadata::ElementOptionsMessage& descriptor) {
    if (!descriptor.has_meta_tensor()) return std::nullopt;
    const auto& meta = descriptor.meta_tensor();
    std::int64_t bytes = element_bytes(static_cast<ml_core::DataTypeEnum>(meta.data_type()));
    for (const auto& dimension : meta.sizes()) {
        // One undecided size leaves the whole tensor unpriced, even beside a dimension of 0.
        if (dimension.size() < 0) return std::nullopt;
        bytes = saturating_product(bytes, dimension.size());
    }
    return bytes;
}

std::string descriptor_layout_text(const model_metadata::ElementOptionsMessage& descriptor) {
    const auto& meta = descriptor.meta_tensor();
    std::vector<std::int64_t> sizes;
    for (const auto& dimension : meta.sizes()) sizes.push_back(dimension.size());
    return fmt::format("[{}] {}", fmt::join(sizes, ", "),
                       ml_core::enum_name(static_cast<ml_core::DataTypeEnum>(meta.data_type())));
}

std::string operation_name(BaseNodeOp& node) {
    std::string name = node.get_op_name();
    return name.empty() ? node.get_type_name() : name;
}

void check_size_cap(BaseNodeOp& node, std::int64_t cap, int copies_out) {
    // An unpriced result counts as 0, as do its copies, so such a node is held to the cap by its
    // working memory alone.
    const std::int64_t result = descriptor_bytes(node.descriptor).value_or(0);
    const std::int64_t working = std::max<std::int64_t>(node.working_bytes(), 0);
    const std::int64_t copies = saturating_product(result, copies_out);
    // A result of 49152 bytes with two copies and no working memory totals 147456; a total equal
    // to the cap passes.
    const std::int64_t total = saturating_sum(saturating_sum(result, working), copies);
    if (total <= cap) return;
    std::vector<std::string> parts;
    // A positive result implies a tensor descriptor, which the layout text relies on.
    if (result > 0)
        parts.push_back(fmt::format("{} for its result {}", result, descriptor_layout_text(node.descriptor)));
    if (working > 0) parts.push_back(fmt::format("{} of working memory", working));
    if (copies > 0)
        parts.push_back(copies_out == 1 ? fmt::format("{} for the copy handed out", copies)
                                        : fmt::format("{} for the {} copies handed out", copies, copies_out));
    ml_core::raise_for_user("{} needs {} bytes, more than the size cap of {} bytes: {}", operation_name(node), total,
                            cap, fmt::join(parts, ", "));
}

}  // namespace quelt
