// The folder of the running program.
#pragma once

#include <filesystem>

namespace quelt {
namespace util {

// The folder that holds the running program's executable. Raises std::exception (after
// "Error retrieving executable path!" on standard error) when the system cannot tell.
std::filesystem::path getPathToExe();
std::filesystem::path get_module_path();

}  // namespace util
}  // namespace quelt
