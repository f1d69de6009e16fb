// The process's one pool of large memory blocks: results of the engine's kernels, raw memory
// handed out, matrices copied into nodes and the slim library's result copies all take their
// blocks here (not a public header; <quelt/core/idle_memory.hpp> sets its limit).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace quelt {
namespace ml_core {

// A block of n bytes (at least one, so that an empty block still has an address), freed with
// release_block. A fresh block of a megabyte or more costs more in first-touch page faults (and
// the zeroing of its pages) than the work written into it, often several times more: blocks of
// kKeptBlockBytes and more are mapped 2 MiB-aligned with huge pages offered, which cuts the
// faults by a factor of 512, and a released one waits idle for the next block of its size, so
// that the next result of that size is written into pages the process has. Idle blocks within
// the idle limit (idle_memory_limit) wait until they are taken or the last QueltWorld ends;
// beyond it, the oldest go back to the system once they have waited kIdleGrace, so that a
// program working on images larger than the limit, frame after frame, still finds its blocks.
// Smaller blocks come from malloc. Throws std::bad_alloc.
unsigned char* allocate_block(std::size_t n);
void release_block(void* block);
// release_block for a block of the pool; false, with nothing done, for any other.
bool release_pooled_block(void* block);

constexpr std::size_t kKeptBlockBytes = std::size_t{1} << 20;
constexpr std::chrono::milliseconds kIdleGrace{1000};

struct BlockPoolFigures {
    std::size_t idle_bytes = 0;   // released blocks waiting to be taken again
    std::size_t taken_bytes = 0;  // blocks handed out and not yet released
};
BlockPoolFigures block_pool_figures();

// Gives every idle block back to the system at once, and the allocator's free memory with them
// (the last QueltWorld's end). Blocks still taken go on by the usual rules when released.
void release_idle_blocks();

// The idle limit the text of QUELT_IDLE_MEMORY_MIB stands for: a whole number of MiB (saturating
// at the largest int64); 64 MiB for no text and, with a warning, for text that is not one.
std::int64_t idle_limit_from_text(const char* text);

// How long blocks beyond the idle limit may wait (kIdleGrace unless a test sets another).
void set_idle_grace(std::chrono::milliseconds grace);

}  // namespace ml_core
}  // namespace quelt
