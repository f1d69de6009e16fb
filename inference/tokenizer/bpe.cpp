/*
 * Turns text into token ids by byte-pair encoding, with either the GPT-2 way of splitting words or
 * the CLIP rules. A text is cut into words, each byte of a word becomes an interned symbol, merge
 * joins neighbouring symbols in rank order, and what is left is looked up as vocabulary ids.
 * Encoders hold their tables as const behind a shared pointer, so the tables must be complete
 * before an encoder gets them. encode stays on integers through append_word_ids, while
 * byte_encode, bpe and rank_of offer the same steps on strings. CLIP text is cleaned and
 * lower-cased first and can be laid out in rows of fixed length.
 */
#include "inference/tokenizer/bpe.hpp"

#include <nlohmann/json.hpp>
#include <utf8proc.h>

#include <algorithm>
#include <functional>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <stdexcept>

#include "core/flat_table.hpp"
#include "inference/tokenizer/data.hpp"
#include "inference/tokenizer/tokenizers.hpp"
#include "inference/tokenizer/utf8.hpp"
#include "quelt/core/error.hpp"

namespace tokenizer {

namespace {
const std::string kEndOfWord = "</w>";
}

// Symbols are interned: every vocabulary piece, byte symbol and merge result gets an index, so
// the merge loop works on integers. A symbol that is not a vocabulary piece has vocab_id -1.
namespace {

// From a symbol pair to its merge: the merge loop's only lookup.
class MergeTable {
public:
    struct Merge {
        int64_t rank;
        int32_t result;
    };
    // Packs the ordered pair into one integer, the left symbol in the high half: (1, 2) gives
    // 0x0000000100000002, while (2, 1) gives another key. The inner cast to 32 unsigned bits keeps
    // a negative index from spreading its sign over the other half.
    static uint64_t key(int32_t a, int32_t b) {
        return (static_cast<uint64_t>(static_cast<uint32_t>(a)) << 32) | static_cast<uint32_t>(b);
    }
    void reserve(size_t n) { table_.reserve(n); }
    void set(uint64_t k, Merge m) { table_.assign(k, m); }
    const Merge* find(uint64_t k) const { return table_.find(k); }

private:
    quelt::FlatTable<Merge> table_;
};

}  // namespace

// A symbol's index is its position in both text and vocab_id, and symbol_of maps the text back to
// it, so the three must grow together; intern is where that happens. Indices are not vocabulary
// ids: the id that goes to the caller is vocab_id[index].
struct GPT2BPEEncoder::Tables {
    std::unordered_map<std::string, int32_t> symbol_of;
    std::vector<std::string> text;
    std::vector<int64_t> vocab_id;
    MergeTable merges;
    // Indexed by byte value, with -1 for a byte that has no symbol. The constructor has to fill
    // that in, because the zeros of the initialiser would name symbol 0.
    std::array<int32_t, 256> byte_symbol{};
    std::array<int32_t, 256> byte_symbol_end{};  // the byte's symbol with "</w>"
    // One more than the number of merges added, so 1 while there are none. The string interface
    // reports it for a pair without a merge; the merge loop does not use it.
    int64_t unknown_pair_rank = 1;
    std::string separator;
    size_t vocabulary_size = 0;

    int32_t intern(const std::string& s) {
        // text.size() is taken before the push, so it is the index the new entry will have: the
        // first symbol gets 0. For a known symbol emplace changes nothing and the existing index
        // comes back.
        auto [it, added] = symbol_of.emplace(s, static_cast<int32_t>(text.size()));
        if (added) {
            text.push_back(s);
            vocab_id.push_back(-1);
        }
        return it->second;
    }
    int32_t find(const std::string& s) const {
        auto it = symbol_of.find(s);
        return it == symbol_of.end() ? -1 : it->second;
    }

