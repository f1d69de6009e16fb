// How many threads compute for the engine (not a public header).
#pragma once

namespace quelt {
namespace ml_core {

// One rule for the threads that compute, in a caller's process as in the worker: libtorch's
// intra-op count (which the engine's kernels and every ONNX session made afterwards follow) and
// OpenCV's count are lowered to the CPUs the process may use (ml_core::usable_cpus: its
// affinity mask and a cgroup CPU quota), and raised again up to the library's own default when
// that mask widens. A count the caller chose rules: OMP_NUM_THREADS or MKL_NUM_THREADS for
// libtorch and OPENCV_FOR_THREADS_NUM for OpenCV in the environment, or a count the host program
// set itself (at::set_num_threads, cv::setNumThreads), told apart from a default as a count that
// is neither the library's own default nor the one this function set last. Called on the
// evaluating thread as an evaluation starts (libtorch's count belongs to the thread); cheap.
void fit_compute_threads();

}  // namespace ml_core
}  // namespace quelt
