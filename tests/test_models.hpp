// Models made in C++ for the runner tests and benchmarks: TorchScript modules defined
// with libtorch, ONNX graphs built with the ONNX protobuf classes. Nothing is downloaded.
#pragma once

#include <onnx/onnx_pb.h>
#include <torch/script.h>

#include <cstdint>
#include <initializer_list>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace quelt_test {

inline std::vector<char> bytes_of(const std::string& text) { return std::vector<char>(text.begin(), text.end()); }

// A scripted module with the given forward source, saved in TorchScript's file form. Extra
// parameters (name, value) are registered before the source is defined.
inline std::vector<char> torchscript_bytes(const std::string& source,
                                           const std::vector<std::pair<std::string, at::Tensor>>& parameters = {}) {
    torch::jit::Module module("TestModule");
    for (const auto& [name, value] : parameters) module.register_parameter(name, value, false);
    module.define(source);
    std::ostringstream stream;
    module.save(stream);
    return bytes_of(stream.str());
}

// x * 2 + 1.
inline std::vector<char> torchscript_affine() {
    return torchscript_bytes(R"(
def forward(self, x):
    return x * 2.0 + 1.0
)");
}

// The weights of the small convolution model: 3 -> 8 channels, ReLU, 8 -> 3 channels, 3x3 kernels
// with padding 1 (the image keeps its size). Fixed values, so every run agrees.
struct ConvWeights {
    at::Tensor w1, b1, w2, b2;
};
inline ConvWeights conv_weights() {
    auto ramp = [](std::vector<int64_t> sizes, double scale) {
        int64_t n = 1;
        for (auto s : sizes) n *= s;
        return (at::arange(n, at::kFloat).remainder(7.0).sub(3.0).mul(scale)).view(sizes).contiguous();
    };
    return {ramp({8, 3, 3, 3}, 0.05), ramp({8}, 0.1), ramp({3, 8, 3, 3}, 0.03), ramp({3}, 0.2)};
}

inline std::vector<char> torchscript_conv() {
    const ConvWeights w = conv_weights();
    return torchscript_bytes(R"(
def forward(self, x):
    y = torch.relu(torch.conv2d(x, self.w1, self.b1, [1, 1], [1, 1]))
    return torch.conv2d(y, self.w2, self.b2, [1, 1], [1, 1])
)",
                             {{"w1", w.w1}, {"b1", w.b1}, {"w2", w.w2}, {"b2", w.b2}});
}

// The same convolution model computed directly, for exact comparisons.
inline at::Tensor reference_conv(const at::Tensor& x) {
    const ConvWeights w = conv_weights();
    return at::conv2d(at::relu(at::conv2d(x, w.w1, w.b1, 1, 1)), w.w2, w.b2, 1, 1);
}

// ---- ONNX ----

struct OnnxPort {
    std::string name;
    int elem_type;              // onnx::TensorProto::DataType
    std::vector<int64_t> dims;  // -1: a named free dimension
};

inline void add_port(onnx::ValueInfoProto* info, const OnnxPort& port) {
    info->set_name(port.name);
    auto* tensor = info->mutable_type()->mutable_tensor_type();
    tensor->set_elem_type(port.elem_type);
    auto* shape = tensor->mutable_shape();
    int free = 0;
    for (int64_t d : port.dims) {
        if (d < 0)
            shape->add_dim()->set_dim_param("d" + std::to_string(free++));
        else
            shape->add_dim()->set_dim_value(d);
    }
}

inline onnx::ModelProto onnx_model(const std::vector<OnnxPort>& inputs, const std::vector<OnnxPort>& outputs) {
    onnx::ModelProto model;
    model.set_ir_version(7);
    model.set_producer_name("quelt-test");
    auto* opset = model.add_opset_import();
    opset->set_domain("");
    opset->set_version(13);
    auto* graph = model.mutable_graph();
    graph->set_name("test");
    for (const auto& port : inputs) add_port(graph->add_input(), port);
    for (const auto& port : outputs) add_port(graph->add_output(), port);
    return model;
}

inline onnx::NodeProto* add_node(onnx::ModelProto& model, const std::string& op, std::initializer_list<std::string> in,
                                 std::initializer_list<std::string> out) {
    auto* node = model.mutable_graph()->add_node();
    node->set_op_type(op);
    for (const auto& name : in) node->add_input(name);
    for (const auto& name : out) node->add_output(name);
    return node;
}

