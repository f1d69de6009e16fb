// tokenizer::Regex: a compiled RE2 pattern that the byte-level pre-tokenizers match with.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace re2 {
class RE2;
}

namespace tokenizer {

class Regex {
public:
    // Compiles `pattern` with RE2's default options (UTF-8, leftmost-first alternation).
    // Refuses a pattern that does not compile: std::invalid_argument "cannot compile pattern {}: {}".
    explicit Regex(const std::string& pattern);
    ~Regex();
    Regex(const Regex&) = delete;
    Regex& operator=(const Regex&) = delete;

    // Searches `input` for the next match (unanchored). On a match stores the first capture
    // group in `out`, advances `input` past the match and gives true; else gives false and
    // leaves `input` as it is.
    bool find_and_consume(std::string_view& input, std::string& out) const;

    // The same search giving the whole match as a view into the input; faster than
    // find_and_consume because no capture group has to be tracked.
    bool next_match(std::string_view& input, std::string_view& match) const;

    const std::string& pattern() const { return pattern_; }

private:
    std::unique_ptr<re2::RE2> re_;
    std::string pattern_;
};

}  // namespace tokenizer
