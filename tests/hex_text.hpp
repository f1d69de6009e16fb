// Bytes as space-separated two-digit hexadecimal, for golden byte strings in tests.
#pragma once

#include <cstdio>
#include <string>

namespace quelt_test {

inline std::string hex(const std::string& bytes) {
    std::string out;
    for (const unsigned char byte : bytes) {
        char text[4];
        std::snprintf(text, sizeof text, out.empty() ? "%02x" : " %02x", byte);
        out += text;
    }
    return out;
}

}  // namespace quelt_test
