/*
 * Leaves the session options untouched and reports success, so callers carry on with the CPU
 * provider.
 */
#include "quelt/platform/directml.hpp"

#include <mutex>

#include "quelt/logging.hpp"

namespace quelt {
namespace platform {

const char* const kDirectMlOnCpuText =
    "DirectML is not available on this platform: the DirectML backends run on onnxruntime's CPU execution provider";

OrtStatus* append_directml_execution_provider(OrtSessionOptions*, int) {
    static std::once_flag said;
    // Threads arriving together wait until the text is logged; if logging throws, the next call
    // tries again.
    std::call_once(said, [] { Logging::logger.log(Logging::kInfo, "{}", kDirectMlOnCpuText); });
    return nullptr;
}

}  // namespace platform
}  // namespace quelt
