// Text coding of model inputs and outputs: a text and a tokenizer kind give an id tensor, and
// the id tensor of a model output gives text back. Id tensors are CPU tensors labelled BC,
// ARBITRARY_CHANNELS, UNKNOWN_VALUE_RANGE that own their ids: 64-bit integers, 32-bit for the
// chat template.
#pragma once

#include <string>

#include "tensor/quelt_ivalue.hpp"
#include "tensor/quelt_tensor.hpp"
#include "quelt/inference/tokenizers.hpp"

namespace quelt {
namespace ml_core {

// Dispatch by kind (0 WordPiece, 1 and 2 CLIP rows, 3 CLIP, 4 chat template); any other kind
// logs "cannot encode this string" at error level and raises QueltError.
QueltTensor encode_string(const std::string& text, tokenizer::AVAILABLE_TOKENIZER kind);
QueltTensor encode_text_to_tokenize(const QueltIValue::TextToTokenize& value);
// Only kind 4 decodes; other kinds log "cannot decode this string" and raise QueltError.
std::string decode_tokens(const QueltTensor& ids, tokenizer::AVAILABLE_TOKENIZER kind);

QueltTensor encode_wordpiece(const std::string& text);                // {1, n}
QueltTensor encode_clip_rows(const std::string& text, bool one_row);  // {1, 77} or {2, 77}
QueltTensor encode_clip(const std::string& text);                     // {1, 77}
QueltTensor encode_chat_template(const std::string& text);            // {1, n}, 32-bit

}  // namespace ml_core
}  // namespace quelt
