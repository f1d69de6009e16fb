// The memory a program that embeds the engine keeps while it idles: within one QueltWorld it
// evaluates graphs on 4K images (a byte matrix in through FromCVMatOp, converted to floats and
// blurred with 5 taps, out to raw memory) and drops every result, then lets the world end. It
// prints the process's resident memory at each step, and the time of each evaluation (the first
// ones take fresh pages, the later ones pages the engine kept).
//
//   idle_memory_probe [evaluations [height]]     (default: 10 evaluations of 3840 x 2160)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include <opencv2/core.hpp>

#include "quelt/evaluation/graph_evaluator.hpp"
#include "quelt/ops/handles.hpp"
#include "quelt/workload_management/world.hpp"

namespace {

using namespace quelt;

// The process's resident memory in MB (VmRSS), or -1 where the system does not tell.
double resident_mb() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) / 1000.0;
    return -1;
}

void print_resident(const char* when) { std::printf("%-44s %8.1f MB resident\n", when, resident_mb()); }

// FromCVMatOp -> ToTypeOp (float) -> GaussianBlurOp (5 taps), evaluated to raw memory that is
// dropped at once; returns the milliseconds it took, graph building included.
double evaluate_once(const cv::Mat& image) {
    const auto start = std::chrono::steady_clock::now();
    const ops::OpHandle source = std::make_shared<ops::FromCVMatOp>(image);
    const ops::OpHandle floats = std::make_shared<ops::ToTypeOp>(source, ml_core::DataTypeEnum::FLOAT_32);
    const ops::OpHandle blurred = std::make_shared<ops::GaussianBlurOp>(floats, 5);
    computation_graph::GraphEvaluator evaluator(blurred);
    const auto result = evaluator.evaluateToRawMemory();
    if (result.first != ml_core::ReturnCode::OK || !result.second) {
        std::fprintf(stderr, "evaluation failed\n");
        std::exit(1);
    }
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    const int evaluations = argc > 1 ? std::atoi(argv[1]) : 10;
    const int height = argc > 2 ? std::atoi(argv[2]) : 2160;
    const int width = height * 16 / 9;
    cv::Mat image(height, width, CV_8UC3);
    cv::randu(image, 0, 256);
    print_resident("start (library loaded, image made)");
    {
        workload_management::QueltWorld world;
        for (int i = 0; i < evaluations; ++i) {
            image.at<cv::Vec3b>(0, 0)[0] = static_cast<unsigned char>(i);  // another graph each time
            std::printf("evaluation %2d: %7.1f ms\n", i + 1, evaluate_once(image));
        }
        char line[64];
        std::snprintf(line, sizeof line, "after %d evaluations, results dropped", evaluations);
        print_resident(line);
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        print_resident("1.5 s later, the world still alive");
    }
    print_resident("after the last world ended");
    return 0;
}
