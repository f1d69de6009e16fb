// Models made in C++ for the runner tests and benchmarks: TorchScript modules defined
// with libtorch, ONNX graphs built with the ONNX protobuf classes. Nothing is downloaded.
// The models are compiled once in test_models.cpp (library quelt_test_models), so that the
// sources using them do not parse libtorch's script headers; the ONNX building blocks stay
// here for the tests that write graphs of their own.
#pragma once

#include <onnx/onnx_pb.h>
#include <ATen/core/Tensor.h>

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
std::vector<char> torchscript_bytes(const std::string& source,
                                    const std::vector<std::pair<std::string, at::Tensor>>& parameters = {});

// x * 2 + 1.
std::vector<char> torchscript_affine();

// The weights of the small convolution model: 3 -> 8 channels, ReLU, 8 -> 3 channels, 3x3 kernels
// with padding 1 (the image keeps its size). Fixed values, so every run agrees.
struct ConvWeights {
    at::Tensor w1, b1, w2, b2;
};
ConvWeights conv_weights();

std::vector<char> torchscript_conv();

// The same convolution model computed directly, for exact comparisons.
at::Tensor reference_conv(const at::Tensor& x);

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
std::vector<char> onnx_conv();

// A network shaped like a small one-stage detector, on a 1 x 3 x H x W float RGB image in 0..1
// (H and W multiples of 16): a backbone of 3x3 convolutions with ReLU, four of stride 2
// (3 -> 16 -> 32 -> 64 -> 128 channels) with one of stride 1 after each but the first, and a 1x1
// head to 85 channels (box, objectness, 80 class scores) with a sigmoid, at 1/16 of the image's
// size: "detections" 1 x 85 x H/16 x W/16. About 1.1 G multiply-adds at 640 x 640. Fixed
// weights, scaled by the fan-in so the activations stay moderate.
std::vector<char> onnx_detector();

}  // namespace quelt_test
