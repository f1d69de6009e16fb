// Test helper: runs a call that must be refused and returns what it logged at error level.
#pragma once

#include <gtest/gtest.h>

#include <exception>
#include <functional>
#include <string>
#include <vector>

#include "quelt/logging.hpp"

namespace quelt_test {

// Expects `call` to throw E whose what() equals `text` (not checked when `text` is empty),
// and returns the error-level log lines written meanwhile, in order.
template <typename E>
std::vector<std::string> expect_refusal(const std::function<void()>& call, const std::string& text) {
    quelt::Logging::CaptureLog capture;
    try {
        call();
        ADD_FAILURE() << "no exception; expected \"" << text << "\"";
    } catch (const std::exception& error) {
        const std::string what = error.what();
        EXPECT_NE(dynamic_cast<const E*>(&error), nullptr) << "wrong exception type: " << what;
        if (!text.empty()) {
            EXPECT_EQ(what, text);
        }
    }
    std::vector<std::string> lines;
    for (const auto& entry : capture.entries())
        if (entry.level == spdlog::level::err) lines.push_back(entry.text);
    return lines;
}

}  // namespace quelt_test
