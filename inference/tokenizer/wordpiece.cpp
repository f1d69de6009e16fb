/*
 * Splits text into WordPiece tokens and maps them to ids through a hash table. Text is decoded,
 * decomposed, cleaned, spaced around CJK characters and punctuation, optionally lower-cased, and
 * then cut into words that are matched greedily against the vocabulary. Tokenizing to strings and
 * to ids shares that one path and differs only in what it does with each piece. The vocabulary is
 * filled in its constructor, and the const methods here only read it. The free function at the end
 * adds the surrounding marker ids.
 */
#include "inference/tokenizer/wordpiece.hpp"

#include <utf8proc.h>

#include <sstream>
#include <stdexcept>
#include <unordered_set>

#include "inference/tokenizer/data.hpp"
#include "inference/tokenizer/tokenizers.hpp"
#include "inference/tokenizer/utf8.hpp"
#include "quelt/core/error.hpp"

namespace tokenizer {

namespace {

// 32-bit FNV-1a; the multiplication is meant to wrap, which unsigned arithmetic guarantees.
uint32_t fnv1a(std::string_view text) {
    uint32_t h = 2166136261u;
    for (unsigned char c : text) {
        h ^= c;
        h *= 16777619u;
    }
    return h;
}

bool is_cjk(char32_t c) {
    return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x20000 && c <= 0x2A6DF) ||
           (c >= 0x2A700 && c <= 0x2CEAF) || (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x2F800 && c <= 0x2FA1F);
}

bool is_punctuation(char32_t c) {
    // The ASCII ranges are wider than the Unicode punctuation categories: "$" and "+" are symbols
    // there but count as punctuation here.
    if ((c >= 33 && c <= 47) || (c >= 58 && c <= 64) || (c >= 91 && c <= 96) || (c >= 123 && c <= 126)) return true;
    if (c < 0x80) return false;
    switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
        case UTF8PROC_CATEGORY_PC:
        case UTF8PROC_CATEGORY_PD:
        case UTF8PROC_CATEGORY_PS:
        case UTF8PROC_CATEGORY_PE:
        case UTF8PROC_CATEGORY_PI:
        case UTF8PROC_CATEGORY_PF:
        case UTF8PROC_CATEGORY_PO: return true;
        default: return false;
    }
}

}  // namespace

// An open-addressing table whose slots hold indexes into the token list, and that index is the id.
// A repeated token is skipped and takes no id: "a", "b", "a", "c" gives "c" the id 2.
Vocabulary::Vocabulary(const std::vector<std::string>& tokens, std::optional<int64_t> default_id)
    : default_id_(default_id) {
    // A power of two, so that a mask can replace the modulo, and at least twice the token count,
    // so that probing always meets an empty slot. 30,522 tokens give 65,536 slots.
    size_t capacity = 16;
    while (capacity < tokens.size() * 2) capacity *= 2;
    // -1 marks an empty slot.
    slots_.assign(capacity, -1);
    tokens_.reserve(tokens.size());
    for (const auto& t : tokens) {
        const size_t s = slot_of(t);
        if (slots_[s] < 0) {
            slots_[s] = static_cast<int32_t>(tokens_.size());
            tokens_.push_back(t);
        }
    }
}

// Linear probing: gives the slot that holds the text, or else the first empty one, which is where
// the constructor inserts. The mask wraps the search from the last slot to slot 0.
size_t Vocabulary::slot_of(std::string_view text) const {
    const size_t mask = slots_.size() - 1;
    size_t s = fnv1a(text) & mask;
    while (slots_[s] >= 0 && tokens_[static_cast<size_t>(slots_[s])] != text) s = (s + 1) & mask;
    return s;
}

bool Vocabulary::contains(std::string_view text) const { return slots_[slot_of(text)] >= 0; }

int64_t Vocabulary::id_of(std::string_view text) const {
    const int32_t id = slots_[slot_of(text)];
    if (id >= 0) return id;
    // The default answers for missing tokens only; without one the lookup raises.
    if (default_id_) return *default_id_;
    quelt::ml_core::raise_logged<std::out_of_range>("token not in the vocabulary: {}", text);
}