inline void add_float_initializer(onnx::ModelProto& model, const std::string& name, const at::Tensor& value) {
    auto* init = model.mutable_graph()->add_initializer();
    init->set_name(name);
    init->set_data_type(onnx::TensorProto::FLOAT);
    for (int64_t d : value.sizes()) init->add_dims(d);
    const at::Tensor c = value.to(at::kFloat).contiguous();
    init->set_raw_data(
        std::string(static_cast<const char*>(c.data_ptr()), static_cast<size_t>(c.numel()) * sizeof(float)));
}

inline void add_int_attribute(onnx::NodeProto* node, const std::string& name, std::initializer_list<int64_t> values) {
    auto* attr = node->add_attribute();
    attr->set_name(name);
    attr->set_type(onnx::AttributeProto::INTS);
    for (int64_t v : values) attr->add_ints(v);
}

inline std::vector<char> serialized(const onnx::ModelProto& model) { return bytes_of(model.SerializeAsString()); }

// y = x * 2 + 1 on a float tensor of any shape.
inline std::vector<char> onnx_affine(int elem_type = onnx::TensorProto::FLOAT) {
    auto model = onnx_model({{"x", elem_type, {-1, -1}}}, {{"y", elem_type, {-1, -1}}});
    auto* two = model.mutable_graph()->add_initializer();
    auto* one = model.mutable_graph()->add_initializer();
    two->set_name("two");
    one->set_name("one");
    two->set_data_type(elem_type);
    one->set_data_type(elem_type);
    if (elem_type == onnx::TensorProto::FLOAT16) {
        two->add_int32_data(0x4000);  // 2.0 in half precision
        one->add_int32_data(0x3C00);  // 1.0
    } else {
        two->add_float_data(2.0f);
        one->add_float_data(1.0f);
    }
    add_node(model, "Mul", {"x", "two"}, {"t"});
    add_node(model, "Add", {"t", "one"}, {"y"});
    return serialized(model);
}

// The small convolution model of torchscript_conv, on a 1 x 3 x H x W float image.
inline std::vector<char> onnx_conv() {
    const ConvWeights w = conv_weights();
    auto model = onnx_model({{"image", onnx::TensorProto::FLOAT, {1, 3, -1, -1}}},
                            {{"out", onnx::TensorProto::FLOAT, {1, 3, -1, -1}}});
    add_float_initializer(model, "w1", w.w1);
    add_float_initializer(model, "b1", w.b1);
    add_float_initializer(model, "w2", w.w2);
    add_float_initializer(model, "b2", w.b2);
    auto conv = [&](const char* in, const char* weight, const char* bias, const char* out) {
        auto* node = add_node(model, "Conv", {in, weight, bias}, {out});
        add_int_attribute(node, "pads", {1, 1, 1, 1});
        add_int_attribute(node, "kernel_shape", {3, 3});
    };
    conv("image", "w1", "b1", "c1");
    add_node(model, "Relu", {"c1"}, {"r1"});
    conv("r1", "w2", "b2", "out");
    return serialized(model);
}

// A network shaped like a small one-stage detector, on a 1 x 3 x H x W float RGB image in 0..1
// (H and W multiples of 16): a backbone of 3x3 convolutions with ReLU, four of stride 2
// (3 -> 16 -> 32 -> 64 -> 128 channels) with one of stride 1 after each but the first, and a 1x1
// head to 85 channels (box, objectness, 80 class scores) with a sigmoid, at 1/16 of the image's
// size: "detections" 1 x 85 x H/16 x W/16. About 1.1 G multiply-adds at 640 x 640. Fixed
// weights, scaled by the fan-in so the activations stay moderate.
inline std::vector<char> onnx_detector() {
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
        const at::Tensor w =
            at::arange(l.out * fan_in, at::kFloat).remainder(7.0).sub(3.0).div(3.0 * static_cast<double>(fan_in));
        add_float_initializer(model, "w" + n, w.view({l.out, l.in, l.kernel, l.kernel}));
        add_float_initializer(model, "b" + n, at::full({l.out}, 0.1f));
        const bool head = l.kernel == 1;
        const std::string y = head ? "logits" : "c" + n;
        auto* node = add_node(model, "Conv", {x, "w" + n, "b" + n}, {y});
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
