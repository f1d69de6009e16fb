// Files linked into the engine as read-only data by quelt_embed_files (cmake/QueltEmbed.cmake).
#pragma once

#include <cstddef>
#include <string_view>

// Defines `std::string_view fn()` over the bytes of the embedded file whose name, made a C
// identifier, is `sym` (e.g. clip_vocab_json for clip_vocab.json). Use at namespace scope.
#define QUELT_EMBEDDED_DATA(fn, sym)                                                                    \
    extern "C" const char _binary_##sym##_start[];                                                      \
    extern "C" const char _binary_##sym##_end[];                                                        \
    std::string_view fn() {                                                                             \
        return std::string_view(_binary_##sym##_start,                                                  \
                                static_cast<std::size_t>(_binary_##sym##_end - _binary_##sym##_start)); \
    }
