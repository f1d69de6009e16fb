// The forms mixDataIntoHash can mix bytes with, so that tests can check each form the
// processor runs, not only the fastest one (internal to the engine and its tests).
#pragma once

#include "quelt/core/hash.hpp"

#include <cstddef>

namespace quelt {
namespace ml_core {

enum class MixKernel {
    SERIAL,  // byte by byte
    AVX2,    // 512-byte blocks, dot products with tables of powers
    AVX512,  // 64-byte chunks, a polynomial per 8-byte slot
};

// Whether this processor runs `kernel`.
bool mix_kernel_available(MixKernel kernel);

// mixDataIntoHash with `kernel` (large blocks still in parts on several threads); `kernel`
// must be available.
void mix_data_with(MixKernel kernel, const void* data, std::size_t length, QueltHash& hash);

}  // namespace ml_core
}  // namespace quelt
