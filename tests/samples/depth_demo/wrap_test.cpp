// The resize that the wrapped depth network runs before and after FastDepth (written as ONNX
// matrix products by wrap_fastdepth.py) against libtorch's antialiased bilinear resize.
#include <gtest/gtest.h>

#include <ATen/Context.h>
#include <ATen/TensorOperators.h>
#include <ATen/core/Tensor.h>
#include <ATen/ops/_upsample_bilinear2d_aa.h>
#include <ATen/ops/from_blob.h>
#include <ATen/ops/rand.h>
#include <onnxruntime_cxx_api.h>

#include <cstdint>
#include <vector>

namespace {

// resize_5x7.onnx: "image" [1, C, h, w] to "resized" [1, C, 5, 7].
at::Tensor onnx_resize(const at::Tensor& image) {
    static Ort::Env env(ORT_LOGGING_LEVEL_WARNING, "wrap_test");
    Ort::SessionOptions options;
    options.SetIntraOpNumThreads(1);
    Ort::Session session(env, QUELT_RESIZE_ONLY_MODEL, options);
    at::Tensor input = image.contiguous();
    const std::vector<std::int64_t> shape(input.sizes().begin(), input.sizes().end());
    const Ort::MemoryInfo memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
    Ort::Value value =
        Ort::Value::CreateTensor<float>(memory, input.data_ptr<float>(), input.numel(), shape.data(), shape.size());
    const char* input_name = "image";
    const char* output_name = "resized";
    auto outputs = session.Run(Ort::RunOptions{}, &input_name, &value, 1, &output_name, 1);
    const std::vector<std::int64_t> out_shape = outputs[0].GetTensorTypeAndShapeInfo().GetShape();
    return at::from_blob(outputs[0].GetTensorMutableData<float>(), out_shape, at::kFloat).clone();
}

// libtorch's bilinear resize with antialiasing, half-pixel centres (align_corners false).
at::Tensor torch_resize(const at::Tensor& image) { return at::_upsample_bilinear2d_aa(image, {5, 7}, false); }

TEST(WrappedNetworkResize, IsAntialiasedBilinearResizingWhenShrinkingGrowingOrKeepingTheSize) {
    at::manual_seed(7);
    const std::vector<std::vector<std::int64_t>> inputs{
        {1, 3, 40, 90},  // shrinks by 8 and by about 13: the filter widens
        {1, 3, 12, 9},   // shrinks unevenly
        {1, 1, 2, 3},    // grows: plain bilinear with half-pixel centres
        {1, 3, 5, 7},    // same size: the image itself
    };
    for (const auto& sizes : inputs) {
        const at::Tensor image = at::rand(sizes);
        const at::Tensor got = onnx_resize(image);
        ASSERT_EQ(got.sizes(), torch_resize(image).sizes());
        EXPECT_LT((got - torch_resize(image)).abs().max().item<float>(), 2e-6) << image.sizes();
    }
    const at::Tensor same = at::rand({1, 3, 5, 7});
    EXPECT_LT((onnx_resize(same) - same).abs().max().item<float>(), 1e-6);
}

}  // namespace
