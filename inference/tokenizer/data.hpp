// The tokenizer data carried in the engine library (read-only, paged in on first use).
#pragma once

#include <string_view>

namespace tokenizer {
namespace data {

std::string_view clip_vocabulary();       // JSON object: piece text -> id (49,408 entries)
std::string_view clip_merges();           // JSON object: "first\u0001second" -> rank (48,894 entries)
std::string_view clip_byte_table();       // JSON object: decimal byte value -> symbol text (256 entries)
std::string_view wordpiece_vocabulary();  // one token per line, "[PAD]" first (30,522 lines)
std::string_view sentencepiece_model();   // serialized SentencePiece model with the chat markers

}  // namespace data
}  // namespace tokenizer
