// The tokenizers' own rules: pre-tokenizing, merging, WordPiece limits, the vocabulary table,
// the pattern holder and the SentencePiece status checks.
#include <gtest/gtest.h>

#include <sstream>

#include "inference/tokenizer/tokenizers.hpp"
#include "inference/tokenizer/utf8.hpp"

namespace {

using Ids = std::vector<int64_t>;
using Words = std::vector<std::string>;

// Fixes the rules of each tokenizer part by small literal cases, from cleaning and splitting
// through merging to the final ids. The CLIP tests use the shared built-in encoder, while the
// refusal tests build tiny encoders whose tables can be wrong on purpose. WordPiece, the UTF-8
// decoder, the pattern holder and SentencePiece follow in the same way. Errors are checked by type
// and exact text, so rewording a message means changing its case here. The last test feeds random
// bytes to three tokenizers and expects no exception.
TEST(ClipEncoder, LowerCasesSplitsPunctuationAndEndsEveryWord) {
    const auto& clip = tokenizer::clip_encoder();
    EXPECT_EQ(clip.pre_tokenize(tokenizer::clip_clean_text("A Photo, of CATS!")),
              (Words{"a", "photo", ",", "of", "cats", "!"}));
    EXPECT_EQ(clip.encode("A Photo, of CATS!"), (Ids{320, 1125, 267, 539, 3989, 256}));
    // byte_encode splits the word into symbols, and bpe merges them until what is left is the
    // whole word with its end mark.
    for (const auto& piece : clip.bpe(clip.byte_encode("photo"))) EXPECT_EQ(piece, "photo</w>");
    EXPECT_EQ(clip.bpe({"x"}), (Words{"x</w>"}));
    EXPECT_EQ(clip.encode("x"), (Ids{343}));
}

TEST(ClipEncoder, SpecialTokensStayWholeAndTrimmingChangesNothing) {
    const auto& clip = tokenizer::clip_encoder();
    EXPECT_EQ(clip.encode("a <|startoftext|> b"), (Ids{320, 49406, 321}));
    // The text is lower-cased before special tokens are looked for, so the upper-case spelling
    // still gives the single id.
    EXPECT_EQ(clip.encode("<|ENDOFTEXT|>"), (Ids{49407}));
    // A special token is passed through whole and gets no "</w>", unlike the "x" of the test
    // above.
    EXPECT_EQ(clip.bpe({"<|startoftext|>"}), (Words{"<|startoftext|>"}));
    EXPECT_EQ(clip.encode("  \t hello world \t "), clip.encode("hello world"));
    EXPECT_TRUE(clip.encode("").empty());
}

TEST(ClipEncoder, UnicodeCaseAndWhiteSpaceFollowTheReference) {
    const auto& clip = tokenizer::clip_encoder();
    EXPECT_EQ(clip.encode("ÀÉÎ"), clip.encode("àéî"));
    EXPECT_EQ(clip.encode("cafe\u0301"), clip.encode("caf\u00e9"));  // composed first
    // A no-break space and an ideographic space separate words like a space.
    EXPECT_EQ(clip.encode("one\u00a0two\u3000three"), clip.encode("one two three"));
}

// Full lower-casing: the capital I with dot becomes i followed by a combining dot, and a
// capital sigma at a word's end becomes the final sigma, as the reference's cleaning does.
TEST(ClipEncoder, SpecialCaseMappingsFollowTheReference) {
    const auto& clip = tokenizer::clip_encoder();
    const struct {
        const char* text;
        const char* lowered;
    } cases[] = {
        {"\u0130stanbul'da I\u015eIK \u0131l\u0131k", "i\u0307stanbul'da i\u015fik \u0131l\u0131k"},
        {"D\u0130YARBAKIR", "di\u0307yarbakir"},
        {"\u039f\u0394\u039f\u03a3", "\u03bf\u03b4\u03bf\u03c2"},
        {"\u039f\u0394\u039f\u03a3. \u03a3\u0391", "\u03bf\u03b4\u03bf\u03c2. \u03c3\u03b1"},
        {"\u03a3", "\u03c3"},
        {"\u0391\u03a3\u0301\u0391", "\u03b1\u03c3\u0301\u03b1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(tokenizer::clip_clean_text(c.text), c.lowered);
        EXPECT_EQ(clip.encode(c.text), clip.encode(c.lowered));
    }
    // Dropping the combining dot would make these two words encode alike.
    EXPECT_NE(clip.encode("\u0130stanbul"), clip.encode("istanbul"));
}

TEST(Gpt2PreTokenizer, WhiteSpaceGoesToTheNextWord) {
    const auto& enc = tokenizer::clip_encoder();  // any encoder: the base pre-tokenizer is not virtual-dispatched here
    const auto pre = [&](const std::string& t) { return enc.GPT2BPEEncoder::pre_tokenize(t); };
    // Of several spaces the last one joins the next word and those before it form a piece of their
    // own.
    EXPECT_EQ(pre("a  b"), (Words{"a", " ", " b"}));
    // Only a plain space is taken along by the next word; the line feed stays a separate piece.
    EXPECT_EQ(pre("a \nb"), (Words{"a", " ", "\n", "b"}));
    EXPECT_EQ(pre("a   "), (Words{"a", "   "}));
    EXPECT_EQ(pre("Hello world's"), (Words{"Hello", " world", "'s"}));
    // The second space takes the apostrophe with it as punctuation, so 's is no longer recognised
    // as an ending, as it is in "world's".
    EXPECT_EQ(pre("x  's"), (Words{"x", " ", " '", "s"}));
    EXPECT_EQ(pre("a\u3000b"), (Words{"a", "\u3000", "b"}));
}

TEST(BpeMergeLoop, RanksAndPairsBehaveAsDocumented) {
    const auto& enc = tokenizer::clip_encoder();
    // The rank given to any pair that is not in the merge table. A string of three symbols or one
    // without a separator gets it too and does not throw.
    EXPECT_EQ(enc.unknown_pair_rank(), 48895);
    EXPECT_EQ(enc.vocabulary_size(), 49408u);
    EXPECT_EQ(enc.rank_of(std::string("i\x01n")), 0);
    EXPECT_EQ(enc.rank_of(std::string("q\x01q\x01q")), 48895);
    EXPECT_EQ(enc.rank_of("no separator"), 48895);
    // The second pair wins because its rank is 0; the order of the list does not decide.
    EXPECT_EQ(enc.lowest_ranked_pair({std::string("t\x01h"), std::string("i\x01n")}), std::string("i\x01n"));
    // The neighbours in a b a b are a|b, b|a and a|b again, and the repeated pair is listed once.
    EXPECT_EQ(tokenizer::get_pairs({"a", "b", "a", "b"}, "|"), (Words{"a|b", "b|a"}));
    EXPECT_EQ(tokenizer::split_pair("ab|cd", "|"), (std::pair<std::string, std::string>{"ab", "cd"}));
    // The search starts at position 1, so the "a" at 0 is passed over. A symbol that is not found
    // gives the list's size, which is 2 in the next case.
    EXPECT_EQ(tokenizer::index_of({"a", "b", "a"}, "a", 1), 2u);
    EXPECT_EQ(tokenizer::index_of({"a", "b"}, "c", 0), 2u);
    EXPECT_EQ(tokenizer::join_symbols({"ab", "c"}), "abc");
}

TEST(BpeMergeLoop, BadTablesAndPiecesAreRefused) {
    try {
        tokenizer::split_pair("abcd", "|");
        FAIL();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "merge without separator: abcd");
    }
    try {
        tokenizer::GPT2BPEEncoder({}, {}, "\x01", {{256, "x"}});
        FAIL();
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "byte table key out of range: 256");
    }
    // A merge result that is not in the vocabulary, and a byte without a symbol.
    tokenizer::GPT2BPEEncoder tiny({{"a", 0}, {"b", 1}}, {{std::string("a\x01") + "b", 0}}, "\x01",
                                   {{'a', "a"}, {'b', "b"}});
    // No merge exists for "b" followed by "a", so the word stays two pieces with ids 1 and 0. In
    // "ab" the merge applies and makes a piece that has no id.
    EXPECT_EQ(tiny.encode("ba"), (Ids{1, 0}));
    try {
        tiny.encode("ab");
        FAIL();
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "piece not in the vocabulary: ab");
    }
    try {
        // The byte table has entries for 'a' and 'b' only; 'c' is byte 99, the number in the
        // message.
        tiny.encode("c");
        FAIL();
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "byte without a symbol: 99");
    }
}

