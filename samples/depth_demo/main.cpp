// depth_demo: reads "imageh.png" beside this program, estimates its depth with the FastDepth
// network, and writes the depth map, scaled to 0..1 (nearest black, farthest white), as
// "depthh.png" beside this program. It uses only the engine library's public interface.
//
// The model record is part of the program, as constants written at build time
// (fastdepth_record.cpp); its payload file "fastdepth.bin" lies beside the program. The
// program needs nothing but the installed quelt package.
#include <cstddef>
#include <exception>
#include <filesystem>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "quelt/evaluation/graph_evaluator.hpp"
#include "quelt/quelt.hpp"
#include "quelt/util/exe_path.hpp"
#include "quelt/workload_management/world.hpp"

// The exported model record (fastdepth_record.cpp).
extern const char kFastdepthRecord[];
extern const std::size_t kFastdepthRecordSize;

namespace {

namespace ml_core = quelt::ml_core;
namespace ops = quelt::ops;

const std::vector<char> model_bytes(kFastdepthRecord, kFastdepthRecord + kFastdepthRecordSize);

// The image as 8-bit BGR in batch-height-width-channel order, in memory the object owns. Its
// hash is taken from the path, so the same path always names the same input.
std::shared_ptr<quelt::RawMemoryObject> load_input(const std::string& path) {
    cv::Mat image = cv::imread(path, cv::IMREAD_COLOR);
    // An empty image would only fail later, in the resize, with a reason that names neither
    // the file nor the cause. A user program's own failure: main reports it on stderr.
    if (image.empty()) throw std::runtime_error("cannot read the image \"" + path + "\"");
    const quelt::RawMemoryObject memory(image.data, ml_core::DataTypeEnum::QUELT_BYTE, ml_core::ColorFormatEnum::BGR,
                                        {1, image.rows, image.cols, 3}, ml_core::OrderEnum::BHWC,
                                        ml_core::ValueRangeEnum::ZERO_TO_255, ml_core::DeviceEnum::CPU,
                                        ml_core::QueltHash(path), /*copy=*/true);
    return std::make_shared<quelt::RawMemoryObject>(memory);
}

// Raises when the evaluation ends without the depth map written.
void build_and_evaluate(const std::string& input_path, const std::string& output_path) {
    quelt::workload_management::QueltWorld world;

    const auto input = std::make_shared<ops::FromRawMemoryOp>(load_input(input_path));
    const auto resized =
        std::make_shared<ops::Interpolate2DOp>(input, 700, 1288, ml_core::Interpolation::BICUBIC, false, true);

    ml_core::InferenceArgsCollection args;
    args.inference_args.backends = {basic_types::ONNX_DML_FP32, basic_types::TORCHSCRIPT_CPU_FP32};
    args.inference_args.use_half = 1;
    args.mode = 0;
    const auto depth = std::make_shared<ops::InferenceOp>(model_bytes, ops::OpHandleList{resized}, args, 0,
                                                          quelt::util::getPathToExe().string());
    const auto normalised = std::make_shared<ops::NormalizeToZeroOneOP>(depth);
    const auto save = std::make_shared<ops::SaveImageOp>(normalised, output_path);
    save->print_types();

    quelt::computation_graph::GraphEvaluator evaluator(save, false);
    const auto result = evaluator.evaluateToRawMemory(nullptr);
    if (result.first != ml_core::ReturnCode::OK)
        throw std::runtime_error("the evaluation did not finish: it returned " +
                                 std::string(ml_core::enum_name(result.first)));
}

void run() {
    const std::filesystem::path folder = quelt::util::getPathToExe();
    const std::string input_path = (folder / "imageh.png").string();
    const std::string output_path = (folder / "depthh.png").string();
    build_and_evaluate(input_path, output_path);
}

}  // namespace

int main(int, char**) {
    // A failure is reported as such instead of ending the program through std::terminate.
    try {
        run();
    } catch (const std::exception& error) {
        std::cerr << "depth_demo: error: " << error.what() << "\n";
        return 1;
    }
    return 0;
}
