// The engine program and the slim program evaluate the same table of graphs: every result has the
// same bytes and the same metadata (code, order, type, colour format, value range, device, sizes,
// hash).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/temp_folder.hpp"
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

std::string contents(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

std::set<std::string> files_in(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
    return names;
}

TEST(SlimParity, EngineAndSlimGiveTheSameBytesAndMetadata) {
    const quelt::test::ProcessTempFolder scratch;
    const fs::path root = scratch.path();
    const fs::path engine = root / "engine", slim = root / "slim";
    fs::create_directories(engine);
    fs::create_directories(slim);
    // Each runs in its output folder, where the graph's relative paths (the depth image) lead.
    ASSERT_EQ(std::system(("cd " + engine.string() + " && " + QUELT_PARITY_ENGINE + " .").c_str()), 0);
    ASSERT_EQ(std::system(("cd " + slim.string() + " && " + QUELT_PARITY_SLIM + " .").c_str()), 0);
    const std::set<std::string> names = files_in(engine);
    EXPECT_EQ(names, files_in(slim));
    // Every case of the table gives a tensor, a .meta and a .bin file each; the depth graph also
    // writes its image; the two graphs the size cap refuses write the refusal's text.
    EXPECT_EQ(names.size(), 2u * 16u + 1u + 2u);
    EXPECT_EQ(names.count("depth.png"), 1u);
    const std::map<std::string, std::string> refusals = {
        {"refused_result.error",
         "ZerosOp needs 3145728 bytes, more than the size cap of 1048576 bytes: 3145728 for its result "
         "[1, 3, 512, 512] FLOAT_32"},
        {"refused_blur.error",
         "GaussianBlurOp needs 16147056 bytes, more than the size cap of 1048576 bytes: 1440 for its result "
         "[1, 3, 12, 10] FLOAT_32, 16144176 of working memory, 1440 for the copy handed out"},
    };
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        const std::string expected = contents(engine / name);
        EXPECT_FALSE(expected.empty());
        EXPECT_TRUE(expected == contents(slim / name));
        if (name.size() > 5 && name.substr(name.size() - 5) == ".meta") EXPECT_EQ(expected.rfind("code 0\n", 0), 0u);
        const auto refusal = refusals.find(name);
        if (refusal != refusals.end()) EXPECT_EQ(expected, refusal->second + "\n");
    }
}

std::string run_capturing(const std::string& command, const fs::path& output) {
    std::system((command + " > " + output.string() + " 2>&1").c_str());
    return contents(output);
}

// The slim library copied into a folder of its own, with or without the worker-control library,
// but without the worker, and found there first by the slim program.
TEST(SlimParity, WithoutItsWorkerOrItsWorkerControlLibraryTheSlimLibraryCannotStart) {
    struct Case {
        const char* name;
        bool with_worker_control;
        std::string logged;
    };
    const std::vector<Case> cases = {
        {"no worker", true, "The worker could not be loaded because the child process did not start"},
        {"no worker-control library", false, "Error loading worker manager: cannot load "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const quelt::test::ProcessTempFolder scratch;
        const fs::path folder = scratch.path() / "lib";
        fs::create_directories(folder);
        fs::copy_file(QUELT_SLIM_LIBRARY, folder / fs::path(QUELT_SLIM_LIBRARY).filename());
        if (c.with_worker_control)
            fs::copy_file(QUELT_WORKER_CONTROL_LIBRARY, folder / fs::path(QUELT_WORKER_CONTROL_LIBRARY).filename());
        const std::string output = run_capturing("LD_LIBRARY_PATH=" + folder.string() + " " + QUELT_PARITY_SLIM + " " +
                                                     scratch.path().string() + " arithmetic",
                                                 scratch.path() / "output.txt");
        const std::string refusal = "arithmetic: Failed to initialize IPC! The worker " +
                                    (folder / "ipc_worker_0_9_96").string() + " was not started (the log says why).";
        EXPECT_NE(output.find(refusal), std::string::npos) << output;
        EXPECT_NE(output.find(c.logged), std::string::npos) << output;
    }
}

}  // namespace
