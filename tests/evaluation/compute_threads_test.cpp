// The threads that compute for the engine in a caller's process follow the CPUs it may use:
// compute_threads_probe runs a graph of parallel kernels, an ONNX model and an OpenCV loop under
// a narrowed CPU mask (taskset) and counts the threads that took CPU time in each; a count the
// caller chose, in the environment or set by the host program before the engine starts, rules.
#include <gtest/gtest.h>

#include <sched.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/command_output.hpp"

namespace {

struct Counts {
    int kernels = -1, onnx = -1, opencv = -1, torch = -1, cv = -1;
};

// The first `n` CPUs of this process's mask, as taskset lists them; empty when it has fewer.
std::string first_cpus(int n) {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return "";
    std::string list;
    for (int cpu = 0; cpu < CPU_SETSIZE && n > 0; ++cpu) {
        if (!CPU_ISSET(cpu, &set)) continue;
        list += (list.empty() ? "" : ",") + std::to_string(cpu);
        --n;
    }
    return n == 0 ? list : "";
}

TEST(ComputeThreads, FollowTheCpuMaskUnlessTheCallerChoseACount) {
    // The threads that took CPU time in each phase of the probe (-1: not checked): during the
    // kernels, the calling thread and at most one more of each pool (libtorch's, the engine's
    // helper threads, OpenCV's) per further CPU.
    struct Case {
        const char* name;
        int cpus;
        const char* environment;   // variables for the probe
        const char* host_threads;  // the count the probe sets itself before the engine starts
        int kernels_at_most;
        Counts expected;
    };
    const Case cases[] = {
        {"one CPU", 1, "", "", 1, {-1, 1, 1, 1, 1}},
        {"two CPUs", 2, "", "", 4, {-1, 2, 2, 2, 2}},
        {"one CPU, OMP_NUM_THREADS", 1, "OMP_NUM_THREADS=3", "", -1, {-1, 3, 1, 3, 1}},
        // OpenCV's pool may refuse more workers than CPUs; its count is the host's all the same.
        {"one CPU, counts the host set", 1, "", "3", -1, {-1, 3, -1, 3, 3}},
    };
    for (const Case& c : cases) {
        const std::string cpus = first_cpus(c.cpus);
        if (cpus.empty()) {
            std::printf("%s: skipped, this process may use fewer CPUs\n", c.name);
            continue;
        }
        const auto run = quelt_test::run_command(
            "env -u OMP_NUM_THREADS -u MKL_NUM_THREADS -u OPENCV_FOR_THREADS_NUM " + std::string(c.environment) +
            " taskset -c " + cpus + " " + COMPUTE_THREADS_PROBE + " " + c.host_threads);
        ASSERT_EQ(run.status, 0) << c.name << ": " << run.output;
        Counts got;
        const std::size_t line = run.output.find("kernels=");
        ASSERT_NE(line, std::string::npos) << c.name << ": " << run.output;
        ASSERT_EQ(std::sscanf(run.output.c_str() + line, "kernels=%d onnx=%d opencv=%d torch=%d cv=%d", &got.kernels,
                              &got.onnx, &got.opencv, &got.torch, &got.cv),
                  5)
            << c.name << ": " << run.output;
        const auto check = [&](const char* what, int expected, int value) {
            if (expected >= 0) EXPECT_EQ(value, expected) << c.name << ", " << what << ": " << run.output;
        };
        if (c.kernels_at_most >= 0)
            EXPECT_LE(got.kernels, c.kernels_at_most) << c.name << ", threads computing kernels: " << run.output;
        check("threads computing the ONNX model", c.expected.onnx, got.onnx);
        check("threads computing the OpenCV loop", c.expected.opencv, got.opencv);
        check("libtorch's count", c.expected.torch, got.torch);
        check("OpenCV's count", c.expected.cv, got.cv);
    }
}

}  // namespace
