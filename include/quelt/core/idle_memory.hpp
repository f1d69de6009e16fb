// The limit on the memory the engine keeps idle for reuse.
//
// Results of a megabyte or more (images, tensors, raw memory handed out, a matrix copied into a
// FromCVMatOp node) take their memory from one pool of blocks. A block released by its last
// user waits idle for the next result of its size, which is then written into pages the process
// already has: on a virtual machine the first touch of fresh pages can cost several times the
// work written into them. At most the idle limit stays idle for good; blocks beyond it go back
// to the system, the oldest first, once they have been idle for a second, so that a program
// repeating work on large images keeps its speed and one that stops gives the memory back. When
// the last QueltWorld ends, every idle block goes back to the system.
//
// The default limit is 64 MiB; the environment variable QUELT_IDLE_MEMORY_MIB (a whole number
// of MiB, read once, when the pool is first used) sets another. A worker process started by the
// slim library inherits the environment variable, not a limit set by a call.
#pragma once

#include <cstdint>

#include "quelt/core/export.hpp"

namespace quelt {

// The idle limit in force, in bytes.
QUELT_API std::int64_t idle_memory_limit();
// Sets the idle limit for the whole process, from now on; 0 keeps nothing idle beyond a second,
// a negative value restores the default.
QUELT_API void set_idle_memory_limit(std::int64_t bytes);
// 64 MiB, or what QUELT_IDLE_MEMORY_MIB says.
QUELT_API std::int64_t default_idle_memory_limit();

}  // namespace quelt