    explicit Tables(std::string sep) : separator(std::move(sep)) {
        byte_symbol.fill(-1);
        byte_symbol_end.fill(-1);
    }
    // Works in any order with add_merge: a piece interned earlier as a merge part or result has
    // vocab_id -1 until this call fills it in, and a piece added first keeps its id when a merge
    // names it later.
    void add_piece(const std::string& piece, int64_t id) {
        vocab_id[static_cast<size_t>(intern(piece))] = id;
        ++vocabulary_size;
    }
    void add_merge(std::string_view key, int64_t rank) {
        auto [first, second] = split_pair(key, separator);
        const int32_t a = intern(first);
        const int32_t b = intern(second);
        // The result is interned even when it is no vocabulary piece, since a later merge may
        // build on it. Only if such a symbol is still there when a word is finished does
        // append_word_ids raise.
        merges.set(key_of(a, b), MergeTable::Merge{rank, intern(first + second)});
        // Counts calls, whatever the ranks passed in are: after three merges the value is 4.
        unknown_pair_rank = static_cast<int64_t>(++merge_count) + 1;
    }
    void add_byte(int byte, const std::string& symbol) {
        if (byte < 0 || byte > 255)
            quelt::ml_core::raise_logged<std::out_of_range>("byte table key out of range: {}", byte);
        byte_symbol[static_cast<size_t>(byte)] = intern(symbol);
        // Both forms are interned up front, so that encoding can mark the end of a word by
        // choosing the other array instead of building a string.
        byte_symbol_end[static_cast<size_t>(byte)] = intern(symbol + kEndOfWord);
    }
    size_t merge_count = 0;
    static uint64_t key_of(int32_t a, int32_t b) { return MergeTable::key(a, b); }
};

// Keeps each pair once, in order of first appearance: a, b, a, b gives the keys for (a, b) and (b,
// a). Fewer than two symbols give an empty list. The order matters to lowest_ranked_pair, which
// keeps the first of equal ranks.
std::vector<std::string> get_pairs(const std::vector<std::string>& symbols, const std::string& separator) {
    std::vector<std::string> pairs;
    for (size_t i = 1; i < symbols.size(); ++i) {
        std::string key = symbols[i - 1] + separator + symbols[i];
        if (std::find(pairs.begin(), pairs.end(), key) == pairs.end()) pairs.push_back(std::move(key));
    }
    return pairs;
}

// Cuts at the first separator, and later ones stay in the second part: "a b c" with a space gives
// "a" and "b c". An empty separator is refused like a missing one, because find would match it at
// position 0.
std::pair<std::string, std::string> split_pair(std::string_view key, std::string_view separator) {
    const size_t at = separator.empty() ? std::string_view::npos : key.find(separator);
    if (at == std::string_view::npos)
        quelt::ml_core::raise_logged<std::invalid_argument>("merge without separator: {}", key);
    return {std::string(key.substr(0, at)), std::string(key.substr(at + separator.size()))};
}

// Returns symbols.size() when the symbol is not found, also when `from` lies past the end, so a
// caller must compare the result with the size before using it as an index.
size_t index_of(const std::vector<std::string>& symbols, const std::string& symbol, size_t from) {
    for (size_t j = from; j < symbols.size(); ++j)
        if (symbols[j] == symbol) return j;
    return symbols.size();
}

std::string join_symbols(const std::vector<std::string>& symbols) {
    std::string word;
    for (const auto& s : symbols) word += s;
    return word;
}

// Lays out the start id, then the ids, then the end id, and leaves `pad` in the rest. Three ids
// fill positions 1 to 3 and the end id lands at 4. Longer input is cut to kClipRowLength - 2 ids,
// so the end id still fits, at the last position.
std::vector<int64_t> make_clip_row(const std::vector<int64_t>& ids, int64_t pad) {
    std::vector<int64_t> row(kClipRowLength, pad);
    row[0] = kClipStartId;
    const size_t n = std::min(ids.size(), kClipRowLength - 2);
    std::copy(ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(n), row.begin() + 1);
    row[n + 1] = kClipEndId;
    return row;
}

GPT2BPEEncoder::GPT2BPEEncoder() : tables_(builtin_tables()) {}

GPT2BPEEncoder::GPT2BPEEncoder(const Vocabulary& vocabulary, const MergeRanks& merge_ranks,
                               const std::string& separator, const ByteTable& byte_table) {
    // Filled through a non-const pointer and stored in tables_ only when complete; if an entry is
    // refused on the way, the constructor throws and no encoder exists.
    auto t = std::make_shared<Tables>(separator);
    t->merges.reserve(merge_ranks.size());
    for (const auto& [piece, id] : vocabulary) t->add_piece(piece, id);
    for (const auto& [key, rank] : merge_ranks) t->add_merge(key, rank);
    for (const auto& [byte, symbol] : byte_table) t->add_byte(byte, symbol);
    tables_ = std::move(t);
}

GPT2BPEEncoder::~GPT2BPEEncoder() = default;

namespace {

// Reads one flat JSON object ("key": number or "key": "text") straight into the tables, without
// building a document first: the built-in texts are 2.3 MB.
class FlatObjectReader : public nlohmann::json_sax<nlohmann::json> {
public:
    using OnNumber = std::function<void(const std::string&, int64_t)>;
    using OnText = std::function<void(const std::string&, const std::string&)>;
    FlatObjectReader(OnNumber on_number, OnText on_text)
        : on_number_(std::move(on_number)), on_text_(std::move(on_text)) {}

