// The check of the size cap (<quelt/core/size_cap.hpp>) on one node, and the byte counts it is
// made of, shared by the evaluator and the worker.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "ai-schemas/model_metadata.pb.h"
#include "quelt/core/enums.hpp"
#include "quelt/core/node.hpp"

namespace quelt {

// Bytes per element; a type without a size of its own counts as 8.
std::int64_t element_bytes(ml_core::DataTypeEnum type);
// Bytes of the tensor a descriptor describes, saturating at the largest int64; none for a
// descriptor of another kind or with a size decided when the graph runs.
std::optional<std::int64_t> descriptor_bytes(const model_metadata::ElementOptionsMessage& descriptor);
// The sizes and element type of a tensor descriptor: "[1, 3, 64, 64] FLOAT_32".
std::string descriptor_layout_text(const model_metadata::ElementOptionsMessage& descriptor);
// The operation's name ("OnesOp"), or the type name of a node without one.
std::string operation_name(BaseNodeOp& node);

// Refuses a node whose run would take more than `cap` bytes: its result (from its descriptor),
// its working memory (BaseNodeOp::working_bytes) and `copies_out` further copies of the result
// that the evaluation hands out. The text is in <quelt/core/size_cap.hpp>.
void check_size_cap(BaseNodeOp& node, std::int64_t cap, int copies_out);

// a * b and a + b for counts of zero or more, saturating at the largest int64.
std::int64_t saturating_product(std::int64_t a, std::int64_t b);
std::int64_t saturating_sum(std::int64_t a, std::int64_t b);

}  // namespace quelt
