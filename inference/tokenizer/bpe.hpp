// Byte-level byte-pair-encoding tokenizers: the GPT-2 style encoder and the CLIP encoder.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tokenizer {

constexpr int64_t kClipStartId = 49406;  // "<|startoftext|>"
constexpr int64_t kClipEndId = 49407;    // "<|endoftext|>"
constexpr size_t kClipRowLength = 77;

// The distinct adjacent pairs of `symbols` as pair keys (first + separator + second), in order
// of first appearance.
std::vector<std::string> get_pairs(const std::vector<std::string>& symbols, const std::string& separator);
// Splits a pair key at its separator; std::invalid_argument "merge without separator: {}" when absent.
std::pair<std::string, std::string> split_pair(std::string_view key, std::string_view separator);
// The index of the first symbol at or after `from` that equals `symbol`, or symbols.size().
size_t index_of(const std::vector<std::string>& symbols, const std::string& symbol, size_t from);
std::string join_symbols(const std::vector<std::string>& symbols);
// 77 values, all `pad`; value 0 is the start id, then the first min(count, 75) ids, then the end id.
std::vector<int64_t> make_clip_row(const std::vector<int64_t>& ids, int64_t pad);

// A byte-level BPE encoder: a pattern splits the text into words, each byte of a word becomes a
// printable symbol, adjacent symbols are merged by rank and the pieces looked up.
// Read-only after construction (no merge cache), so any number of threads may encode at once;
// copies share the tables.
class GPT2BPEEncoder {
public:
    using Vocabulary = std::map<std::string, int64_t>;
    using MergeRanks = std::map<std::string, int64_t>;
    using ByteTable = std::map<int, std::string>;

    // Parses the built-in CLIP vocabulary, merge list and byte table (nlohmann JSON errors and
    // std::invalid_argument / std::out_of_range of a bad byte-table key are raised).
    GPT2BPEEncoder();
    // Merge keys are first + separator + second. A byte-table key outside 0..255 raises
    // std::out_of_range "byte table key out of range: {}".
    GPT2BPEEncoder(const Vocabulary& vocabulary, const MergeRanks& merge_ranks, const std::string& separator,
                   const ByteTable& byte_table);
    virtual ~GPT2BPEEncoder();

    // Words of the text (GPT-2 pattern, white space before a word goes to that word).
    virtual std::vector<std::string> pre_tokenize(std::string_view text) const;
    // Merges the symbols of one word by rank.
    virtual std::vector<std::string> bpe(const std::vector<std::string>& symbols) const;

    // Ids of the text; a piece that is not in the vocabulary raises std::out_of_range
    // "piece not in the vocabulary: {}".
    std::vector<int64_t> encode(std::string_view text) const;

    // One symbol per byte; a byte without a symbol raises std::out_of_range "byte without a symbol: {}".
    std::vector<std::string> byte_encode(std::string_view word) const;
    // The merge rank of a pair key, or unknown_pair_rank() when it has none.
    int64_t rank_of(const std::string& pair_key) const;
    // The pair of lowest rank (the first examined among equals); empty pairs give "".
    std::string lowest_ranked_pair(const std::vector<std::string>& pairs) const;
    int64_t unknown_pair_rank() const;
    const std::string& separator() const;
    size_t vocabulary_size() const;

    struct Tables;

protected:
    // CLIP behaviour: "</w>" on the last symbol of a word and the special tokens kept whole.
    void use_clip_rules();
    std::vector<std::string> bpe_with_rules(const std::vector<std::string>& symbols) const;
    std::vector<std::string> clip_pre_tokenize(std::string_view text) const;

private:
    static std::shared_ptr<const Tables> builtin_tables();
    void append_word_ids(std::string_view word, std::vector<int64_t>& out) const;
    void merge(std::vector<int32_t>& word) const;

    std::shared_ptr<const Tables> tables_;
    bool clip_rules_ = false;
};

// The CLIP encoder: NFC, Unicode lower-casing and trimming before encoding, the case-insensitive CLIP
// pattern, "</w>" at the end of every word, "<|startoftext|>" and "<|endoftext|>" kept whole.
class CLIPEncoder : public GPT2BPEEncoder {
public:
    CLIPEncoder();
    std::vector<std::string> pre_tokenize(std::string_view text) const override;
    std::vector<std::string> bpe(const std::vector<std::string>& symbols) const override;
    // Ids of the cleaned text, without the start and end ids.
    std::vector<int64_t> encode(std::string_view text) const;
};

// Fixed rows of 77 ids: the start id, at most 75 ids, the end id, padded with the end id; with
// `with_zero_padded_row` a second row of the same ids padded with 0 follows.
class CLIPRowEncoder {
public:
    explicit CLIPRowEncoder(bool with_zero_padded_row);
    std::vector<int64_t> encode_padded(std::string_view text) const;

    CLIPEncoder encoder;
    bool with_zero_padded_row;
};

// Repairs ill-formed UTF-8 (U+FFFD), composes the text (NFC), lower-cases it with Unicode's
// simple case mapping and removes leading and trailing ASCII white space.
std::string clip_clean_text(std::string_view text);

}  // namespace tokenizer
