// The cap on the memory one node of a graph may take when it runs.
//
// Every node's result size is known from its output descriptor when the node is built, and
// the working memory its kernel needs beyond the result, where that grows with the node's
// parameters (a blur's taps, a drawn canvas, an interpolation done in floats), is derived
// beside the same descriptor rule. Before a node runs, the evaluator adds the two (and, for the
// root, the copy of its result that the evaluation hands out) and refuses a node above the cap
// with MessageToUserException, its text logged at error level, naming the operation, the
// sizes and the cap:
//   "OnesOp needs 8589934592 bytes, more than the size cap of 1073741824 bytes: 4294967296 for
//    its result [1, 1, 32768, 32768] FLOAT_32, 4294967296 for the copy handed out"
// Nothing of the node has been allocated then. Sizes decided only when the graph runs (a
// model's dynamic outputs) are not counted.
//
// The cap holds for the whole process. Its default is a quarter of the memory the process can
// use: the machine's physical memory, or the process's address-space limit when that is lower.
// The slim library sends the cap in force with every graph, and its worker evaluates the graph
// under that cap.
#pragma once

#include <cstdint>

#include "quelt/core/export.hpp"

namespace quelt {

// The cap in force, in bytes.
QUELT_API std::int64_t result_size_cap();
// Sets the cap for the evaluations that start afterwards, on every thread; 0 or less restores
// the default.
QUELT_API void set_result_size_cap(std::int64_t bytes);
// A quarter of the smaller of physical memory and the address-space limit (1 GiB when the
// system tells neither).
QUELT_API std::int64_t default_result_size_cap();

}  // namespace quelt
