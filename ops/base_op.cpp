/*
 * Forwards each call on an operation to the node it holds, so sizes, labels, hash and caching tag
 * are read from and written to that node, which must be set before a call.
 */
#include "quelt/ops/base_op.hpp"

#include "quelt/logging.hpp"

namespace quelt {
namespace ops {

ml_core::ColorFormatEnum BaseOp::get_color_format() { return node->get_color_format(); }
ml_core::DeviceEnum BaseOp::get_device() { return node->get_device(); }
ml_core::OrderEnum BaseOp::get_order() { return node->get_order(); }
ml_core::DataTypeEnum BaseOp::get_type() { return node->get_type(); }
std::vector<std::int64_t> BaseOp::get_sizes() { return node->get_sizes(); }
int BaseOp::get_height() { return node->get_height(); }
int BaseOp::get_width() { return node->get_width(); }

int BaseOp::get_n_nodes() {
    // Starts from zero on each call; the node updates this variable in place, so repeated calls do
    // not add up.
    int counter = 0;
    node->count_nodes(counter);
    return counter;
}

ml_core::QueltHash BaseOp::hash() { return node->hash(); }
void BaseOp::set_hash(ml_core::QueltHash hash) { node->set_hash(hash); }
void BaseOp::tag_for_caching(bool use) { node->tag_for_caching(use); }

void BaseOp::print_types() {
    const model_metadata::ElementOptionsMessage descriptor = node->get_descriptor();
    // DebugString() runs before log() is entered, so the text is built even when trace output is
    // off.
    Logging::logger.log(Logging::kTrace, "{}: {}", node->get_type_name(), descriptor.DebugString());
}

}  // namespace ops
}  // namespace quelt
