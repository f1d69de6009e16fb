// Hostile and careless inputs, one row each: what the test process writes for the row, the graph
// the row's child process builds and evaluates, and the outcome it must have. A legitimately
// large job stands beside them, so that a limit that refuses the hostile rows is seen not to
// refuse real work. Rows are added at the end of hostile_cases().
#pragma once

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "quelt/core/enums.hpp"
#include "quelt/ops/handles.hpp"

namespace hostile {

using quelt::ml_core::ReturnCode;
using quelt::ops::OpHandle;
using Path = std::filesystem::path;

// Exports a record text with its payload into `folder`/models (quelt-export-model) and returns
// the record's path; the payload file lies beside it.
using Exporter = std::function<Path(const std::string& record_text, const std::vector<char>& payload)>;

struct HostileCase {
    std::string name;
    // In the test process: writes what the row reads into its folder.
    std::function<void(const Path& folder, const Exporter& export_model)> prepare;
    // In the child process: the graph to evaluate, and the callback the evaluation asks.
    std::function<OpHandle(const Path& folder)> graph;
    ReturnCode expected;
    // For a refusal, the exact text of one error line; "{folder}" stands for the row's folder and
    // "{cap}" for the size cap in force in the row's process.
    std::string expected_error;
    // Asks to cancel this many milliseconds after the evaluation starts (0: never).
    int cancel_after_ms = 0;
};

inline void write_bytes(const Path& path, const std::vector<char>& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Every row, in the order they run (defined in hostile_cases.cpp, compiled once for the test and
// for hostile_case).
std::vector<HostileCase> hostile_cases();

}  // namespace hostile
