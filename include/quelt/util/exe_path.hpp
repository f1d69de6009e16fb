// The folder of the running program.
#pragma once

#include <filesystem>
#include "quelt/core/export.hpp"

namespace quelt {
namespace util {

// The folder that holds the running program's executable. Raises std::exception (after
// "Error retrieving executable path!" on standard error) when the system cannot tell.
QUELT_API std::filesystem::path getPathToExe();
QUELT_API std::filesystem::path get_module_path();

}  // namespace util
}  // namespace quelt