TEST(ClipRows, RowsKeepStartAtMost75IdsAndEnd) {
    const Ids three{1, 2, 3};
    const auto row = tokenizer::make_clip_row(three, 0);
    ASSERT_EQ(row.size(), 77u);
    EXPECT_EQ((Ids(row.begin(), row.begin() + 5)), (Ids{49406, 1, 2, 3, 49407}));
    // 1 start id + 3 ids + 1 end id leave 77 - 5 = 72 places for the padding value 0.
    EXPECT_EQ(std::count(row.begin(), row.end(), 0), 72);
    const auto long_row = tokenizer::make_clip_row(Ids(100, 7), 49407);
    EXPECT_EQ(long_row.front(), 49406);
    // Of the 100 ids the first 75 are kept, which leaves the last place for the end id.
    EXPECT_EQ(std::count(long_row.begin(), long_row.end(), 7), 75);
    EXPECT_EQ(long_row.back(), 49407);
}

TEST(WordPiece, TextsFollowTheBertRules) {
    struct Case {
        std::string text;
        Ids ids;
    };
    // Every case is framed by 101 and 102. A "." (1012) is added unless the text already ends in
    // one: the empty text gives it alone, and "hello." does not get a second. The run of 101
    // letters is one past the word limit and becomes the single unknown id 100.
    const Case cases[] = {
        {"Héllo, WORLD", {101, 7592, 1010, 2088, 1012, 102}},  // accent stripped, comma and "." added
        {"明天", {101, 1865, 1811, 1012, 102}},                // two ideographs, two tokens
        {"unaffable", {101, 14477, 20961, 3468, 1012, 102}},   // pieces with "##"
        {"tab\tline\nfeed", {101, 21628, 2240, 5438, 1012, 102}},
        {"", {101, 1012, 102}},
        {"hello.", {101, 7592, 1012, 102}},
        {std::string(101, 'a'), {101, 100, 1012, 102}},
    };
    for (const auto& c : cases) EXPECT_EQ(tokenizer::wordpiece_encode(c.text), c.ids) << c.text;
    const auto hundred = tokenizer::wordpiece_encode(std::string(100, 'a'));
    // The pieces cover 3 + 48 * 2 + 1 = 100 letters in 50 tokens; the full stop and the two
    // framing ids make 53. A word of exactly 100 letters is therefore still split.
    EXPECT_EQ(hundred.size(), 53u);  // "aaa", 48 × "##aa", "##a", ".", framed
    // 60 Cyrillic letters are 120 bytes but 60 characters: split into pieces, not "[UNK]".
    std::string cyrillic;
    for (int i = 0; i < 30; ++i) cyrillic += "да";
    const auto pieces = tokenizer::wordpiece_tokenizer().tokenize(cyrillic);
    EXPECT_GT(pieces.size(), 1u);
    EXPECT_NE(pieces.front(), "[UNK]");
}

