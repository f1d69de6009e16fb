// Shared fixture of the engine-file tests: a fresh folder per test.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace quelt_test {

// Tests derive from this and build their paths with path(); the folder exists from SetUp until
// TearDown.
class TempFolder : public ::testing::Test {
protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        // Suite, test name and process id together keep test programs running side by side out of
        // each other's folders.
        folder_ = std::filesystem::temp_directory_path() / ("quelt_files_" + std::string(info->test_suite_name()) +
                                                            "_" + info->name() + "_" + std::to_string(::getpid()));
        // Clears what a run that ended before TearDown may have left under the same process id.
        std::filesystem::remove_all(folder_);
        std::filesystem::create_directories(folder_);
    }
    void TearDown() override { std::filesystem::remove_all(folder_); }

    std::filesystem::path path(const std::string& name) const { return folder_ / name; }

    static void write(const std::filesystem::path& p, const std::vector<char>& bytes) {
        std::ofstream out(p, std::ios::binary);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    // Reads raw bytes, whitespace included. A file that cannot be opened gives an empty vector,
    // just like an empty file.
    static std::vector<char> read(const std::filesystem::path& p) {
        std::ifstream in(p, std::ios::binary);
        return std::vector<char>(std::istreambuf_iterator<char>(in), {});
    }
    // Names of the files in a folder, sorted.
    static std::vector<std::string> listing(const std::filesystem::path& p) {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(p))
            names.push_back(entry.path().filename().string());
        // directory_iterator gives no fixed order, so tests could not compare the list without
        // sorting.
        std::sort(names.begin(), names.end());
        return names;
    }

    std::filesystem::path folder_;
};

}  // namespace quelt_test
