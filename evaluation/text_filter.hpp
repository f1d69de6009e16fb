// The text filter that cleans text entering a graph through FromTextOp.
#pragma once

#include <string>
#include <vector>

namespace quelt {

// The filter's word list: lower-case words and phrases (letters a-z, words joined by single
// spaces), in the order the filter applies them. Embedded in the engine library, built when it
// is loaded, read-only afterwards.
extern const std::vector<std::string> offensive_words;

namespace ml_core {

// `text` with every listed entry that stands as a whole word or phrase deleted: an entry
// matches only between ECMAScript word boundaries (so "class" or "Scunthorpe" keep their
// letters), case-sensitively, byte for byte. Entries are applied in list order, each to the
// result of the previous; a removal leaves the characters around it as they were (no
// placeholder, spaces untouched). Thread-safe.
std::string filter_offensive_words(std::string text);

}  // namespace ml_core
}  // namespace quelt