size_t Vocabulary::memory_size() const {
    // An estimate: strings with a capacity up to 15 are taken to live inside the string object,
    // longer ones add their buffer and its terminator.
    size_t bytes = slots_.capacity() * sizeof(int32_t) + tokens_.capacity() * sizeof(std::string);
    for (const auto& t : tokens_)
        if (t.capacity() > 15) bytes += t.capacity() + 1;
    return bytes;
}

std::vector<std::string> read_vocabulary_lines(std::istream& input) {
    std::vector<std::string> lines;
    std::unordered_set<std::string> seen;
    std::string line;
    while (std::getline(input, line)) {
        // An empty line still takes an id, as the token "\n", which getline can never produce
        // itself. Further empty lines are then dropped as duplicates.
        if (line.empty()) line = "\n";
        if (seen.insert(line).second) lines.push_back(line);
    }
    return lines;
}

// Empty pieces are dropped, so delimiters at the ends or in a row do no harm: "a  b" gives "a" and
// "b".
std::vector<std::string> split(std::string_view text, char delimiter) {
    std::vector<std::string> pieces;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find(delimiter, start);
        if (end == std::string_view::npos) end = text.size();
        if (end > start) pieces.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
    return pieces;
}

namespace {
std::vector<std::string> builtin_vocabulary_lines() {
    std::istringstream in{std::string(data::wordpiece_vocabulary())};
    return read_vocabulary_lines(in);
}
}  // namespace

WordPieceTokenizer::WordPieceTokenizer() : WordPieceTokenizer(builtin_vocabulary_lines(), true, "[UNK]") {}

WordPieceTokenizer::WordPieceTokenizer(const std::vector<std::string>& vocabulary_lines, bool lower_case,
                                       std::string unknown_token)
    : vocabulary_(vocabulary_lines), lower_case_(lower_case), unknown_token_(std::move(unknown_token)) {}

std::vector<char32_t> WordPieceTokenizer::clean_text(const std::vector<char32_t>& code_points) {
    std::vector<char32_t> out;
    out.reserve(code_points.size());
    for (char32_t c : code_points) {
        if (c == 0 || c == kReplacementCharacter) continue;
        // These three are control characters by category, so they are exempted from the removal
        // below and become spaces instead.
        const bool tab_or_line = c == '\t' || c == '\n' || c == '\r';
        const auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(c));
        if (!tab_or_line && (c == 0x0D04 || cat == UTF8PROC_CATEGORY_CC || cat == UTF8PROC_CATEGORY_CF ||
                             cat == UTF8PROC_CATEGORY_CS || cat == UTF8PROC_CATEGORY_CO || cat == UTF8PROC_CATEGORY_CN))
            continue;
        // Removes accents, provided the text was decomposed first: "é" arrives as "e" plus U+0301
        // and leaves as "e".
        if (cat == UTF8PROC_CATEGORY_MN) continue;
        out.push_back(tab_or_line || c == ' ' || cat == UTF8PROC_CATEGORY_ZS || cat == UTF8PROC_CATEGORY_ZL ||
                              cat == UTF8PROC_CATEGORY_ZP
                          ? U' '
                          : c);
    }
    return out;
}

// Sets each CJK or punctuation character apart as a word of its own: "a,b" becomes "a , b". The
// output has no leading, trailing or doubled spaces.
std::vector<char32_t> WordPieceTokenizer::split_cjk_and_punctuation(const std::vector<char32_t>& code_points) {
    std::vector<char32_t> out;
    out.reserve(code_points.size() + code_points.size() / 2);
    const auto space = [&out] {
        if (!out.empty() && out.back() != U' ') out.push_back(U' ');
    };
    for (char32_t c : code_points) {
        if (is_cjk(c) || is_punctuation(c)) {
            space();
            out.push_back(c);
            out.push_back(U' ');
        } else if (c == U' ') {
            space();
        } else {
            out.push_back(c);
        }
    }
    if (!out.empty() && out.back() == U' ') out.pop_back();
    return out;
}