TEST(WordPiece, NoPieceAtSomePositionGivesOneUnknownToken) {
    tokenizer::WordPieceTokenizer wp({"[UNK]", "ab", "##c"}, true, "[UNK]");
    // "ABC" is lower-cased first and matches like "abc". In "abd" the piece "ab" fits but nothing
    // covers the "d", so the whole word becomes one unknown token and "ab" is not kept.
    EXPECT_EQ(wp.tokenize("abc ABC abd"), (Words{"ab", "##c", "ab", "##c", "[UNK]"}));
    // Ids are the positions in the vocabulary list: "[UNK]" is 0, "ab" 1 and "##c" 2.
    EXPECT_EQ(wp.tokenize_to_ids("abc"), (Ids{1, 2}));
}

TEST(WordPiece, VocabularyReadsLinesOnceAndKeepsMemoryProportional) {
    std::istringstream in("a\nb\n\na\nc\n");
    // The empty line is kept as the entry "\n" and the second "a" is dropped, so "c" takes
    // position 3. Ids are positions, which makes both rules matter for every later token.
    EXPECT_EQ(tokenizer::read_vocabulary_lines(in), (Words{"a", "b", "\n", "c"}));
    tokenizer::Vocabulary vocab({"x", "y", "x"});
    EXPECT_EQ(vocab.size(), 2u);
    EXPECT_EQ(vocab.id_of("y"), 1);
    EXPECT_FALSE(vocab.contains("z"));
    try {
        vocab.id_of("z");
        FAIL();
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "token not in the vocabulary: z");
    }
    // With a default id an unknown token gives that id, where the vocabulary above throws.
    EXPECT_EQ(tokenizer::Vocabulary({"x"}, 5).id_of("z"), 5);
    const auto& builtin = tokenizer::wordpiece_tokenizer().vocabulary();
    EXPECT_EQ(builtin.size(), 30522u);
    EXPECT_EQ(builtin.token(0), "[PAD]");
    EXPECT_EQ(builtin.id_of("[UNK]"), 100);
    // The bound allows about 68 bytes for each of the 30522 tokens.
    EXPECT_LT(builtin.memory_size(), 2u * 1024 * 1024);
    EXPECT_EQ(tokenizer::split(" a  b ", ' '), (Words{"a", "b"}));
}

