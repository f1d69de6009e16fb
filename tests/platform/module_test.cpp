// Shared libraries loaded at run time and the folders of modules.
#include "quelt/platform/module.hpp"
#include "quelt/platform/system.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

using namespace quelt::platform;

namespace {

const std::string kFolder = QUELT_TEST_MODULE_DIR;
const std::string kFile = QUELT_TEST_MODULE_FILE;

using Call = int (*)();

// Its address lies in the test executable, not in a loaded library.
int local_function() { return 0; }

}  // namespace

TEST(PlatformModule, LoadsALibraryFromAFolderAndCallsItsFunctions) {
    std::string error;
    const auto module = Module::load(kFolder, kFile, false, error);
    ASSERT_NE(module, nullptr) << error;
    EXPECT_EQ(module->path(), kFolder + "/" + kFile);
    const Call answer = module->function<Call>("quelt_test_module_answer", error);
    ASSERT_NE(answer, nullptr) << error;
    EXPECT_EQ(answer(), 42);
    // Successful calls leave the error text empty.
    EXPECT_EQ(error, "");
    // A trailing slash on the folder names the same file.
    EXPECT_EQ(Module::load(kFolder + "/", kFile, false, error)->path(), module->path());
}

TEST(PlatformModule, RefusalsNameTheLibraryAndTheSymbol) {
    // TempDir() ends in a slash, so the name is appended directly.
    const std::string bad_file = testing::TempDir() + "not_a_library.so";
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // load. Its 19 bytes are fewer than an ELF header, hence "file too short".
    std::ofstream(bad_file) << "text, not a library";
    const std::string missing = kFolder + "/libmissing.so";
    struct Case {
        std::string folder, file, text;
    };
    const Case cases[] = {
        {kFolder, "libmissing.so",
         "cannot load " + missing + ": " + missing + ": cannot open shared object file: No such file or directory"},
        {testing::TempDir(), "not_a_library.so", "cannot load " + bad_file + ": " + bad_file + ": file too short"},
        // Without a folder dlopen would search the library path: refused before it is asked.
        {"", "libc.so.6", "cannot load libc.so.6: not a path to a file"},
    };
    for (const Case& c : cases) {
        std::string error;
        EXPECT_EQ(Module::load(c.folder, c.file, false, error), nullptr) << c.file;
        EXPECT_EQ(error, c.text);
    }

    std::string error;
    const auto module = Module::load(kFolder, kFile, false, error);
    ASSERT_NE(module, nullptr) << error;
    EXPECT_EQ(module->function<Call>("start_worker", error), nullptr);
    // The path appears twice: once from the loader's own message and once from the text dlerror
    // supplies.
    EXPECT_EQ(error, "cannot find start_worker in " + module->path() + ": " + module->path() +
                         ": undefined symbol: start_worker");
}

TEST(PlatformModule, ALibraryThatStaysLoadedKeepsItsStateAfterItsModuleGoes) {
    // Each pass loads the library, calls its counter once and drops the module at the end of the
    // loop body, so the second result tells whether the static count survived.
    const auto count_after_reload = [](bool stays_loaded) {
        std::string error;
        int count = 0;
        for (int load = 0; load < 2; ++load) {
            const auto module = Module::load(kFolder, kFile, stays_loaded, error);
            count = module->function<Call>("quelt_test_module_count", error)();
        }
        return count;
    };
    // This must run before the call with true. Once the library stays loaded its count carries on,
    // and a later run with false would give 4 instead of 1.
    EXPECT_EQ(count_after_reload(false), 1);
    EXPECT_EQ(count_after_reload(true), 2);
}

TEST(PlatformModule, FindsTheFolderOfTheModuleThatHoldsAnAddress) {
    std::string error;
    const auto module = Module::load(kFolder, kFile, false, error);
    ASSERT_NE(module, nullptr) << error;
    EXPECT_EQ(module_folder_of(module->symbol("quelt_test_module_answer", error)), kFolder);
    // For code of the program itself the answer is the executable's folder.
    EXPECT_EQ(module_folder_of(reinterpret_cast<const void*>(&local_function)), remove_file_part(executable_path()));
    // A stack address belongs to no loaded module, which gives an empty folder, as null does.
    int on_the_stack = 0;
    EXPECT_EQ(module_folder_of(&on_the_stack), "");
    EXPECT_EQ(module_folder_of(nullptr), "");
}
