/*
 * Asks the platform for the executable's path, treats an empty answer as failure, and strips the
 * file part; both public functions return that same folder.
 */
#include "quelt/util/exe_path.hpp"

#include "quelt/core/error.hpp"
#include "quelt/platform/system.hpp"

namespace quelt {
namespace util {

std::filesystem::path get_module_path() {
    const std::string executable = platform::executable_path();
    if (executable.empty()) ml_core::raise_logged("Error retrieving executable path!");
    return std::filesystem::path(platform::remove_file_part(executable));
}

std::filesystem::path getPathToExe() { return get_module_path(); }

}  // namespace util
}  // namespace quelt
