/*
 * Names the alternative a graph value holds, looked up by the variant's index, and gives tensors
 * that read borrowed memory, single or in a list, storage of their own by cloning them.
 */
#include "tensor/quelt_ivalue.hpp"

#include <ATen/core/Tensor.h>

namespace quelt {
namespace ml_core {

std::string QueltIValue::type_name() const {
    static const char* const kNames[] = {
        "class quelt::ml_core::QueltTensor",
        "enum basic_types::Device",
        "class std::vector<class quelt::ml_core::QueltTensor>",
        "class std::tuple<enum tokenizer::AVAILABLE_TOKENIZER, class std::string>",
        "int",
        "double",
        "bool",
        "class std::string",
        "std::nullptr_t",
        "class std::vector<__int64>",
        "class std::tuple<int, int>",
    };
    // Checks only the count; the names must also follow the order of Variant's alternatives, since
    // index() picks the entry.
    static_assert(std::size(kNames) == std::variant_size_v<Variant>);
    // Without a value index() is variant_npos, far past the table's end.
    if (value_.valueless_by_exception()) throw std::bad_variant_access();
    return kNames[value_.index()];
}

namespace {

QueltTensor detached(QueltTensor t) {
    if (reads_borrowed_memory(t.tensor)) t.tensor = t.tensor.clone();  // same strides
    return t;
}

}  // namespace

QueltIValue detached_from_borrowed(QueltIValue value) {
    if (value.is_tensor()) return QueltIValue(detached(value.get_tensor()));
    if (auto* list = std::get_if<std::vector<QueltTensor>>(&value.variant()))
        for (QueltTensor& t : *list) t = detached(std::move(t));
    return value;
}

}  // namespace ml_core
}  // namespace quelt
