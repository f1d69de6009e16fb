// The SentencePiece processor of the chat template (tokenizer kind 4).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace sentencepiece {
class SentencePieceProcessor;
}

namespace tokenizer {

extern const char* const kChatPrefix;  // "<start_of_turn>user\n<start_of_turn>user\n"
extern const char* const kChatSuffix;  // "<end_of_turn><eos>\n<start_of_turn>model\n<end_of_turn><eos>\n"

// Creates the processor and loads the built-in model; a failed load raises std::runtime_error
// with SentencePiece's status text.
void load_sentencepiece_model(std::unique_ptr<sentencepiece::SentencePieceProcessor>& processor);

// The model's beginning-of-text id ("<s>", 1 in the built-in model), then the ids of prefix +
// text + suffix; a model without one gives the ids alone. A failed encode raises
// std::runtime_error "sentencepiece encode failed: {status}".
std::vector<int32_t> chat_template_ids(const sentencepiece::SentencePieceProcessor& processor, std::string_view text);

// The text of the ids. A failed decode (an id outside the vocabulary, for one) raises
// std::runtime_error "sentencepiece decode failed: {status}".
std::string sentencepiece_decode(const sentencepiece::SentencePieceProcessor& processor,
                                 const std::vector<int32_t>& ids);

// The number of pieces of the processor's model.
int sentencepiece_vocabulary_size(const sentencepiece::SentencePieceProcessor& processor);

}  // namespace tokenizer
