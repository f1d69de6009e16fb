#include "evaluation/text_filter.hpp"

#include <locale>
#include <regex>
#include <string_view>

#include "core/embedded_data.hpp"

namespace quelt {

namespace {

// offensive_words.txt made by scripts/install-deps.sh: one entry a line, "\n" after each.
QUELT_EMBEDDED_DATA(offensive_words_text, offensive_words_txt)

std::vector<std::string> split_lines(std::string_view text) {
    std::vector<std::string> lines;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        if (!line.empty()) lines.emplace_back(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

struct Pattern {
    const std::string* entry;
    std::regex regex;
};

// The entries compiled once, on the first call (compiling them all costs milliseconds, too
// much for loading the library). Word characters are ASCII letters, digits and '_' whatever
// locale the process has set, as ECMAScript defines \b.
const std::vector<Pattern>& patterns() {
    static const std::vector<Pattern> compiled = [] {
        std::vector<Pattern> list;
        list.reserve(offensive_words.size());
        for (const std::string& entry : offensive_words) {
            Pattern p{&entry, {}};
            p.regex.imbue(std::locale::classic());
            p.regex.assign("\\b" + entry + "\\b", std::regex::ECMAScript);
            list.push_back(std::move(p));
        }
        return list;
    }();
    return compiled;
}

}  // namespace

const std::vector<std::string> offensive_words = split_lines(offensive_words_text());

namespace ml_core {

std::string filter_offensive_words(std::string text) {
    for (const Pattern& p : patterns()) {
        // A text without the entry's letters anywhere cannot match it: skip the regex pass.
        if (text.find(*p.entry) == std::string::npos) continue;
        text = std::regex_replace(text, p.regex, "");
    }
    return text;
}

}  // namespace ml_core
}  // namespace quelt
