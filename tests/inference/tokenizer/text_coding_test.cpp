// Text coding by tokenizer kind: ids, sizes and element types of each kind, and the errors.
#include <gtest/gtest.h>

#include "inference/tokenizer/tokenizers.hpp"
#include "quelt/core/error.hpp"
#include "quelt/logging.hpp"

namespace {

using Ids = std::vector<int64_t>;

// Checks text coding against literal ids, kind by kind. repeat and concat spell out the expected
// rows in reading order: start id, word ids, end id, padding. The later tests cut texts that are
// too long for a row, check that a refused kind both throws and logs the same text, and send chat
// ids through encoding and decoding.
Ids repeat(int64_t v, size_t n) { return Ids(n, v); }
Ids concat(std::initializer_list<Ids> parts) {
    Ids out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

TEST(TextCoding, EachKindGivesItsRowsSizesAndType) {
    struct Case {
        int32_t kind;
        std::string text;
        std::vector<int64_t> sizes;
        Ids values;
        bool is_int32;
    };
    const Ids hello_world{3306, 1002};
    // Each CLIP row must come to 77 ids. "Hello world" padded with end ids is 1 + 2 + 74, and
    // padded with zeros 1 + 2 + 1 + 73. The two-row kind lays its rows end to end: (1 + 76) + (2 +
    // 75) = 154.
    const Case cases[] = {
        {tokenizer::WORDPIECE, "hello", {1, 4}, {101, 7592, 1012, 102}, false},
        {tokenizer::CLIP_PAD_END, "", {1, 77}, concat({{49406}, repeat(49407, 76)}), false},
        {tokenizer::CLIP_PAD_END_AND_ZERO,
         "",
         {2, 77},
         concat({{49406}, repeat(49407, 76), {49406, 49407}, repeat(0, 75)}),
         false},
        {tokenizer::CLIP_PAD_END, "Hello world", {1, 77}, concat({{49406}, hello_world, repeat(49407, 74)}), false},
        {tokenizer::CLIP_PAD_ZERO,
         "Hello world",
         {1, 77},
         concat({{49406}, hello_world, {49407}, repeat(0, 73)}),
         false},
    };
    for (const auto& c : cases) {
        const auto ids = tokenizer::encode_token_ids(c.text, c.kind);
        EXPECT_EQ(ids.sizes, c.sizes) << c.kind;
        EXPECT_EQ(ids.values, c.values) << c.kind;
        EXPECT_EQ(ids.is_int32, c.is_int32) << c.kind;
    }
    const auto chat = tokenizer::encode_token_ids("hi", tokenizer::CHAT_TEMPLATE);
    EXPECT_TRUE(chat.is_int32);
    // The number of chat ids depends on the model's pieces, so the sizes are checked against the
    // values and not against a literal.
    EXPECT_EQ(chat.sizes, (std::vector<int64_t>{1, static_cast<int64_t>(chat.values.size())}));
    EXPECT_EQ(chat.values.front(), 1);  // "<s>", the model's beginning-of-text id
}

TEST(TextCoding, LongTextsAreCutToTheRow) {
    std::string words;
    for (int i = 0; i < 100; ++i) words += "cat ";
    const Ids cat = tokenizer::clip_encoder().encode("cat");
    // One id per word makes the 100 words 100 ids, more than the 75 that fit between the start and
    // end ids, and lets cat[0] stand for each of them.
    ASSERT_EQ(cat.size(), 1u);
    const auto pad_end = tokenizer::encode_token_ids(words, tokenizer::CLIP_PAD_END_AND_ZERO);
    const Ids row = concat({{49406}, repeat(cat[0], 75), {49407}});
    // A full row is 1 + 75 + 1 = 77 with no room for padding, so the row padded with end ids and
    // the row padded with zeros come out the same.
    EXPECT_EQ(pad_end.values, concat({row, row}));
    // Kind 3 with 80 ids: the start id, the first 75 ids and the end id.
    std::string eighty;
    for (int i = 0; i < 80; ++i) eighty += "cat ";
    EXPECT_EQ(tokenizer::encode_token_ids(eighty, tokenizer::CLIP_PAD_ZERO).values, row);
}

TEST(TextCoding, OtherKindsAreRefusedWithTheirTexts) {
    // Has to exist before the first refusal; both log checks below read from it.
    quelt::Logging::CaptureLog capture;
    try {
        tokenizer::encode_token_ids("x", 5);
        FAIL();
    } catch (const quelt::ml_core::QueltError& e) {
        EXPECT_STREQ(e.what(), "cannot encode this string");
    }
    EXPECT_TRUE(capture.contains("cannot encode this string"));
    try {
        tokenizer::decode_token_ids({49406, 49407}, tokenizer::CLIP_PAD_END);
        FAIL();
    } catch (const quelt::ml_core::QueltError& e) {
        EXPECT_STREQ(e.what(), "cannot decode this string");
    }
    EXPECT_TRUE(capture.contains("cannot decode this string"));
}

TEST(TextCoding, ChatTemplateRoundTripsOutputIds) {
    const auto ids = tokenizer::encode_token_ids("What is 2+2?", tokenizer::CHAT_TEMPLATE);
    // The encoder's result holds 64-bit values while decoding takes 32-bit ids, hence the narrowed
    // copy.
    const std::vector<int32_t> as32(ids.values.begin(), ids.values.end());
    EXPECT_EQ(tokenizer::decode_token_ids(as32, tokenizer::CHAT_TEMPLATE),
              std::string(tokenizer::kChatPrefix) + "What is 2+2?" + tokenizer::kChatSuffix);
}

}  // namespace
