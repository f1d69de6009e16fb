/*
 * Loads the embedded SentencePiece model and turns chat text into ids and back. A processor must
 * first pass through the loader; the other functions take it as const and only query it.
 * SentencePiece reports failures as a status, which each call here checks and turns into an
 * exception.
 */
#include "inference/tokenizer/sentencepiece.hpp"

#include <sentencepiece_processor.h>

#include <stdexcept>

#include "quelt/core/error.hpp"

#include "inference/tokenizer/data.hpp"

namespace tokenizer {

const char* const kChatPrefix = "<start_of_turn>user\n<start_of_turn>user\n";
const char* const kChatSuffix = "<end_of_turn><eos>\n<start_of_turn>model\n<end_of_turn><eos>\n";

void load_sentencepiece_model(std::unique_ptr<sentencepiece::SentencePieceProcessor>& processor) {
    processor = std::make_unique<sentencepiece::SentencePieceProcessor>();
    const auto model = data::sentencepiece_model();
    const auto status = processor->LoadFromSerializedProto(absl::string_view(model.data(), model.size()));
    if (!status.ok()) {
        // Reset before raising, so the caller is left with a null pointer and not with a processor
        // that has no model.
        processor.reset();
        quelt::ml_core::raise_logged<std::runtime_error>("{}", status.ToString());
    }
}

std::vector<int32_t> chat_template_ids(const sentencepiece::SentencePieceProcessor& processor, std::string_view text) {
    // The text goes between the markers unchanged, and the whole prompt is encoded in one call, so
    // an empty text still yields the ids of the markers.
    std::string prompt = kChatPrefix;
    prompt.append(text);
    prompt += kChatSuffix;
    std::vector<int> ids;
    const auto status = processor.Encode(absl::string_view(prompt.data(), prompt.size()), &ids);
    if (!status.ok())
        quelt::ml_core::raise_logged<std::runtime_error>("sentencepiece encode failed: {}", status.ToString());
    std::vector<int32_t> out;
    // One extra place for the beginning id.
    out.reserve(ids.size() + 1);
    // The model's own id: vocabularies number "<s>" differently.
    if (const int begin = processor.bos_id(); begin >= 0) out.push_back(begin);
    out.insert(out.end(), ids.begin(), ids.end());
    return out;
}

std::string sentencepiece_decode(const sentencepiece::SentencePieceProcessor& processor,
                                 const std::vector<int32_t>& ids) {
    std::string text;
    const std::vector<int> input(ids.begin(), ids.end());
    const auto status = processor.Decode(input, &text);
    if (!status.ok())
        quelt::ml_core::raise_logged<std::runtime_error>("sentencepiece decode failed: {}", status.ToString());
    return text;
}

int sentencepiece_vocabulary_size(const sentencepiece::SentencePieceProcessor& processor) {
    return processor.GetPieceSize();
}

}  // namespace tokenizer
