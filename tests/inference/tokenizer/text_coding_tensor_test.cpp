// The tensor form of text coding: element types, sizes and labels per kind, and decoding.
#include <gtest/gtest.h>

#include <ATen/core/Tensor.h>
#include <ATen/ops/stack.h>

#include "inference/tokenizer/sentencepiece.hpp"
#include "inference/tokenizer/text_coding.hpp"
#include "quelt/core/error.hpp"

namespace {

using quelt::ml_core::QueltTensor;

// Holds the tensor form of text coding to the plain id form: one text is encoded both ways, and
// the tensor's element type, sizes, labels and values must agree with the id result. values_of is
// the bridge between the two. It makes the tensor contiguous and 64-bit before copying its memory,
// so that 32-bit ids and strided views compare with a plain vector. The second test decodes ids
// from such a strided view and then checks the texts of the two refusals.
std::vector<int64_t> values_of(const QueltTensor& t) {
    const at::Tensor l = t.tensor.contiguous().to(at::kLong);
    return std::vector<int64_t>(l.data_ptr<int64_t>(), l.data_ptr<int64_t>() + l.numel());
}

TEST(TextCodingTensor, EveryKindGivesItsIdsTypeSizesAndLabels) {
    const std::string text = "A photo of a cat, smiling.";
    for (int32_t k = 0; k <= 4; ++k) {
        const auto kind = static_cast<tokenizer::AVAILABLE_TOKENIZER>(k);
        const auto want = tokenizer::encode_token_ids(text, kind);
        const QueltTensor t = quelt::ml_core::encode_string(text, kind);
        // Kind 4 is expected in 32-bit ids, as the chat template is at the end of this test; kinds
        // 0 to 3 stay 64-bit.
        EXPECT_EQ(t.tensor.scalar_type(), k == 4 ? at::kInt : at::kLong) << k;
        EXPECT_EQ(t.tensor.sizes().vec(), want.sizes) << k;
        EXPECT_EQ(values_of(t), want.values) << k;
        EXPECT_TRUE(t.tensor.device().is_cpu());
        EXPECT_EQ(t.order, quelt::ml_core::OrderEnum::BC);
        EXPECT_EQ(t.color_format, quelt::ml_core::ColorFormatEnum::ARBITRARY_CHANNELS);
        EXPECT_EQ(t.value_range, quelt::ml_core::ValueRangeEnum::UNKNOWN_VALUE_RANGE);
        EXPECT_EQ(values_of(quelt::ml_core::encode_text_to_tokenize({kind, text})), want.values) << k;
    }
    EXPECT_EQ(values_of(quelt::ml_core::encode_wordpiece(text)), tokenizer::encode_wordpiece_ids(text).values);
    EXPECT_EQ(quelt::ml_core::encode_clip_rows(text, false).tensor.sizes().vec(), (std::vector<int64_t>{2, 77}));
    EXPECT_EQ(values_of(quelt::ml_core::encode_clip(text)), tokenizer::encode_clip_ids(text).values);
    EXPECT_EQ(quelt::ml_core::encode_chat_template(text).tensor.scalar_type(), at::kInt);
}

TEST(TextCodingTensor, ChatIdsOfAnyLayoutAndTypeDecode) {
    const QueltTensor ids = quelt::ml_core::encode_chat_template("Where is the cat?");
    // A model may give 64-bit ids in a non-contiguous view.
    const at::Tensor long_ids = ids.tensor.to(at::kLong);
    // Stacking gives sizes {1, n, 2} with each id stored twice in a row, and the selection leaves
    // {1, n} with a stride of 2. A decoder that read n neighbouring values from memory would see
    // every id doubled.
    const at::Tensor wide = at::stack({long_ids, long_ids}, 2).select(2, 0);
    // Checked first, since a contiguous tensor would let the decoding pass without testing the
    // layout.
    ASSERT_FALSE(wide.is_contiguous());
    const QueltTensor out(wide, quelt::ml_core::OrderEnum::BC, quelt::ml_core::ColorFormatEnum::ARBITRARY_CHANNELS,
                          quelt::ml_core::ValueRangeEnum::UNKNOWN_VALUE_RANGE);
    EXPECT_EQ(quelt::ml_core::decode_tokens(out, tokenizer::CHAT_TEMPLATE),
              std::string(tokenizer::kChatPrefix) + "Where is the cat?" + tokenizer::kChatSuffix);
    try {
        quelt::ml_core::decode_tokens(out, tokenizer::CLIP_PAD_END);
        // FAIL() returns from the test and does not throw, so the catch clause sees just the
        // decoder's error.
        FAIL();
    } catch (const quelt::ml_core::QueltError& e) {
        EXPECT_STREQ(e.what(), "cannot decode this string");
    }
    try {
        quelt::ml_core::encode_string("x", static_cast<tokenizer::AVAILABLE_TOKENIZER>(9));
        FAIL();
    } catch (const quelt::ml_core::QueltError& e) {
        EXPECT_STREQ(e.what(), "cannot encode this string");
    }
}

}  // namespace