TEST(Utf8, IllFormedSequencesBecomeOneReplacementPerMaximalSubpart) {
    struct Case {
        std::string bytes;
        std::u32string code_points;
    };
    // One replacement stands for the longest start of a valid sequence. E2 82 could still have
    // become a character and gives one. C0 can never begin a sequence, so C0 AF gives two. ED A0
    // would be a surrogate and F4 90 a value past U+10FFFF, so each of their bytes counts alone.
    // The first text is written in two literals because "\xffb" would be read as a single longer
    // escape.
    const Case cases[] = {
        {"a\xff"
         "b",
         U"a\uFFFDb"},
        {"\xe2\x82", U"\uFFFD"},
        {"\xc0\xaf", U"\uFFFD\uFFFD"},
        {"\xed\xa0\x80", U"\uFFFD\uFFFD\uFFFD"},
        {"\xf0\x9f\x98\x80", U"\U0001F600"},
        {"\xf4\x90\x80\x80", U"\uFFFD\uFFFD\uFFFD\uFFFD"},
    };
    for (const auto& c : cases) {
        std::vector<char32_t> out;
        tokenizer::decode_utf8(c.bytes, out);
        EXPECT_EQ(std::u32string(out.begin(), out.end()), c.code_points);
    }
    // 0xD800 is a surrogate and has no UTF-8 form; it is written as U+FFFD, the bytes EF BF BD.
    EXPECT_EQ(tokenizer::to_utf8({0x48, 0xE9, 0x20AC, 0x1F600, 0xD800}),
              "H\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xef\xbf\xbd");
}

TEST(Regex, FindAndConsumeWalksTheMatchesAndSkipsTheRest) {
    tokenizer::Regex digits("([0-9]+)");
    std::string_view input = "ab 12 cd 345";
    std::string out;
    Words found;
    while (digits.find_and_consume(input, out)) found.push_back(out);
    EXPECT_EQ(found, (Words{"12", "345"}));
    std::string_view none = "no digits";
    EXPECT_FALSE(digits.find_and_consume(none, out));
    // A failed search leaves the view as it was, while a match moves it past the matched text,
    // which is what ends the loop above.
    EXPECT_EQ(none, "no digits");
    try {
        tokenizer::Regex bad("(unclosed");
        FAIL();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "cannot compile pattern (unclosed: missing ): (unclosed");
    }
}

TEST(SentencePiece, ChatTemplateFramesTheTextAndStatusesAreChecked) {
    const auto& sp = tokenizer::sentencepiece_processor();
    const auto empty = tokenizer::chat_template_ids(sp, "");
    ASSERT_FALSE(empty.empty());
    // The model's own beginning-of-text id comes first: "<s>" is 1 in the built-in model (2 is "</s>").
    EXPECT_EQ(empty.front(), 1);
    // The markers are single pieces.
    EXPECT_EQ(std::count(empty.begin(), empty.end(), 32000), 3);
    // The text is empty here, so all these counts come from the template itself.
    EXPECT_EQ(std::count(empty.begin(), empty.end(), 32001), 2);
    EXPECT_EQ(std::count(empty.begin(), empty.end(), 32002), 2);
    // Ids run from 0 to 32002, so the last marker is also the last id, and 99999 below lies
    // outside.
    EXPECT_EQ(tokenizer::sentencepiece_vocabulary_size(sp), 32003);
    try {
        tokenizer::sentencepiece_decode(sp, {1, 99999});
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "sentencepiece decode failed: Out of range: Invalid id: 99999");
    }
}

}  // namespace

namespace {

// Arbitrary bytes (ill-formed UTF-8, control characters, NUL) never make a tokenizer fail.
TEST(AnyBytes, EveryTokenizerAcceptsThem) {
    // A fixed seed gives the same 300 texts on each run, so a failure can be repeated. The
    // generator shifts and xors its state, and would stay at 0 for ever if started there.
    uint64_t state = 0x9E3779B97F4A7C15ull;
    const auto next = [&state] {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    };
    for (int n = 0; n < 300; ++n) {
        // Lengths run from 0 to 199, so the empty text can occur as well.
        std::string text(next() % 200, '\0');
        for (auto& c : text) c = static_cast<char>(next() & 0xFF);
        EXPECT_NO_THROW(tokenizer::clip_encoder().encode(text));
        EXPECT_NO_THROW(tokenizer::wordpiece_encode(text));
        EXPECT_NO_THROW(tokenizer::chat_template_ids(tokenizer::sentencepiece_processor(), text));
        const auto ids = tokenizer::wordpiece_encode(text);
        // The two framing ids are present even for an empty text, so front() and back() have
        // something to read.
        EXPECT_EQ(ids.front(), 101);
        EXPECT_EQ(ids.back(), 102);
    }
}

}  // namespace
