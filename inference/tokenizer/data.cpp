/*
 * Defines the accessors the header declares, each macro use pairing an accessor's name with the
 * name of its embedded data.
 */
#include "inference/tokenizer/data.hpp"

#include "core/embedded_data.hpp"

namespace tokenizer {
namespace data {

QUELT_EMBEDDED_DATA(clip_vocabulary, clip_vocab_json)
QUELT_EMBEDDED_DATA(clip_merges, clip_merges_json)
QUELT_EMBEDDED_DATA(clip_byte_table, clip_byte_table_json)
QUELT_EMBEDDED_DATA(wordpiece_vocabulary, wordpiece_vocab_txt)
QUELT_EMBEDDED_DATA(sentencepiece_model, sentencepiece_model)

}  // namespace data
}  // namespace tokenizer