    // The parser reports a key before its value, so the name is kept here until the value's
    // callback needs it, and fail also uses it to say where the data went wrong.
    bool key(string_t& k) override {
        key_ = std::move(k);
        return true;
    }
    bool number_integer(number_integer_t v) override { return number(static_cast<int64_t>(v)); }
    bool number_unsigned(number_unsigned_t v) override {
        // The parser delivers non-negative integers through this callback, and a value above the
        // signed maximum would turn negative in the cast below.
        if (v > static_cast<number_unsigned_t>(std::numeric_limits<int64_t>::max())) return fail("number out of range");
        return number(static_cast<int64_t>(v));
    }
    bool string(string_t& v) override {
        if (depth_ != 1 || !on_text_) return fail("unexpected text");
        on_text_(key_, v);
        return true;
    }
    // Depth 1 is the one outer object. A second opening brace makes it 2 and is refused, and a
    // bare value outside the object is refused by the depth_ != 1 tests.
    bool start_object(std::size_t) override { return ++depth_ == 1 ? true : fail("nested object"); }
    bool end_object() override {
        --depth_;
        return true;
    }
    bool null() override { return fail("unexpected null"); }
    bool boolean(bool) override { return fail("unexpected truth value"); }
    bool number_float(number_float_t, const string_t&) override { return fail("unexpected fraction"); }
    bool binary(binary_t&) override { return fail("unexpected binary value"); }
    bool start_array(std::size_t) override { return fail("unexpected array"); }
    bool end_array() override { return fail("unexpected array"); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
        quelt::ml_core::raise_logged<std::invalid_argument>("tokenizer data: {}", e.what());
    }

private:
    bool number(int64_t v) {
        if (depth_ != 1 || !on_number_) return fail("unexpected number");
        on_number_(key_, v);
        return true;
    }
    // Declared bool so that callbacks can return it, yet it leaves by exception and not by value.
    // Bad data therefore surfaces as std::invalid_argument instead of a quietly stopped parse.
    bool fail(const std::string& what) {
        quelt::ml_core::raise_logged<std::invalid_argument>("tokenizer data: {} at key {}", what, key_);
    }
    OnNumber on_number_;
    OnText on_text_;
    std::string key_;
    int depth_ = 0;
};

// An empty callback means that kind of value is not accepted, so passing {} for on_text makes any
// text an error. The result of sax_parse can be ignored because the reader's failures throw.
void read_flat_object(std::string_view json, FlatObjectReader::OnNumber on_number, FlatObjectReader::OnText on_text) {
    FlatObjectReader reader(std::move(on_number), std::move(on_text));
    nlohmann::json::sax_parse(json.begin(), json.end(), &reader);
}

}  // namespace

// The CLIP tables are parsed once per process, on first use, and shared by every encoder.
std::shared_ptr<const GPT2BPEEncoder::Tables> GPT2BPEEncoder::builtin_tables() {
    static std::mutex mutex;
    static std::shared_ptr<const GPT2BPEEncoder::Tables> tables;
    // Held during the parse as well, so threads that arrive together on first use wait for one set
    // of tables instead of each building their own.
    std::lock_guard<std::mutex> lock(mutex);
    if (!tables) {
        // A throwing parse leaves `tables` empty, so the next use tries again and raises again.
        auto t = std::make_shared<Tables>(std::string(1, '\x01'));
        t->symbol_of.reserve(110000);
        t->text.reserve(110000);
        t->vocab_id.reserve(110000);
        t->merges.reserve(49000);
        read_flat_object(data::clip_vocabulary(), [&t](const std::string& k, int64_t id) { t->add_piece(k, id); }, {});
        read_flat_object(data::clip_merges(), [&t](const std::string& k, int64_t rank) { t->add_merge(k, rank); }, {});
        read_flat_object(data::clip_byte_table(), {}, [&t](const std::string& k, const std::string& symbol) {
            size_t used = 0;
            const int value = std::stoi(k, &used);
            // stoi stops at the first character that is no digit: "12a" gives 12 with used = 2,
            // while the key has 3 characters, so it is refused. A key with no number at its start
            // makes stoi itself throw.
            if (used != k.size())
                quelt::ml_core::raise_logged<std::invalid_argument>("byte table key is not a number: {}", k);
            t->add_byte(value, symbol);
        });
        tables = std::move(t);
    }
    return tables;
}

// append_word_ids reads this flag to recognise special tokens and to mark the last byte of a word.
// bpe does not consult it; there the marking comes from bpe_with_rules.
void GPT2BPEEncoder::use_clip_rules() { clip_rules_ = true; }

int64_t GPT2BPEEncoder::unknown_pair_rank() const { return tables_->unknown_pair_rank; }
const std::string& GPT2BPEEncoder::separator() const { return tables_->separator; }
size_t GPT2BPEEncoder::vocabulary_size() const { return tables_->vocabulary_size; }

std::vector<std::string> GPT2BPEEncoder::byte_encode(std::string_view word) const {
    std::vector<std::string> symbols;
    symbols.reserve(word.size());
    for (unsigned char b : word) {
        const int32_t s = tables_->byte_symbol[b];
        if (s < 0) quelt::ml_core::raise_logged<std::out_of_range>("byte without a symbol: {}", b);
        symbols.push_back(tables_->text[static_cast<size_t>(s)]);
    }
    return symbols;
}

// Unlike split_pair, this does not raise on a key without a separator: that, a part the tables do
// not know and a pair without a merge all give unknown_pair_rank.
int64_t GPT2BPEEncoder::rank_of(const std::string& pair_key) const {
    const size_t at = tables_->separator.empty() ? std::string::npos : pair_key.find(tables_->separator);
    if (at == std::string::npos) return tables_->unknown_pair_rank;
    const int32_t a = tables_->find(pair_key.substr(0, at));
    const int32_t b = tables_->find(pair_key.substr(at + tables_->separator.size()));
    if (a < 0 || b < 0) return tables_->unknown_pair_rank;
    const auto* m = tables_->merges.find(Tables::key_of(a, b));
    return m ? m->rank : tables_->unknown_pair_rank;
}

std::string GPT2BPEEncoder::lowest_ranked_pair(const std::vector<std::string>& pairs) const {
    std::string best;
    int64_t best_rank = std::numeric_limits<int64_t>::max();
    for (const auto& p : pairs) {
        const int64_t r = rank_of(p);
        // The strict comparison keeps the first of equal ranks. A list in which no pair has a
        // merge still returns its first pair, with unknown_pair_rank, so a caller has to check
        // rank_of before merging; only an empty list gives an empty string.
        if (r < best_rank) {
            best_rank = r;
            best = p;
        }
    }
    return best;
}

// Each round finds the lowest-ranked pair in the word and replaces it, until no neighbouring pair
// has a merge. Every round that replaces something shortens the word by at least one, so the loop
// ends. Words of one symbol or none are left as they are.
void GPT2BPEEncoder::merge(std::vector<int32_t>& word) const {
    const auto& merges = tables_->merges;
    while (word.size() > 1) {
        int64_t best_rank = std::numeric_limits<int64_t>::max();
        int32_t first = -1, second = -1, result = -1;
        for (size_t i = 0; i + 1 < word.size(); ++i) {
            if (word[i] < 0 || word[i + 1] < 0) continue;
            const auto* m = merges.find(Tables::key_of(word[i], word[i + 1]));
            if (m && m->rank < best_rank) {
                best_rank = m->rank;
                first = word[i];
                second = word[i + 1];
                result = m->result;
            }
        }
        if (first < 0) return;
        // Every occurrence of the pair, left to right, without overlaps.
        size_t out = 0;
        // Rewrites in place: `out` cannot overtake `i`, so no symbol is overwritten before it is
        // read. For the pair (a, a), the word a a a becomes aa a, because the first match uses up
        // two symbols.
        for (size_t i = 0; i < word.size();) {
            if (i + 1 < word.size() && word[i] == first && word[i + 1] == second) {
                word[out++] = result;
                i += 2;
            } else {
                word[out++] = word[i++];
            }
        }
        word.resize(out);
    }
}

std::vector<std::string> GPT2BPEEncoder::bpe(const std::vector<std::string>& symbols) const {
    // Symbols the tables do not know cannot merge; they keep their text on a side list.
    std::vector<int32_t> word;
    std::vector<std::string> unknown;
    word.reserve(symbols.size());
    for (const auto& s : symbols) {
        const int32_t id = tables_->find(s);
        if (id >= 0) {
            word.push_back(id);
        } else {
            unknown.push_back(s);
            // The first unknown text becomes -1, the second -2, so they cannot collide with symbol
            // indices, which start at 0. The way back is -id - 1: -2 finds unknown[1].
            word.push_back(-static_cast<int32_t>(unknown.size()));
        }
    }
    merge(word);
    std::vector<std::string> pieces;
    pieces.reserve(word.size());
    for (int32_t id : word)
        pieces.push_back(id >= 0 ? tables_->text[static_cast<size_t>(id)] : unknown[static_cast<size_t>(-id - 1)]);
    return pieces;
}

std::vector<std::string> GPT2BPEEncoder::bpe_with_rules(const std::vector<std::string>& symbols) const {
    const std::string word = join_symbols(symbols);
    // A special token is returned whole, without an end mark, and has to be recognised before the
    // mark is added, since the marked text would no longer equal it.
    if (special_tokens().count(word)) return {word};
    if (symbols.empty()) return {};
    std::vector<std::string> marked = symbols;
    marked.back() += kEndOfWord;
    // The qualified name runs the plain merge of the base class. CLIPEncoder::bpe calls this
    // method, so ending up there again would recurse without end.
    return GPT2BPEEncoder::bpe(marked);
}

// Appends the ids of one word to `out`. An empty word adds nothing, and a byte without a symbol or
// a final symbol without a vocabulary id raises std::out_of_range. Ids appended before the failing
// symbol stay in `out`.
void GPT2BPEEncoder::append_word_ids(std::string_view word, std::vector<int64_t>& out) const {
    if (word.empty()) return;
    const Tables& t = *tables_;
    if (clip_rules_ && special_tokens().count(std::string(word))) {
        const int32_t s = t.find(std::string(word));
        if (s < 0 || t.vocab_id[static_cast<size_t>(s)] < 0)
            quelt::ml_core::raise_logged<std::out_of_range>("piece not in the vocabulary: {}", word);
        out.push_back(t.vocab_id[static_cast<size_t>(s)]);
        return;
    }
    // Keeps its capacity from word to word, and each thread has its own, so concurrent encodes do
    // not share it. It must be cleared first because it still holds the previous word.
    thread_local std::vector<int32_t> symbols;
    symbols.clear();
    for (size_t i = 0; i < word.size(); ++i) {
        const auto b = static_cast<unsigned char>(word[i]);
        const bool last = i + 1 == word.size();
        // Under CLIP rules the last byte takes its "</w>" form before merging, so merges can tell
        // a word's end from its middle. A word of one byte uses the end form at once.
        const int32_t s = clip_rules_ && last ? t.byte_symbol_end[b] : t.byte_symbol[b];
        if (s < 0) quelt::ml_core::raise_logged<std::out_of_range>("byte without a symbol: {}", b);
        symbols.push_back(s);
    }
    merge(symbols);
    for (int32_t s : symbols) {
        const int64_t id = t.vocab_id[static_cast<size_t>(s)];
        if (id < 0)
            quelt::ml_core::raise_logged<std::out_of_range>("piece not in the vocabulary: {}",
                                                            t.text[static_cast<size_t>(s)]);
        out.push_back(id);
    }
}

std::vector<int64_t> GPT2BPEEncoder::encode(std::string_view text) const {
    std::vector<int64_t> ids;
    for (const auto& word : pre_tokenize(text)) append_word_ids(word, ids);
    return ids;
}

namespace {

// Calls `on_match` (match, rest of the text) for every successive non-empty match; the callback
// may move the rest back over bytes it wants matched again.
template <class OnMatch>
std::vector<std::string> split_by(const Regex& pattern, std::string_view text, OnMatch&& on_match) {
    // Ends at the end of the text, at the first failed match or at an empty match; without that
    // last test an empty match could repeat forever.
    std::vector<std::string> words;
    std::string_view match;
    std::string_view rest = text;
    while (!rest.empty() && pattern.next_match(rest, match) && !match.empty()) on_match(match, rest, words);
    return words;
}

}  // namespace

std::vector<std::string> GPT2BPEEncoder::pre_tokenize(std::string_view text) const {
    // The pattern has no look-ahead, so a white-space run before a word is handed back one
    // space short: that last space is matched again with the word (" ?\pL+" and the like).
    std::vector<char32_t> cps;
    return split_by(gpt2_pattern(), text,
                    [&cps](std::string_view match, std::string_view& rest, std::vector<std::string>& words) {
                        cps.clear();
                        decode_utf8(match, cps);
                        // White space at the very end of the text has no word to lend its last
                        // space to, so it stays one word, as does a match that contains anything
                        // else.
                        if (rest.empty() || !std::all_of(cps.begin(), cps.end(), is_unicode_space)) {
                            words.emplace_back(match);
                            return;
                        }
                        // All but the last character form one word; a last space is matched again with the
                        // word after it, any other last character is a word of its own.
                        std::string last;
                        // Encoded again to learn its length in bytes, which is what substr counts:
                        // U+3000 is one character but three bytes. With three spaces before b, the
                        // first two become a word and the third is given back, so the next match
                        // is " b".
                        append_utf8(cps.back(), last);
                        if (cps.size() > 1) words.emplace_back(match.substr(0, match.size() - last.size()));
                        // Stepping back one byte is exact here, because U+0020 takes a single byte
                        // and the match ends right where `rest` begins.
                        if (cps.back() == U' ')
                            rest = std::string_view(rest.data() - 1, rest.size() + 1);
                        else
                            words.push_back(std::move(last));
                    });
}

std::vector<std::string> GPT2BPEEncoder::clip_pre_tokenize(std::string_view text) const {
    return split_by(
        clip_pattern(), text,
        [](std::string_view match, std::string_view&, std::vector<std::string>& words) { words.emplace_back(match); });
}

namespace {

// Letters that have case (upper, lower or title case, or a case mapping of their own).
bool is_cased(char32_t cp) {
    const auto c = static_cast<utf8proc_int32_t>(cp);
    switch (utf8proc_category(c)) {
        case UTF8PROC_CATEGORY_LU:
        case UTF8PROC_CATEGORY_LL:
        case UTF8PROC_CATEGORY_LT: return true;
        // Catches characters outside the letter categories that still have a case mapping, such as
        // the circled capital U+24B6, whose lower-case form is U+24D0.
        default: return utf8proc_tolower(c) != c || utf8proc_toupper(c) != c;
    }
}

// Marks, format characters, modifiers and the in-word punctuation that case rules look through.
bool is_case_ignorable(char32_t cp) {
    switch (cp) {
        case 0x27:
        case 0x2E:
        case 0x3A:
        case 0xB7:
        case 0x387:
        case 0x5F4:
        case 0x2018:
        case 0x2019:
        case 0x2024:
        case 0x2027:
        case 0xFE13:
        case 0xFE52:
        case 0xFE55:
        case 0xFF07:
        case 0xFF0E:
        case 0xFF1A: return true;
        default: break;
    }
    switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
        case UTF8PROC_CATEGORY_MN:
        case UTF8PROC_CATEGORY_ME:
        case UTF8PROC_CATEGORY_CF:
        case UTF8PROC_CATEGORY_LM:
        case UTF8PROC_CATEGORY_SK: return true;
        default: return false;
    }
}

// A capital sigma at the end of a word lower-cases to the final form: a cased letter comes
// before it and none after it (looking through case-ignorable characters both ways).
bool final_sigma(const std::vector<char32_t>& cps, std::size_t at) {
    std::size_t j = at;
    while (j > 0 && is_case_ignorable(cps[j - 1])) --j;
    if (j == 0 || !is_cased(cps[j - 1])) return false;
    std::size_t k = at + 1;
    while (k < cps.size() && is_case_ignorable(cps[k])) ++k;
    return k == cps.size() || !is_cased(cps[k]);
}

}  // namespace

