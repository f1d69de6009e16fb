// The text filter: whole-word removal of the embedded word list.
#include <gtest/gtest.h>

#include <ostream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "evaluation/text_filter.hpp"

namespace quelt_test {
namespace {

using quelt::ml_core::filter_offensive_words;

TEST(TextFilterList, HoldsThePlainEntriesOfTheInstalledListInFileOrder) {
    const auto& words = quelt::offensive_words;
    ASSERT_EQ(words.size(), 397u);
    EXPECT_EQ(words.front(), "acrotomophilia");
    EXPECT_EQ(words[3], "anal");
    EXPECT_EQ(words.back(), "zoophilia");
    // Every entry must match exactly its own letters: no pattern metacharacters, no digits.
    const std::regex plain("[a-z]+( [a-z]+)*");
    for (const std::string& w : words) EXPECT_TRUE(std::regex_match(w, plain)) << '"' << w << '"';
}

struct FilterCase {
    const char* name;
    std::string text;
    std::string expected;
};
void PrintTo(const FilterCase& c, std::ostream* os) { *os << c.name; }

class TextFilter : public ::testing::TestWithParam<FilterCase> {};

TEST_P(TextFilter, RemovesListedWordsAndPhrasesOnlyAsWholeWords) {
    EXPECT_EQ(filter_offensive_words(GetParam().text), GetParam().expected);
}

const std::string kClean =
    "Dr. Smith's analysis: the class of 2024 met in Scunthorpe & Essex.\n"
    "\tAssassins, passengers, bassoons; \xc3\xa9t\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80  end ";

INSTANTIATE_TEST_SUITE_P(
    Cases, TextFilter,
    ::testing::Values(FilterCase{"Empty", "", ""},
                      // Listed letters inside longer words (anal-ysis, cl-ass, S-cunt-horpe, ass-assins, ...),
                      // capitals, punctuation, UTF-8 and white space all come back byte for byte.
                      FilterCase{"CleanTextUnchanged", kClean, kClean},
                      FilterCase{"CaseSensitive", "Anal ASS Nude sEx", "Anal ASS Nude sEx"},
                      FilterCase{"InsideLongerWords", "analyses canal classy _ass ass_ ass1 2sex",
                                 "analyses canal classy _ass ass_ ass1 2sex"},
                      FilterCase{"WordRemovedSpacesKept", "an anal word", "an  word"},
                      FilterCase{"WholeText", "ass", ""}, FilterCase{"EveryOccurrence", "ass,ass ass.", ", ."},
                      FilterCase{"NextToPunctuationAndUtf8", "(nude)\n\xc3\xa9sex\xc3\xa9", "()\n\xc3\xa9\xc3\xa9"},
                      FilterCase{"Phrase", "so barely legal here", "so  here"},
                      // The phrase "auto erotic" comes before "erotic" in the list and goes whole.
                      FilterCase{"PhraseBeforeItsLastWord", "an auto erotic act, erotic", "an  act, "},
                      // A phrase with two spaces is not the listed phrase; its single words still go.
                      FilterCase{"PhraseNeedsSingleSpace", "barely  legal", "barely  legal"},
                      FilterCase{"PhraseInsideLongerWords", "barely legally", "barely legally"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TextFilterThreads, GivesTheSameTextOnEveryThread) {
    const std::string text = "so barely legal here, an anal analysis; " + kClean;
    const std::string expected = "so  here, an  analysis; " + kClean;
    std::vector<std::string> got(4);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < got.size(); ++i)
        threads.emplace_back([&, i] {
            for (int k = 0; k < 20; ++k) got[i] = filter_offensive_words(text);
        });
    for (auto& t : threads) t.join();
    for (const auto& g : got) EXPECT_EQ(g, expected);
}

}  // namespace
}  // namespace quelt_test
