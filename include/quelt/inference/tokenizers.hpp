// Text coding for models with text inputs and id outputs: a text and a tokenizer kind give the
// ids of a model input; the ids of a model output give text back.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "quelt/core/tokenizer_kind.hpp"
#include "quelt/core/export.hpp"

namespace tokenizer {

// Ids in row-major order with their sizes; `is_int32` tells the element type of the tensor they
// become (32-bit for the chat template, 64-bit otherwise).
struct QUELT_API TokenIds {
    std::vector<int64_t> sizes;
    std::vector<int64_t> values;
    bool is_int32 = false;
};

// Dispatch by kind. Any other kind logs "cannot encode this string" at error level and raises
// quelt::ml_core::QueltError.
QUELT_API TokenIds encode_token_ids(std::string_view text, int32_t kind);
QUELT_API TokenIds encode_wordpiece_ids(std::string_view text);
QUELT_API TokenIds encode_clip_rows_ids(std::string_view text, bool one_row);
QUELT_API TokenIds encode_clip_ids(std::string_view text);
QUELT_API TokenIds encode_chat_template_ids(std::string_view text);

// Only the chat template decodes: other kinds log "cannot decode this string" at error level and
// raise quelt::ml_core::QueltError; ids the model does not know raise std::runtime_error.
QUELT_API std::string decode_token_ids(const std::vector<int32_t>& ids, int32_t kind);

// Parses every vocabulary now instead of on first use (for servers that want predictable latency).
QUELT_API void load_all_tokenizers();

}  // namespace tokenizer