// Full lower-casing (the special cases included), as the reference tokenizer's text cleaning.
std::string clip_clean_text(std::string_view text) {
    // Only these six ASCII characters are trimmed; other Unicode spaces, such as U+00A0, stay in
    // the text.
    const auto space = [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u == ' ' || u == '\t' || u == '\n' || u == '\v' || u == '\f' || u == '\r';
    };
    const auto trimmed = [&space](std::string s) {
        size_t b = 0, e = s.size();
        while (b < e && space(s[b])) ++b;
        while (e > b && space(s[e - 1])) --e;
        return s.substr(b, e - b);
    };
    // Pure ASCII, the empty text included, needs no repair or composition, and adding 32
    // lower-cases its letters: 'A' is 65 and 'a' is 97.
    if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        std::string lowered(text);
        for (auto& c : lowered)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
        return trimmed(std::move(lowered));
    }
    // Repair, compose (NFC) and lower-case, as the reference cleans text before encoding.
    std::vector<char32_t> cps;
    cps.reserve(text.size());
    decode_utf8(text, cps);
    // utf8proc_map refuses malformed UTF-8, so it gets the decoded text encoded afresh instead of
    // the caller's bytes.
    const std::string repaired = to_utf8(cps);
    utf8proc_uint8_t* composed = nullptr;
    const auto n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(repaired.data()),
                                static_cast<utf8proc_ssize_t>(repaired.size()), &composed,
                                static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
    // A negative count is an error code. cps then still holds the decoded text, which is
    // lower-cased without being composed.
    if (n >= 0) {
        cps.clear();
        decode_utf8(std::string_view(reinterpret_cast<const char*>(composed), static_cast<size_t>(n)), cps);
    }
    // utf8proc_map allocates the buffer for the caller to free; on failure the pointer is still
    // null, which free accepts.
    std::free(composed);
    std::string lowered;
    lowered.reserve(text.size());
    for (std::size_t i = 0; i < cps.size(); ++i) {
        const char32_t cp = cps[i];
        if (cp == 0x130) {
            // The one unconditional lower-case mapping to more than one code point.
            append_utf8(U'i', lowered);
            append_utf8(0x307, lowered);
            continue;
        }
        // utf8proc_tolower sees one code point without its neighbours, so the choice between the
        // two small sigmas is made here. It looks at cps, which is still in its original case, not
        // at the output.
        if (cp == 0x3A3) {
            append_utf8(final_sigma(cps, i) ? 0x3C2 : 0x3C3, lowered);
            continue;
        }
        const auto low = cp < 0x80 ? (cp >= 'A' && cp <= 'Z' ? cp + 32 : cp)
                                   : static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(cp)));
        append_utf8(low, lowered);
    }
    return trimmed(std::move(lowered));
}

