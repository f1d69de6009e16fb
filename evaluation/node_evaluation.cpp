// The evaluation members of NodeOp.
#include "quelt/core/error.hpp"
#include "quelt/core/node.hpp"
#include "evaluation/quelt_ivalue.hpp"

namespace quelt {

NodeOp::RunResult NodeOp::run() { ml_core::raise_logged("run should never be called, called on base object"); }

}  // namespace quelt
