// The models of test_models.hpp that need libtorch's script and operation headers.
#include "tests/test_models.hpp"

#include <torch/script.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace quelt_test {

// Builds the small networks the runner tests load, as the bytes of TorchScript archives or of
// serialized ONNX graphs. The convolution model exists in three forms, a scripted module, an ONNX
// graph and a direct ATen computation, and each takes its weights from conv_weights, so a change
// there reaches them together and their results stay comparable. Weights come from arithmetic on
// element positions, without a random generator, and nothing is kept between calls.
std::vector<char> torchscript_bytes(const std::string& source,
                                    const std::vector<std::pair<std::string, at::Tensor>>& parameters) {
    torch::jit::Module module("TestModule");
    // The parameters go in before define, because compiling the source looks up names such as
    // self.w1 on the module.
    for (const auto& [name, value] : parameters) module.register_parameter(name, value, false);
    module.define(source);
    std::ostringstream stream;
    module.save(stream);
    return bytes_of(stream.str());
}

std::vector<char> torchscript_affine() {
    return torchscript_bytes(R"(
def forward(self, x):
    return x * 2.0 + 1.0
)");
}

ConvWeights conv_weights() {
    auto ramp = [](std::vector<int64_t> sizes, double scale) {
        int64_t n = 1;
        for (auto s : sizes) n *= s;
        // Element k becomes ((k mod 7) - 3) * scale, so with scale 0.05 the values run from -0.15
        // in steps of 0.05 up to 0.15 and start over at k = 7.
        return (at::arange(n, at::kFloat).remainder(7.0).sub(3.0).mul(scale)).view(sizes).contiguous();
    };
    return {ramp({8, 3, 3, 3}, 0.05), ramp({8}, 0.1), ramp({3, 8, 3, 3}, 0.03), ramp({3}, 0.2)};
}

std::vector<char> torchscript_conv() {
    const ConvWeights w = conv_weights();
    return torchscript_bytes(R"(
def forward(self, x):
    y = torch.relu(torch.conv2d(x, self.w1, self.b1, [1, 1], [1, 1]))
    return torch.conv2d(y, self.w2, self.b2, [1, 1], [1, 1])
)",
                             {{"w1", w.w1}, {"b1", w.b1}, {"w2", w.w2}, {"b2", w.b2}});
}

at::Tensor reference_conv(const at::Tensor& x) {
    const ConvWeights w = conv_weights();
    return at::conv2d(at::relu(at::conv2d(x, w.w1, w.b1, 1, 1)), w.w2, w.b2, 1, 1);
}

std::vector<char> onnx_conv() {
    const ConvWeights w = conv_weights();
    auto model = onnx_model({{"image", onnx::TensorProto::FLOAT, {1, 3, -1, -1}}},
                            {{"out", onnx::TensorProto::FLOAT, {1, 3, -1, -1}}});
    add_float_initializer(model, "w1", w.w1);
    add_float_initializer(model, "b1", w.b1);
    add_float_initializer(model, "w2", w.w2);
    add_float_initializer(model, "b2", w.b2);
    auto conv = [&](const char* in, const char* weight, const char* bias, const char* out) {
        auto* node = add_node(model, "Conv", {in, weight, bias}, {out});
        // One pixel of padding on each side of a 3x3 kernel keeps height and width; the stride is
        // left at ONNX's default of 1.
        add_int_attribute(node, "pads", {1, 1, 1, 1});
        add_int_attribute(node, "kernel_shape", {3, 3});
    };
    conv("image", "w1", "b1", "c1");
    add_node(model, "Relu", {"c1"}, {"r1"});
    conv("r1", "w2", "b2", "out");
    return serialized(model);
}

std::vector<char> onnx_detector() {
    auto model = onnx_model({{"images", onnx::TensorProto::FLOAT, {1, 3, -1, -1}}},
                            {{"detections", onnx::TensorProto::FLOAT, {1, 85, -1, -1}}});
    struct Layer {
        int64_t in, out, stride, kernel;
    };
    const Layer layers[] = {{3, 16, 2, 3},  {16, 32, 2, 3},  {32, 32, 1, 3},   {32, 64, 2, 3},
                            {64, 64, 1, 3}, {64, 128, 2, 3}, {128, 128, 1, 3}, {128, 85, 1, 1}};
    std::string x = "images";
    int index = 0;
    for (const Layer& l : layers) {
        const std::string n = std::to_string(index++);
        const int64_t fan_in = l.in * l.kernel * l.kernel;
        // Each weight lies within 1 / fan_in of zero, so the weighted sum over fan_in inputs is no
        // larger than the largest input. The first layer has fan_in 3 * 3 * 3 = 27 and weights
        // from -1/27 to 1/27.
        const at::Tensor w =
            at::arange(l.out * fan_in, at::kFloat).remainder(7.0).sub(3.0).div(3.0 * static_cast<double>(fan_in));
        add_float_initializer(model, "w" + n, w.view({l.out, l.in, l.kernel, l.kernel}));
        add_float_initializer(model, "b" + n, at::full({l.out}, 0.1f));
        const bool head = l.kernel == 1;
        const std::string y = head ? "logits" : "c" + n;
        auto* node = add_node(model, "Conv", {x, "w" + n, "b" + n}, {y});
        // Gives 1 for a 3x3 kernel and 0 for the 1x1 head, so only the stride changes the size:
        // 640 becomes 320 at stride 2.
        const int64_t pad = l.kernel / 2;
        add_int_attribute(node, "pads", {pad, pad, pad, pad});
        add_int_attribute(node, "kernel_shape", {l.kernel, l.kernel});
        add_int_attribute(node, "strides", {l.stride, l.stride});
        if (head) {
            add_node(model, "Sigmoid", {y}, {"detections"});
        } else {
            add_node(model, "Relu", {y}, {"r" + n});
            x = "r" + n;
        }
    }
    return serialized(model);
}

}  // namespace quelt_test
