// A scratch folder of this test process. CTest runs every test case as its own process and
// several at once, so files with fixed names in the shared temporary folder would be written
// by one case while another reads them; each process gets its own folder instead, removed
// when the process ends.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

namespace quelt {
namespace test {

class ProcessTempFolder {
public:
    ProcessTempFolder()
        : path_(std::filesystem::path(::testing::TempDir()) / ("quelt_test_" + std::to_string(::getpid()))) {
        std::filesystem::create_directories(path_);
    }
    ~ProcessTempFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// The folder, made on first use, with a trailing separator.
inline std::string temp_folder() {
    static const ProcessTempFolder folder;
    return folder.path().string() + "/";
}

// A fixture whose test gets an empty folder of its own inside the process's folder, removed
// after the test.
class ScratchFolderTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = std::filesystem::path(temp_folder()) / ::testing::UnitTest::GetInstance()->current_test_info()->name();
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override {
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    std::string path(const std::string& name) const { return (dir_ / name).string(); }

    std::filesystem::path dir_;
};

}  // namespace test
}  // namespace quelt
