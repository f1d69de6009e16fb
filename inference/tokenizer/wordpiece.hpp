// The WordPiece tokenizer (BERT, uncased): Unicode clean-up, accent stripping, lower-casing,
// isolation of punctuation and CJK ideographs, then greedy longest-match pieces.
#pragma once

#include <cstdint>
#include <istream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tokenizer {

constexpr int64_t kWordPieceClsId = 101;
constexpr int64_t kWordPieceSepId = 102;
constexpr size_t kWordPieceMaxChars = 100;  // longer sub-words become the unknown token

// Token texts with their ids (the index of first insertion). An open-addressing table of
// 32-bit slots sized to twice the token count keeps the memory proportional to the vocabulary.
class Vocabulary {
public:
    explicit Vocabulary(const std::vector<std::string>& tokens = {}, std::optional<int64_t> default_id = {});

    bool contains(std::string_view text) const;
    // The id of `text`; absent: the default id when set, else std::out_of_range
    // "token not in the vocabulary: {}".
    int64_t id_of(std::string_view text) const;
    size_t size() const { return tokens_.size(); }
    const std::string& token(size_t id) const { return tokens_.at(id); }
    // Bytes held by the table and the token texts.
    size_t memory_size() const;

private:
    size_t slot_of(std::string_view text) const;

    std::vector<int32_t> slots_;
    std::vector<std::string> tokens_;
    std::optional<int64_t> default_id_;
};

// Lines of the stream, line feed separated; an empty line is taken as the text "\n"; each text
// is kept once, in order of its first appearance.
std::vector<std::string> read_vocabulary_lines(std::istream& input);

// Pieces between single `delimiter` bytes, empty pieces dropped.
std::vector<std::string> split(std::string_view text, char delimiter);

class WordPieceTokenizer {
public:
    // The built-in 30,522-token uncased vocabulary.
    WordPieceTokenizer();
    WordPieceTokenizer(const std::vector<std::string>& vocabulary_lines, bool lower_case, std::string unknown_token);

    std::vector<std::string> tokenize(std::string_view text) const;
    std::vector<int64_t> tokenize_to_ids(std::string_view text) const;

    // Drops U+0000, U+FFFD, control and format characters, unassigned code points and
    // non-spacing marks; tab, line feed, carriage return and space separators become a space.
    static std::vector<char32_t> clean_text(const std::vector<char32_t>& code_points);
    // Surrounds every CJK ideograph and punctuation character with single spaces.
    static std::vector<char32_t> split_cjk_and_punctuation(const std::vector<char32_t>& code_points);
    // Greedy longest-match pieces of one sub-word ("##" before continuation pieces); a
    // position where no piece starts makes the whole sub-word the unknown token.
    void word_piece(std::string_view sub_word, std::vector<std::string>& out) const;

    const Vocabulary& vocabulary() const { return vocabulary_; }

private:
    template <class Emit>
    void for_each_token(std::string_view text, Emit&& emit) const;

    Vocabulary vocabulary_;
    bool lower_case_;
    std::string unknown_token_;
};

// Ids of `text` ("." appended unless it ends with one) by the process-wide tokenizer, framed by
// 101 ("[CLS]") and 102 ("[SEP]").
std::vector<int64_t> wordpiece_encode(std::string_view text);

}  // namespace tokenizer