CLIPEncoder::CLIPEncoder() { use_clip_rules(); }

std::vector<std::string> CLIPEncoder::pre_tokenize(std::string_view text) const { return clip_pre_tokenize(text); }

std::vector<std::string> CLIPEncoder::bpe(const std::vector<std::string>& symbols) const {
    return bpe_with_rules(symbols);
}

// Cleaning has to come first: splitting and the byte lookup work on the text as they get it, so a
// capital would otherwise lead to other symbols.
std::vector<int64_t> CLIPEncoder::encode(std::string_view text) const {
    return GPT2BPEEncoder::encode(clip_clean_text(text));
}

CLIPRowEncoder::CLIPRowEncoder(bool with_zero_padded_row) : with_zero_padded_row(with_zero_padded_row) {}

// Returns one row of kClipRowLength ids, padded with the end id, or two such rows back to back.
// The second holds the same ids and differs only after its end id, where it has zeros.
std::vector<int64_t> CLIPRowEncoder::encode_padded(std::string_view text) const {
    const auto ids = encoder.encode(text);
    auto rows = make_clip_row(ids, kClipEndId);
    if (with_zero_padded_row) {
        const auto second = make_clip_row(ids, 0);
        rows.insert(rows.end(), second.begin(), second.end());
    }
    return rows;
}

}  // namespace tokenizer
