// The tokenizers on text from outside: any bytes (ill-formed UTF-8, lone continuation bytes,
// very long words, the special markers) through every tokenizer kind, and ids from a model's
// output back to text. Modes 0..4 encode with the tokenizer kind of the same number; mode 5
// reads the bytes as 32-bit ids and decodes them with the chat template.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string_view>
#include <vector>

#include "fuzz_support.hpp"
#include "quelt/inference/tokenizers.hpp"

namespace {

// What every kind promises about its result, whatever the text.
void check_shape(const tokenizer::TokenIds& ids, int kind) {
    std::int64_t count = 1;
    for (const std::int64_t s : ids.sizes) count *= s;
    if (ids.sizes.size() != 2 || count != static_cast<std::int64_t>(ids.values.size())) std::abort();
    const bool fixed_rows =
        kind == tokenizer::CLIP_PAD_END || kind == tokenizer::CLIP_PAD_END_AND_ZERO || kind == tokenizer::CLIP_PAD_ZERO;
    if (fixed_rows && ids.sizes[1] != 77) std::abort();
    if (ids.is_int32 != (kind == tokenizer::CHAT_TEMPLATE)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    quelt_fuzz::silence_logging();
    const auto input = quelt_fuzz::split(data, size, 6);
    try {
        if (input.mode < 5) {
            const std::string_view text(input.bytes.data(), input.bytes.size());
            check_shape(tokenizer::encode_token_ids(text, input.mode), input.mode);
        } else {
            std::vector<std::int32_t> ids(input.bytes.size() / sizeof(std::int32_t));
            if (!ids.empty()) std::memcpy(ids.data(), input.bytes.data(), ids.size() * sizeof(std::int32_t));
            (void)tokenizer::decode_token_ids(ids, tokenizer::CHAT_TEMPLATE);
        }
    } catch (const std::exception&) {
        // A refusal with an error is what bad text may give; only a crash is a finding.
    }
    return 0;
}
