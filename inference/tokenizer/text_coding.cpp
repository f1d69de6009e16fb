/*
 * Bridges the plain id lists of the tokenizer namespace and the engine's tensors. Encoding calls a
 * tokenizer function, then copies its values into a new labelled tensor; decoding flattens a
 * tensor into a list of 32-bit ids and hands it on.
 */
#include "inference/tokenizer/text_coding.hpp"

#include <ATen/core/Tensor.h>
#include <ATen/ops/empty.h>

#include <cstring>

#include "inference/tokenizer/tokenizers.hpp"
#include "quelt/core/error.hpp"

namespace quelt {
namespace ml_core {

namespace {

QueltTensor to_tensor(const tokenizer::TokenIds& ids) {
    // The memory starts uninitialised, so the values must fill the whole shape: sizes {2, 77} need
    // 154 values.
    at::Tensor t = at::empty(ids.sizes, ids.is_int32 ? at::kInt : at::kLong);
    if (ids.is_int32) {
        auto* out = t.data_ptr<int32_t>();
        for (size_t i = 0; i < ids.values.size(); ++i) out[i] = static_cast<int32_t>(ids.values[i]);
    } else {
        std::memcpy(t.data_ptr<int64_t>(), ids.values.data(), ids.values.size() * sizeof(int64_t));
    }
    return QueltTensor(t, OrderEnum::BC, ColorFormatEnum::ARBITRARY_CHANNELS, ValueRangeEnum::UNKNOWN_VALUE_RANGE);
}

}  // namespace

QueltTensor encode_string(const std::string& text, tokenizer::AVAILABLE_TOKENIZER kind) {
    return to_tensor(tokenizer::encode_token_ids(text, kind));
}

QueltTensor encode_text_to_tokenize(const QueltIValue::TextToTokenize& value) {
    return encode_string(std::get<1>(value), std::get<0>(value));
}

std::string decode_tokens(const QueltTensor& ids, tokenizer::AVAILABLE_TOKENIZER kind) {
    // Checked first, so a refused kind costs no tensor conversion.
    if (kind != tokenizer::CHAT_TEMPLATE) raise_logged("cannot decode this string");
    // The pointer walk below needs elements packed in logical order, in CPU memory and 32 bits
    // wide; the local tensor keeps that memory alive until the ids are copied.
    const at::Tensor t = ids.tensor.contiguous().to(at::kCPU).to(at::kInt);
    const auto* p = t.data_ptr<int32_t>();
    return tokenizer::decode_token_ids(std::vector<int32_t>(p, p + t.numel()), kind);
}

QueltTensor encode_wordpiece(const std::string& text) { return to_tensor(tokenizer::encode_wordpiece_ids(text)); }

QueltTensor encode_clip_rows(const std::string& text, bool one_row) {
    return to_tensor(tokenizer::encode_clip_rows_ids(text, one_row));
}

QueltTensor encode_clip(const std::string& text) { return to_tensor(tokenizer::encode_clip_ids(text)); }

QueltTensor encode_chat_template(const std::string& text) {
    return to_tensor(tokenizer::encode_chat_template_ids(text));
}

}  // namespace ml_core
}  // namespace quelt
