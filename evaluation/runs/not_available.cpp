// Runs of the operation classes whose kernels are not in the engine yet. Evaluating one of
// these nodes fails with a clear error instead of a missing symbol; a class leaves this list
// when its run is written.
#include "quelt/core/error.hpp"
#include "quelt/ops/nodes.hpp"
#include "evaluation/quelt_ivalue.hpp"

namespace quelt {

namespace {

[[noreturn]] void no_run(const NodeOp& node) {
    ml_core::raise_logged("the engine cannot evaluate " + node.get_type_name() + " yet");
}

}  // namespace

#define QUELT_RUN_NOT_AVAILABLE(Class) \
    NodeOp::RunResult Class::run() { no_run(*this); }


}  // namespace quelt
