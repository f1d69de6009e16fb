// The process-wide tokenizer objects. Each is built on first use (parsing its vocabulary then),
// so loading the engine costs nothing until text is tokenized; afterwards they are read-only
// and shared by all threads. A builder that fails raises to the caller and is tried again on
// the next use.
#pragma once

#include <string>
#include <unordered_set>

#include "inference/tokenizer/bpe.hpp"
#include "inference/tokenizer/regex.hpp"
#include "inference/tokenizer/sentencepiece.hpp"
#include "inference/tokenizer/wordpiece.hpp"
#include "quelt/inference/tokenizers.hpp"

namespace tokenizer {

// Both patterns take white space as the reference pattern engines do (tab, line feed, vertical
// tab, form feed, carriage return, Unicode space separators, U+FEFF): RE2's own \s knows ASCII only.
extern const char* const kClipPattern;
extern const char* const kGpt2Pattern;

const CLIPEncoder& clip_encoder();
const WordPieceTokenizer& wordpiece_tokenizer();
const sentencepiece::SentencePieceProcessor& sentencepiece_processor();
const CLIPRowEncoder& clip_encoder_one_row();
const CLIPRowEncoder& clip_encoder_two_rows();
const Regex& clip_pattern();
const std::unordered_set<std::string>& special_tokens();
const Regex& gpt2_pattern();

}  // namespace tokenizer
