/*
 * Sends failure text to the logger as an argument, keeping braces literal.
 */
#include "quelt/core/error.hpp"

#include "quelt/logging.hpp"

namespace quelt {
namespace detail {

void log_failure(const std::string& text) { Logging::logger.log(Logging::kError, "{}", text); }

}  // namespace detail
}  // namespace quelt
