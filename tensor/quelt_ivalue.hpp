// QueltIValue: the value a graph node produces (a tensor, a device, a list of tensors, a text
// to tokenize, a number, a truth value, a string, nothing, an integer list or an integer
// pair). The alternatives' indices are part of the contract: other code tests values by them.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

#include "ai-schemas/basic_types.pb.h"
#include "tensor/quelt_tensor.hpp"
#include "quelt/core/tokenizer_kind.hpp"

namespace quelt {
namespace ml_core {

class QueltIValue {
public:
    using TextToTokenize = std::tuple<tokenizer::AVAILABLE_TOKENIZER, std::string>;
    using IntPair = std::tuple<int, int>;
    using Variant = std::variant<QueltTensor,                // 0
                                 basic_types::Device,        // 1
                                 std::vector<QueltTensor>,   // 2
                                 TextToTokenize,             // 3
                                 int,                        // 4
                                 double,                     // 5
                                 bool,                       // 6
                                 std::string,                // 7
                                 std::nullptr_t,             // 8
                                 std::vector<std::int64_t>,  // 9
                                 IntPair>;                   // 10

    // Alternative 0 with an undefined tensor.
    QueltIValue() = default;
    explicit QueltIValue(QueltTensor value) : value_(std::move(value)) {}
    explicit QueltIValue(basic_types::Device value) : value_(value) {}
    explicit QueltIValue(std::vector<QueltTensor> value) : value_(std::move(value)) {}
    explicit QueltIValue(int value) : value_(value) {}
    explicit QueltIValue(double value) : value_(value) {}
    explicit QueltIValue(bool value) : value_(value) {}
    explicit QueltIValue(std::string value) : value_(std::move(value)) {}
    explicit QueltIValue(std::nullptr_t) : value_(nullptr) {}
    explicit QueltIValue(std::vector<std::int64_t> value) : value_(std::move(value)) {}
    explicit QueltIValue(IntPair value) : value_(value) {}

    bool is_tensor() const { return value_.index() == 0; }
    bool is_text_to_tokenize() const { return value_.index() == 3; }
    bool is_int() const { return value_.index() == 4; }
    bool is_double() const { return value_.index() == 5; }
    bool is_bool() const { return value_.index() == 6; }
    bool is_string() const { return value_.index() == 7; }
    bool is_none() const { return value_.index() == 8; }
    bool is_int_list() const { return value_.index() == 9; }
    bool is_int_pair() const { return value_.index() == 10; }
    // The alternative's index; 255 when an interrupted assignment left no value.
    int index() const { return value_.valueless_by_exception() ? 255 : static_cast<int>(value_.index()); }

    // Each raises std::bad_variant_access when another alternative is held.
    QueltTensor get_tensor() const { return std::get<0>(value_); }
    TextToTokenize get_text_to_tokenize() const { return std::get<3>(value_); }
    int get_int() const { return std::get<4>(value_); }
    double get_double() const { return std::get<5>(value_); }
    bool get_bool() const { return std::get<6>(value_); }
    std::string get_string() const { return std::get<7>(value_); }
    std::vector<std::int64_t> get_int_list() const { return std::get<9>(value_); }
    IntPair get_int_pair() const { return std::get<10>(value_); }

    // A readable name of the held alternative's type, for log texts; raises
    // std::bad_variant_access when no value is held.
    std::string type_name() const;

    // The variant itself, for the alternatives without a named accessor (device, tensor list).
    const Variant& variant() const { return value_; }
    Variant& variant() { return value_; }

private:
    Variant value_;
};

// `value` with every tensor that reads borrowed memory (reads_borrowed_memory) replaced by a copy
// of its own, for a value that outlives the graph it was computed in; other values as they are.
QueltIValue detached_from_borrowed(QueltIValue value);

}  // namespace ml_core
}  // namespace quelt
