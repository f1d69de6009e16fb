// Large memory blocks kept for reuse (not a public header).
//
// A fresh block of a hundred megabytes costs more in first-touch page faults than most work on
// it (on a loaded machine a fresh 100 MB block can cost a hundred times a memcpy of it, huge
// pages still several times), and images of one size come again and again. Blocks of at least
// kPooledBlockMin bytes are 2 MiB-aligned, offered huge pages, and kept after they are given
// back, for the next block of the same size. At most kPooledIdleBytes wait idle; the oldest go
// back to the system first. Tensor results and raw memory handed to callers share the pool, so
// a result a caller drops is written into again for the next one.
#pragma once

#include <cstddef>

namespace quelt {
namespace ml_core {

constexpr std::size_t kPooledBlockMin = std::size_t{4} << 20;
constexpr std::size_t kPooledIdleBytes = std::size_t{512} << 20;

// The size of the pooled block that holds `bytes` (a multiple of 2 MiB).
std::size_t pooled_block_size(std::size_t bytes);
// A block of `size` bytes, a value of pooled_block_size: an idle one of that size, else a new
// one. Throws std::bad_alloc when memory runs out.
void* take_pooled_block(std::size_t size);
// Gives back a block from take_pooled_block with the size it was taken with. Its content is
// never read again; it may be handed out for the next block of that size.
void give_pooled_block(void* block, std::size_t size);

}  // namespace ml_core
}  // namespace quelt
