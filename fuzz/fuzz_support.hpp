// Shared by the fuzz targets: quiet logging and the input's mode byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include <google/protobuf/stubs/logging.h>

#include "quelt/logging.hpp"

namespace quelt_fuzz {

// The readers log every refusal, and protobuf every string field that is not UTF-8; at
// fuzzing speed that is noise and time.
inline void silence_logging() {
    static const bool once = [] {
        quelt::Logging::logger.setLoggingLevel(spdlog::level::off);
        google::protobuf::SetLogHandler(nullptr);
        return true;
    }();
    (void)once;
}

// The first byte picks what the rest of the input is fed to.
struct Input {
    int mode;
    std::vector<char> bytes;
};

inline Input split(const std::uint8_t* data, std::size_t size, int modes) {
    if (size == 0) return {0, {}};
    return {data[0] % modes, std::vector<char>(data + 1, data + size)};
}

}  // namespace quelt_fuzz
