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

// libtorch sizes its pool of threads from the machine's cores, whatever CPUs the process may run
// on (taskset, a container's cpuset): with more threads than CPUs, each parallel kernel waits at
// its end for threads that lost their CPU, several times the kernel's own time for an image of a
// few megabytes. Lowers libtorch's thread count to the usable CPUs (ml_core::usable_cpus), unless
// OMP_NUM_THREADS or MKL_NUM_THREADS sets a count. Like the pool, for a process of the engine's
// own only.
void fit_threads_to_usable_cpus();

}  // namespace ml_core
}  // namespace quelt
