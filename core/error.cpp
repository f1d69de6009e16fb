#include "quelt/core/error.hpp"

#include "quelt/logging.hpp"

namespace quelt {
namespace ml_core {

void raise_logged(const std::string& text) {
    Logging::logger.log(4, "{}", text.c_str());
    throw QueltError(text);
}

}  // namespace ml_core
}  // namespace quelt
