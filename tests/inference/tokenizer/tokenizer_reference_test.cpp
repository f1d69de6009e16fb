// Every tokenizer gives the reference encoders' ids on the corpus, also from several threads.
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <sstream>

#include "corpus.hpp"
#include "inference/tokenizer/tokenizers.hpp"

namespace {

using tokenizer_test::expected;
using tokenizer_test::texts;

// Runs four encoders over one corpus and compares their ids with the stored reference ids. Each
// encoder sits behind a Kind, a name plus a plain function, and every TEST_P runs once per Kind.
// The encoders are shared instances, which one test calls from eight threads at once. The plain
// tests at the end cover ill-formed UTF-8 and the decoding of chat ids. read_file gives an empty
// string for a file it cannot open, so the failure shows in the parse or the length check that
// follows.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The GPT-2 vocabulary is not built in; it is read from the installed tokenizer data.
const tokenizer::GPT2BPEEncoder& gpt2_encoder() {
    // A function-local static is initialised once even when several threads arrive together; the
    // others wait until the encoder is built.
    static const tokenizer::GPT2BPEEncoder encoder = [] {
        const std::string dir = QUELT_TOKENIZER_DATA_DIR;
        const auto vocab =
            nlohmann::json::parse(read_file(dir + "/gpt2_vocab.json")).get<tokenizer::GPT2BPEEncoder::Vocabulary>();
        const auto merges =
            nlohmann::json::parse(read_file(dir + "/gpt2_merges.json")).get<tokenizer::GPT2BPEEncoder::MergeRanks>();
        const auto bytes =
            nlohmann::json::parse(read_file(dir + "/clip_byte_table.json")).get<std::map<std::string, std::string>>();
        tokenizer::GPT2BPEEncoder::ByteTable table;
        // JSON object keys are strings, while the table is keyed by the byte's number: "97"
        // becomes 97.
        for (const auto& [k, v] : bytes) table[std::stoi(k)] = v;
        return tokenizer::GPT2BPEEncoder(vocab, merges, "\x01", table);
    }();
    return encoder;
}

// Copies the ids into 64-bit values, which gives the chat encoder the signature that Kind asks
// for.
std::vector<int64_t> chat_ids(const std::string& text) {
    const auto ids = tokenizer::chat_template_ids(tokenizer::sentencepiece_processor(), text);
    return {ids.begin(), ids.end()};
}

struct Kind {
    // Serves as the key into the expected ids, also under "long_text", and as the suffix of the
    // test name, so it may hold letters, digits and underscores only.
    const char* name;
    std::vector<int64_t> (*encode)(const std::string&);
};

// The lambdas capture nothing and so convert to function pointers. The encoders are fetched inside
// them, which means that filling this table loads no vocabulary.
const Kind kKinds[] = {
    {"clip", [](const std::string& t) { return tokenizer::clip_encoder().encode(t); }},
    {"wordpiece", [](const std::string& t) { return tokenizer::wordpiece_encode(t); }},
    {"chat_template", chat_ids},
    {"gpt2", [](const std::string& t) { return gpt2_encoder().encode(t); }},
};

class ReferenceIds : public testing::TestWithParam<Kind> {};

TEST_P(ReferenceIds, CorpusGivesTheReferenceIds) {
    const auto& want = expected()[GetParam().name];
    const auto all = texts();
    // Stops here on a mismatch, because the loop below indexes want by the corpus position.
    ASSERT_EQ(want.size(), all.size());
    for (size_t i = 0; i < all.size(); ++i)
        EXPECT_EQ(GetParam().encode(all[i]), want[i].get<std::vector<int64_t>>()) << "text " << i << ": " << all[i];
}

// The benchmark's long text (12 kB of English prose) gives the reference ids as well.
TEST_P(ReferenceIds, LongTextGivesTheReferenceIds) {
    const std::string text = read_file(std::string(QUELT_TEST_DATA_DIR) + "/../../../bench/tokenizer_long_text.txt");
    // Guards against a file that was not found, which would otherwise arrive as an empty text.
    ASSERT_GT(text.size(), 10000u);
    EXPECT_EQ(GetParam().encode(text), expected()["long_text"][GetParam().name].get<std::vector<int64_t>>());
}

// The threads start before anything is loaded (each test runs in a process of its own under
// CTest), so the first use is concurrent as well.
TEST_P(ReferenceIds, ThreadsSharingTheInstancesGiveTheSameIds) {
    const auto all = texts();
    std::vector<std::future<std::vector<std::vector<int64_t>>>> runs;
    for (int th = 0; th < 8; ++th)
        runs.push_back(std::async(std::launch::async, [&, th] {
            // Each thread fills a result of its own, so the encoders are the only thing the
            // threads change or share while running, besides the texts they read.
            std::vector<std::vector<int64_t>> ids(all.size());
            for (int round = 0; round < 5; ++round)
                for (size_t k = 0; k < all.size(); ++k) {
                    // Thread th starts 7 * th texts further on, so the threads work on different
                    // texts at the same time: thread 2 begins at text 14 and wraps round at the
                    // end.
                    const size_t i = (k + static_cast<size_t>(th) * 7) % all.size();
                    ids[i] = GetParam().encode(all[i]);
                }
            return ids;
        }));
    std::vector<std::vector<std::vector<int64_t>>> results;
    for (auto& r : runs) results.push_back(r.get());
    for (size_t i = 0; i < all.size(); ++i) {
        // Encoded only after all threads have finished; doing it earlier would load the instance
        // and take away the concurrent first use.
        const auto one_thread = GetParam().encode(all[i]);
        for (const auto& r : results) EXPECT_EQ(r[i], one_thread) << "text " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Tokenizers, ReferenceIds, testing::ValuesIn(kKinds),
                         [](const testing::TestParamInfo<Kind>& info) { return std::string(info.param.name); });

TEST(ReferenceIds, IllFormedUtf8IsRepairedNotDropped) {
    const auto bad = tokenizer_test::invalid_utf8_texts();
    const auto& clip = expected()["clip_invalid_utf8"];
    const auto& wordpiece = expected()["wordpiece_invalid_utf8"];
    for (size_t i = 0; i < bad.size(); ++i) {
        EXPECT_EQ(tokenizer::clip_encoder().encode(bad[i]), clip[i].get<std::vector<int64_t>>()) << i;
        EXPECT_EQ(tokenizer::wordpiece_encode(bad[i]), wordpiece[i].get<std::vector<int64_t>>()) << i;
        // The chat encoder is only required not to throw here; its ids for these texts are not
        // compared.
        EXPECT_NO_THROW(chat_ids(bad[i])) << i;
    }
    // "caf\xff bar": the good words survive.
    EXPECT_EQ(tokenizer::wordpiece_encode("caf\xff bar"), (std::vector<int64_t>{101, 24689, 3347, 1012, 102}));
}

TEST(ReferenceIds, ChatTemplateIdsDecodeToTheTemplatedText) {
    const auto all = texts();
    const auto& want = expected()["chat_decode"];
    for (size_t i = 0; i < all.size(); ++i) {
        const auto ids = tokenizer::chat_template_ids(tokenizer::sentencepiece_processor(), all[i]);
        EXPECT_EQ(tokenizer::decode_token_ids(ids, tokenizer::CHAT_TEMPLATE), want[i].get<std::string>()) << i;
    }
}

}  // namespace
