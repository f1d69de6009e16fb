// The test corpus and the ids the reference encoders gave for it (data/, see reference_ids.py).
#pragma once

#include <nlohmann/json.hpp>

#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

// The folder of the data files: data/ beside this header, which a test of another folder names.
#ifndef QUELT_TOKENIZER_CORPUS_DIR
#define QUELT_TOKENIZER_CORPUS_DIR QUELT_TEST_DATA_DIR "/data"
#endif

namespace tokenizer_test {

inline nlohmann::json read_json(const std::string& name) {
    std::ifstream in(std::string(QUELT_TOKENIZER_CORPUS_DIR) + "/" + name);
    if (!in) throw std::runtime_error("cannot open test data " + name);
    return nlohmann::json::parse(in);
}

inline const nlohmann::json& corpus() {
    static const nlohmann::json j = read_json("corpus.json");
    return j;
}

inline const nlohmann::json& expected() {
    static const nlohmann::json j = read_json("expected_ids.json");
    return j;
}

inline std::vector<std::string> texts() { return corpus()["texts"].get<std::vector<std::string>>(); }

inline std::vector<std::string> invalid_utf8_texts() {
    std::vector<std::string> out;
    for (const auto& hex : corpus()["invalid_utf8_hex"].get<std::vector<std::string>>()) {
        std::string bytes;
        for (size_t i = 0; i + 1 < hex.size(); i += 2)
            bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
        out.push_back(bytes);
    }
    return out;
}

}  // namespace tokenizer_test
