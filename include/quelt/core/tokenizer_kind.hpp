// The kinds of built-in tokenizer, shared by the node values (text to tokenize) and the
// tokenizers themselves.
#pragma once

#include <cstdint>

namespace tokenizer {

// The built-in tokenizers, as carried in StringToTokenizeMessage.tokenizer and
// TokenizeToStringMessage.tokenizer.
enum AVAILABLE_TOKENIZER : int32_t {
    WORDPIECE = 0,              // 101, the text's ids, 102; sizes {1, n}
    CLIP_PAD_END = 1,           // 49406, at most 75 ids, 49407, padded with 49407; sizes {1, 77}
    CLIP_PAD_END_AND_ZERO = 2,  // row 1 as kind 1, row 2 the same ids padded with 0; sizes {2, 77}
    CLIP_PAD_ZERO = 3,          // 49406, the ids, 49407, cut or padded with 0 to 77; sizes {1, 77}
    CHAT_TEMPLATE = 4,          // 2, then the ids of the text in the chat template; sizes {1, n}, 32-bit
};

}  // namespace tokenizer
