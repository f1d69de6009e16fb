// UTF-8 decoding with repair and encoding, shared by the tokenizers.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tokenizer {

constexpr char32_t kReplacementCharacter = 0xFFFD;

// Appends the code points of `text` to `out`. Each ill-formed sequence becomes one U+FFFD per
// maximal subpart (the usual repair of text decoders), so one bad byte never drops the text.
void decode_utf8(std::string_view text, std::vector<char32_t>& out);

// Appends the UTF-8 form of `cp`; a value that is no Unicode scalar value (a surrogate or
// above U+10FFFF) is written as U+FFFD.
void append_utf8(char32_t cp, std::string& out);

// The UTF-8 text of the code points.
std::string to_utf8(const std::vector<char32_t>& code_points);

// White space as the reference pre-tokenizers see it (\s of their pattern engines): tab, line
// feed, vertical tab, form feed, carriage return and the space separators (categories Zs, Zl, Zp)
// plus U+FEFF.
bool is_unicode_space(char32_t cp);

}  // namespace tokenizer