// Greedy longest match: the candidate starts as the whole rest of the word and loses one character
// at a time until the vocabulary has it. Pieces after the first are looked up with "##", so
// "unable" can become "un" and "##able".
void WordPieceTokenizer::word_piece(std::string_view sub_word, std::vector<std::string>& out) const {
    if (sub_word.empty()) return;
    // Candidates end on character boundaries only: a piece never splits a UTF-8 sequence.
    std::vector<size_t> bounds;  // byte offset of every character start, plus the end
    for (size_t i = 0; i < sub_word.size(); ++i)
        if ((static_cast<unsigned char>(sub_word[i]) & 0xC0) != 0x80) bounds.push_back(i);
    bounds.push_back(sub_word.size());
    const size_t chars = bounds.size() - 1;
    // The limit counts characters, not bytes: "aé" has bounds 0, 1, 3 and so two characters.
    if (chars > kWordPieceMaxChars) {
        out.push_back(unknown_token_);
        return;
    }
    const size_t first_piece = out.size();
    std::string candidate;
    size_t start = 0;
    while (start < chars) {
        size_t end = chars;
        bool found = false;
        for (; end > start; --end) {
            candidate.assign(start > 0 ? "##" : "");
            candidate.append(sub_word.substr(bounds[start], bounds[end] - bounds[start]));
            if (vocabulary_.contains(candidate)) {
                found = true;
                break;
            }
        }
        if (!found) {
            // One unmatched rest discards the pieces already found for this word, but not what the
            // caller had in the list before; the word becomes a single unknown token.
            out.resize(first_piece);
            out.push_back(unknown_token_);
            return;
        }
        out.push_back(candidate);
        start = end;
    }
}

template <class Emit>
void WordPieceTokenizer::for_each_token(std::string_view text, Emit&& emit) const {
    std::vector<char32_t> decoded;
    decoded.reserve(text.size());
    decode_utf8(text, decoded);  // ill-formed bytes become U+FFFD, which clean_text drops
    std::vector<char32_t> nfd;
    nfd.reserve(decoded.size());
    utf8proc_int32_t buffer[32];
    for (char32_t c : decoded) {
        int last_boundclass = 0;
        const auto n =
            utf8proc_decompose_char(static_cast<utf8proc_int32_t>(c), buffer, 32, UTF8PROC_DECOMPOSE, &last_boundclass);
        // A character that cannot be decomposed, or needs more than the buffer holds, is kept as
        // it is.
        if (n < 0 || n > 32) {
            nfd.push_back(c);
            continue;
        }
        for (utf8proc_ssize_t k = 0; k < n; ++k) nfd.push_back(static_cast<char32_t>(buffer[k]));
    }
    // Cleaning has to follow decomposition, because only separate combining marks can be dropped.
    auto split_text = split_cjk_and_punctuation(clean_text(nfd));
    // Maps one code point to one code point; ASCII is handled by adding 32 ("A" 65 to "a" 97)
    // without a table lookup.
    if (lower_case_)
        for (auto& c : split_text)
            c = c < 0x80 ? (c >= 'A' && c <= 'Z' ? c + 32 : c)
                         : static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c)));
    const std::string joined = to_utf8(split_text);
    std::vector<std::string> pieces;
    for (const auto& sub_word : split(joined, ' ')) {
        pieces.clear();
        word_piece(sub_word, pieces);
        // Passed as a modifiable string, so the receiver may move it out; the list is cleared
        // before the next word.
        for (auto& p : pieces) emit(p);
    }
}

std::vector<std::string> WordPieceTokenizer::tokenize(std::string_view text) const {
    std::vector<std::string> tokens;
    for_each_token(text, [&tokens](std::string& t) { tokens.push_back(std::move(t)); });
    return tokens;
}

// Every piece is either a vocabulary entry or the unknown token, so a lookup can raise only if the
// unknown token is missing and no default id is set.
std::vector<int64_t> WordPieceTokenizer::tokenize_to_ids(std::string_view text) const {
    std::vector<int64_t> ids;
    for_each_token(text, [this, &ids](const std::string& t) { ids.push_back(vocabulary_.id_of(t)); });
    return ids;
}

std::vector<int64_t> wordpiece_encode(std::string_view text) {
    std::string full(text);
    // Makes the text end in a full stop: "cat" is encoded as "cat.", "cat." stays, and an empty
    // text becomes ".".
    if (full.empty() || full.back() != '.') full += '.';
    std::vector<int64_t> ids{kWordPieceClsId};
    const auto body = wordpiece_tokenizer().tokenize_to_ids(full);
    ids.insert(ids.end(), body.begin(), body.end());
    ids.push_back(kWordPieceSepId);
    return ids;
}

}  // namespace tokenizer
