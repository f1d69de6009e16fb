#include "inference/tokenizer/data.hpp"

// The files are linked in as binary objects (see inference/CMakeLists.txt); the linker names
// their bounds _binary_<file name>_start and _end.
#define QUELT_TOKENIZER_BLOB(fn, sym)                                     \
    extern "C" const char _binary_##sym##_start[];                        \
    extern "C" const char _binary_##sym##_end[];                          \
    std::string_view fn() {                                               \
        return std::string_view(_binary_##sym##_start,                    \
                                static_cast<size_t>(_binary_##sym##_end - _binary_##sym##_start)); \
    }

namespace tokenizer {
namespace data {

QUELT_TOKENIZER_BLOB(clip_vocabulary, clip_vocab_json)
QUELT_TOKENIZER_BLOB(clip_merges, clip_merges_json)
QUELT_TOKENIZER_BLOB(clip_byte_table, clip_byte_table_json)
QUELT_TOKENIZER_BLOB(wordpiece_vocabulary, wordpiece_vocab_txt)
QUELT_TOKENIZER_BLOB(sentencepiece_model, sentencepiece_model)

}  // namespace data
}  // namespace tokenizer
