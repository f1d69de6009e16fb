// The program folder.
#include "quelt/util/exe_path.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

// Resolves the /proc/self/exe link for the expected folder, so it needs Linux procfs.
TEST(ExePath, IsTheFolderOfThisProgram) {
    EXPECT_EQ(quelt::util::getPathToExe(), std::filesystem::canonical("/proc/self/exe").parent_path());
}

}  // namespace
