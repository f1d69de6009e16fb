// The hostile-input table: every row of hostile_cases() runs in a child process under an
// address-space limit (forked by hostile_case, which loads the libraries once), and its status,
// evaluation time and peak memory are checked and printed.
// A hostile row must be refused (or cancelled) within 2 s and under 1 GB of peak memory; a
// legitimately large row must succeed under the same limit.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "tests/command_output.hpp"
#include "tests/evaluation/hostile_cases.hpp"

namespace {

using namespace std::chrono_literals;
using hostile::HostileCase;
using hostile::Path;

// The child's address space: room for the libraries' reservations and a legitimate 4K job, far
// below what the hostile rows would take unchecked.
constexpr rlim_t kAddressSpaceLimit = rlim_t{6} << 30;
constexpr long kPeakLimitKiB = 1L << 20;  // 1 GiB
constexpr double kSecondsLimit = 2.0;
constexpr auto kChildTimeout = 30s;

struct ChildRun {
    bool finished = false;  // false: killed after kChildTimeout
    int code = -1;
    double seconds = 0;
    long long cap = 0;  // the size cap in force in the child
    long peak_kib = 0;
    std::vector<std::string> errors;
    std::string output;
};

// hostile_case, started once: it loads the libraries a single time and runs each row in a child
// of its own under the address-space limit, killed after kChildTimeout.
class RowRunner {
public:
    RowRunner() {
        // A runner that died must fail its rows, not end the test process at the next request.
        signal(SIGPIPE, SIG_IGN);
        int requests[2], replies[2];
        if (pipe(requests) != 0) return;
        if (pipe(replies) != 0) {
            close(requests[0]);
            close(requests[1]);
            return;
        }
        const std::string limit = std::to_string(kAddressSpaceLimit);
        const std::string timeout = std::to_string(kChildTimeout.count());
        pid_ = fork();
        if (pid_ == 0) {
            // Only async-signal-safe calls until exec: the test process has threads.
            dup2(requests[0], 0);
            dup2(replies[1], 1);
            close(requests[0]);
            close(requests[1]);
            close(replies[0]);
            close(replies[1]);
            execl(HOSTILE_CASE_PROGRAM, HOSTILE_CASE_PROGRAM, limit.c_str(), timeout.c_str(),
                  static_cast<char*>(nullptr));
            _exit(127);
        }
        close(requests[0]);
        close(replies[1]);
        to_ = fdopen(requests[1], "w");
        from_ = fdopen(replies[0], "r");
    }
    ~RowRunner() {
        if (to_ != nullptr) std::fclose(to_);
        if (from_ != nullptr) std::fclose(from_);
        if (pid_ > 0) waitpid(pid_, nullptr, 0);
    }

    // Runs the row, collecting its child's output.
    ChildRun run(const std::string& row, const Path& folder) {
        ChildRun run;
        if (to_ == nullptr || from_ == nullptr) return run;
        std::fprintf(to_, "%s\t%s\n", row.c_str(), folder.c_str());
        std::fflush(to_);
        char* text = nullptr;
        std::size_t capacity = 0;
        ssize_t n;
        while ((n = getline(&text, &capacity, from_)) > 0) {
            std::string line(text, static_cast<std::size_t>(n));
            if (line.back() == '\n') line.pop_back();
            if (line == "row done") break;
            run.output += line + "\n";
            if (line.rfind("code ", 0) == 0) {
                run.code = std::stoi(line.substr(5));
                run.finished = true;
            } else if (line.rfind("seconds ", 0) == 0) {
                run.seconds = std::stod(line.substr(8));
            } else if (line.rfind("cap ", 0) == 0) {
                run.cap = std::stoll(line.substr(4));
            } else if (line.rfind("error ", 0) == 0) {
                run.errors.push_back(line.substr(6));
            } else if (line.rfind("peak ", 0) == 0) {
                run.peak_kib = std::stol(line.substr(5));
            }
        }
        std::free(text);
        return run;
    }

private:
    pid_t pid_ = -1;
    FILE* to_ = nullptr;
    FILE* from_ = nullptr;
};

std::string with_marks(std::string text, const Path& folder, long long cap) {
    for (const auto& [mark, value] : {std::pair<std::string, std::string>{"{folder}", folder.string()},
                                      std::pair<std::string, std::string>{"{cap}", std::to_string(cap)}})
        for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark, at))
            text.replace(at, mark.size(), value);
    return text;
}

const char* code_name(int code) {
    switch (code) {
        case 0: return "OK";
        case 1: return "ERROR";
        case 2: return "CANCELLED";
        default: return "none";
    }
}

class HostileInputs : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = std::filesystem::temp_directory_path() / ("quelt_hostile_" + std::to_string(getpid()));
        std::filesystem::remove_all(root_);
        std::filesystem::create_directories(root_);
    }
    void TearDown() override { std::filesystem::remove_all(root_); }

    Path export_model(const Path& folder, const std::string& record_text, const std::vector<char>& payload) {
        static int count = 0;
        const std::string tag = std::to_string(count++);
        const Path record = folder / ("record" + tag + ".txt"), model = folder / ("payload" + tag + ".onnx");
        hostile::write_bytes(record, std::vector<char>(record_text.begin(), record_text.end()));
        hostile::write_bytes(model, payload);
        const auto run =
            quelt_test::run_command(std::string(QUELT_EXPORT_TOOL) + " --record " + record.string() + " --payload " +
                                    model.string() + " --out " + (folder / "models").string());
        EXPECT_EQ(run.status, 0) << run.output;
        return folder / "models";
    }

    Path root_;
};

TEST_F(HostileInputs, AreRefusedQuicklyAndCheaplyWhileLargeLegitimateJobsRun) {
    std::printf("%-50s %-10s %8s %10s\n", "case", "status", "seconds", "peak MiB");
    const std::vector<HostileCase> rows = hostile::hostile_cases();
    RowRunner runner;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const HostileCase& row = rows[i];
        SCOPED_TRACE(row.name);
        const Path folder = root_ / ("row" + std::to_string(i));
        std::filesystem::create_directories(folder);
        if (row.prepare)
            row.prepare(folder, [&](const std::string& text, const std::vector<char>& payload) {
                return export_model(folder, text, payload);
            });
        const ChildRun run = runner.run(row.name, folder);
        std::printf("%-50s %-10s %8.2f %10.0f\n", row.name.c_str(), run.finished ? code_name(run.code) : "timed out",
                    run.seconds, static_cast<double>(run.peak_kib) / 1024.0);
        EXPECT_TRUE(run.finished) << run.output;
        // The default size cap fits the child's address space.
        EXPECT_GT(run.cap, 0) << run.output;
        EXPECT_LE(run.cap, static_cast<long long>(kAddressSpaceLimit / 4)) << run.output;
        EXPECT_EQ(run.code, static_cast<int>(row.expected)) << run.output;
        if (!row.expected_error.empty()) {
            const std::string expected = with_marks(row.expected_error, folder, run.cap);
            EXPECT_NE(std::find(run.errors.begin(), run.errors.end(), expected), run.errors.end())
                << "expected the error line:\n  " << expected << "\ngot:\n"
                << run.output;
        }
        if (row.expected != quelt::ml_core::ReturnCode::OK) {
            EXPECT_LT(run.seconds, kSecondsLimit);
            EXPECT_LT(run.peak_kib, kPeakLimitKiB);
        }
    }
}

}  // namespace
