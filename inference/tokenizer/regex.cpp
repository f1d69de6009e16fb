/*
 * Wraps a compiled RE2 pattern for scanning text piece by piece: both searches shrink the caller's
 * view past the match, so repeated calls walk the input. Matches point into that input and need it
 * alive.
 */
#include "inference/tokenizer/regex.hpp"

#include <re2/re2.h>

#include <stdexcept>

#include "quelt/core/error.hpp"

namespace tokenizer {

Regex::Regex(const std::string& pattern) : re_(std::make_unique<re2::RE2>(pattern)), pattern_(pattern) {
    if (!re_->ok())
        quelt::ml_core::raise_logged<std::invalid_argument>("cannot compile pattern {}: {}", pattern, re_->error());
}

// Defined here because the header only forward-declares RE2, whose complete type the unique_ptr
// needs for deletion.
Regex::~Regex() = default;

bool Regex::find_and_consume(std::string_view& input, std::string& out) const {
    re2::StringPiece piece(input.data(), input.size());
    if (!re2::RE2::FindAndConsume(&piece, *re_, &out)) return false;
    input = std::string_view(piece.data(), piece.size());
    return true;
}

bool Regex::next_match(std::string_view& input, std::string_view& match) const {
    re2::StringPiece piece(input.data(), input.size());
    re2::StringPiece whole;
    if (!re_->Match(piece, 0, piece.size(), re2::RE2::UNANCHORED, &whole, 1)) return false;
    match = std::string_view(whole.data(), whole.size());
    // Skipped text counts as consumed too: "ab" found in "--abc" consumes 4, leaving "c".
    const size_t consumed = static_cast<size_t>(whole.data() + whole.size() - input.data());
    input.remove_prefix(consumed);
    return true;
}

}  // namespace tokenizer
