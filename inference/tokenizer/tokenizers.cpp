/*
 * Holds the shared tokenizers and shapes their output into id lists with row sizes. Each getter
 * owns one static object, and the encode functions reach their tokenizer through these getters or
 * through a helper that does. A kind number selects the encode function, while decoding accepts
 * the chat template alone. Calling the loader at the end builds the objects ahead of the first
 * text.
 */
#include "inference/tokenizer/tokenizers.hpp"

#include <sentencepiece_processor.h>

#include "quelt/core/error.hpp"

namespace tokenizer {

// Pasted inside brackets, both plain and negated, so it has to remain a bare list of class
// members.
#define QUELT_WS "\\t\\n\\x0B\\f\\r\\pZ\\x{FEFF}"
// Order matters, as the first alternative that matches wins: the special tokens come first, or
// "<|" would be taken as a run of other characters. Numbers match one character at a time, so "42"
// gives two words.
const char* const kClipPattern =
    "(?i)(<\\|startoftext\\|>|<\\|endoftext\\|>|'s|'t|'re|'ve|'m|'ll|'d|[\\pL]+|[\\pN]|[^" QUELT_WS "\\pL\\pN]+)";
const char* const kGpt2Pattern = "('s|'t|'re|'ve|'m|'ll|'d| ?\\pL+| ?\\pN+| ?[^" QUELT_WS "\\pL\\pN]+|[" QUELT_WS "]+)";
#undef QUELT_WS

// Function-local statics: built once, on first use, safely from any thread.
const CLIPEncoder& clip_encoder() {
    static const CLIPEncoder instance;
    return instance;
}

const WordPieceTokenizer& wordpiece_tokenizer() {
    static const WordPieceTokenizer instance;
    return instance;
}

const sentencepiece::SentencePieceProcessor& sentencepiece_processor() {
    // The load runs inside the initializer, so no caller can receive a processor without its
    // model.
    static const std::unique_ptr<sentencepiece::SentencePieceProcessor> instance = [] {
        std::unique_ptr<sentencepiece::SentencePieceProcessor> p;
        load_sentencepiece_model(p);
        return p;
    }();
    return *instance;
}

const CLIPRowEncoder& clip_encoder_one_row() {
    static const CLIPRowEncoder instance(false);
    return instance;
}

const CLIPRowEncoder& clip_encoder_two_rows() {
    static const CLIPRowEncoder instance(true);
    return instance;
}

const Regex& clip_pattern() {
    static const Regex instance(kClipPattern);
    return instance;
}

const std::unordered_set<std::string>& special_tokens() {
    static const std::unordered_set<std::string> instance{"<|startoftext|>", "<|endoftext|>"};
    return instance;
}

const Regex& gpt2_pattern() {
    static const Regex instance(kGpt2Pattern);
    return instance;
}

namespace {
TokenIds as_rows(std::vector<int64_t> values, int64_t rows) {
    TokenIds out;
    // Sizes are taken before the move below empties the list. The count must be a multiple of the
    // rows: 154 values in 2 rows give {2, 77}.
    out.sizes = {rows, static_cast<int64_t>(values.size()) / rows};
    out.values = std::move(values);
    return out;
}
}  // namespace

TokenIds encode_wordpiece_ids(std::string_view text) { return as_rows(wordpiece_encode(text), 1); }

TokenIds encode_clip_rows_ids(std::string_view text, bool one_row) {
    const auto& encoder = one_row ? clip_encoder_one_row() : clip_encoder_two_rows();
    return as_rows(encoder.encode_padded(text), one_row ? 1 : 2);
}

// Three body ids give start, the three ids, end and 72 zeros.
TokenIds encode_clip_ids(std::string_view text) {
    std::vector<int64_t> ids{kClipStartId};
    const auto body = clip_encoder().encode(text);
    ids.insert(ids.end(), body.begin(), body.end());
    ids.push_back(kClipEndId);
    // With 80 body ids the list holds 82: it is cut to 77 and the last value overwritten, leaving
    // start, 75 body ids and end.
    if (ids.size() > kClipRowLength) {
        ids.resize(kClipRowLength);
        ids.back() = kClipEndId;
    }
    ids.resize(kClipRowLength, 0);
    return as_rows(std::move(ids), 1);
}

TokenIds encode_chat_template_ids(std::string_view text) {
    const auto ids = chat_template_ids(sentencepiece_processor(), text);
    auto out = as_rows(std::vector<int64_t>(ids.begin(), ids.end()), 1);
    out.is_int32 = true;
    return out;
}

TokenIds encode_token_ids(std::string_view text, int32_t kind) {
    switch (kind) {
        case WORDPIECE: return encode_wordpiece_ids(text);
        case CLIP_PAD_END: return encode_clip_rows_ids(text, true);
        case CLIP_PAD_END_AND_ZERO: return encode_clip_rows_ids(text, false);
        case CLIP_PAD_ZERO: return encode_clip_ids(text);
        case CHAT_TEMPLATE: return encode_chat_template_ids(text);
        default: quelt::ml_core::raise_logged("cannot encode this string");
    }
}

std::string decode_token_ids(const std::vector<int32_t>& ids, int32_t kind) {
    // Refused before the processor is touched, so a wrong kind does not load the model.
    if (kind != CHAT_TEMPLATE) quelt::ml_core::raise_logged("cannot decode this string");
    return sentencepiece_decode(sentencepiece_processor(), ids);
}

// A failed build raises from here and skips the getters after it; objects already built stay
// usable.
void load_all_tokenizers() {
    clip_pattern();
    gpt2_pattern();
    special_tokens();
    clip_encoder();
    clip_encoder_one_row();
    clip_encoder_two_rows();
    wordpiece_tokenizer();
    sentencepiece_processor();
}

}  // namespace tokenizer
