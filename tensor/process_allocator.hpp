// The allocation policy of a process of the engine's own.
#pragma once

namespace quelt {
namespace ml_core {

// Makes every libtorch allocation of the process of empty_output's large size take its block
// from empty_output's pool, so that the outputs of the library's own kernels also land in pages
// the process has already touched instead of fresh ones (whose first touch costs more than the
// kernel). It changes the allocator of the whole process: for the worker, never for a library
// inside a caller's program. Calls after the first do nothing.
void pool_large_libtorch_blocks();

}  // namespace ml_core
}  // namespace quelt
