// Runs a shell command and gives its exit code with its standard output and error together.
#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <string>

namespace quelt_test {

struct CommandOutput {
    int status;          // the exit code; -1 when the command did not exit normally
    std::string output;  // standard output and standard error together
};

inline CommandOutput run_command(const std::string& command) {
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) return {-1, "popen failed"};
    std::string output;
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
    const int status = ::pclose(pipe);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

}  // namespace quelt_test
