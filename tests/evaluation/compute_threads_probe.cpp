// Counts the threads of this process that compute while the engine works, for
// compute_threads_test, which starts it under a narrowed CPU mask. Prints one line:
//   kernels=N onnx=N opencv=N torch=N cv=N
// the threads that took CPU time during a graph of parallel kernels, an ONNX model's run and an
// OpenCV loop after them, and libtorch's and OpenCV's thread counts then. With an argument, the
// program sets libtorch's and OpenCV's counts to it before the engine starts, as a host program
// does.
#include <dirent.h>

#include <ATen/Parallel.h>
#include <ATen/ops/rand.h>
#include <opencv2/core/utility.hpp>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>

#include "inference/runners/onnx_runner.hpp"
#include "quelt/evaluation/graph_evaluator.hpp"
#include "quelt/logging.hpp"
#include "quelt/ops/handles.hpp"
#include "quelt/ops/nodes.hpp"
#include "quelt/workload_management/world.hpp"
#include "tests/test_models.hpp"

namespace {

namespace ml = quelt::ml_core;
namespace ops = quelt::ops;

// Each thread's time on a CPU so far, in nanoseconds (the scheduler's count, exact to the
// nanosecond, where utime counts 10 ms ticks).
std::map<std::string, std::uint64_t> cpu_times() {
    std::map<std::string, std::uint64_t> times;
    DIR* tasks = opendir("/proc/self/task");
    if (tasks == nullptr) return times;
    while (const dirent* entry = readdir(tasks)) {
        if (entry->d_name[0] == '.') continue;
        std::uint64_t ns = 0;
        std::ifstream(std::string("/proc/self/task/") + entry->d_name + "/schedstat") >> ns;
        times[entry->d_name] = ns;
    }
    closedir(tasks);
    return times;
}

// The threads that took more than a millisecond of CPU time while `work` ran.
template <typename Work>
int computing_threads(Work work) {
    const auto before = cpu_times();
    work();
    int count = 0;
    for (const auto& [thread, ns] : cpu_times()) {
        const auto found = before.find(thread);
        if (ns - (found == before.end() ? 0 : found->second) > 1000000) ++count;
    }
    return count;
}

model_metadata::ExportedModel probe_record() {
    model_metadata::ExportedModel record;
    record.set_name("probe");
    return record;
}

}  // namespace

int main(int argc, char** argv) {
    quelt::Logging::logger.setLoggingLevel(spdlog::level::warn);
    if (argc > 1) {
        at::set_num_threads(std::atoi(argv[1]));
        cv::setNumThreads(std::atoi(argv[1]));
    }
    const quelt::workload_management::QueltWorld world;
    const at::Tensor image = at::rand({1, 3, 540, 960});
    const int kernels = computing_threads([&] {
        for (int i = 0; i < 2; ++i) {
            const auto memory = std::make_shared<quelt::RawMemoryObject>(
                image.data_ptr(), ml::DataTypeEnum::FLOAT_32, ml::ColorFormatEnum::RGB,
                std::vector<std::int64_t>{1, 3, 540, 960}, ml::OrderEnum::BCHW, ml::ValueRangeEnum::ZERO_TO_ONE,
                ml::DeviceEnum::CPU, ml::QueltHash(i + 1, 7, 7, 7), /*copy=*/false);
            const auto input = std::make_shared<ops::FromRawMemoryOp>(memory);
            const auto resized =
                std::make_shared<ops::Interpolate2DOp>(input, 1080, 1920, ml::Interpolation::BILINEAR, false, false);
            quelt::computation_graph::GraphEvaluator evaluator(resized);
            if (evaluator.evaluateToRawMemory().first != ml::ReturnCode::OK) std::exit(2);
        }
    });
    const std::vector<char> network = quelt_test::onnx_conv();
    ml::ONNXModelRunner runner([&network] { return std::optional<std::vector<char>>(network); }, probe_record());
    runner.setup(basic_types::ONNX_CPU_FP32);
    const ml::QueltIValue input(
        ml::QueltTensor(image, ml::OrderEnum::BCHW, ml::ColorFormatEnum::RGB, ml::ValueRangeEnum::ZERO_TO_ONE));
    const int onnx = computing_threads([&] {
        for (int i = 0; i < 2; ++i) runner.run({input}, false, nullptr);
    });
    std::atomic<std::uint64_t> sink{0};
    const int opencv = computing_threads([&] {
        cv::parallel_for_(cv::Range(0, 64), [&](const cv::Range& range) {
            std::uint64_t x = 0;
            for (int i = range.start; i < range.end; ++i)
                for (std::uint64_t k = 0; k < 1000000; ++k) x = x * 6364136223846793005u + k;
            sink += x;
        });
    });
    std::printf("kernels=%d onnx=%d opencv=%d torch=%d cv=%d\n", kernels, onnx, opencv, at::get_num_threads(),
                cv::getNumThreads());
    return 0;
}
