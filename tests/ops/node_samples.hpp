// Sample parameter messages for every operation class, shared by the node factory tests and
// the whole-graph round trip: a non-default value in every field, adjusted where the
// descriptor rules would refuse the generic value, with node ids naming a few leaves.
#pragma once

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "node_test_support.hpp"
#include "quelt/core/message_forms.hpp"
#include "source/computation_graph/schema/graph.pb.h"

namespace quelt {
namespace test {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;

// Leaves that node ids in the sample messages refer to.
struct Leaves {
    // The sizes end in 10, 11 and 12, so the three leaves are different nodes. The view list in
    // fit_to_rules depends on the first one: 4 x 3 x 4 x 10 = 480 elements, and the fixed sizes 4
    // x 1 x 10 leave 480 / 40 = 12 for its -1 entry.
    std::vector<NodePtr> nodes{tensor_leaf(10), tensor_leaf(11), tensor_leaf(12)};
    // A lookup table of size 2, for the operation that saves one.
    NodePtr cube = std::make_shared<LutCubeOp>(2);
    // Filled by the constructor body, which runs after the member initialisers have made the
    // nodes, so their ids already exist.
    std::map<std::int32_t, NodePtr> by_id;
    Leaves() {
        for (const NodePtr& node : nodes) by_id[node->node_id] = node;
        // The cube is not in the list above, so without this entry the resolver would return null
        // for the id that fit_to_rules puts into the lookup table sample.
        by_id[cube->node_id] = cube;
    }
    // The returned function keeps a pointer to this object, so it must not be called after the
    // Leaves is gone. An unknown id gives a null node, and the bool argument is ignored.
    NodeIdResolver resolver() const {
        return [this](std::int32_t id, bool) {
            const auto found = by_id.find(id);
            return found == by_id.end() ? NodePtr() : found->second;
        };
    }
    // Wraps around, so a field at any position gets a valid leaf: index 4 gives the leaf at 4 % 3
    // = 1.
    std::int32_t id(std::size_t i) const { return nodes[i % nodes.size()]->node_id; }
};

// A value other than the default for every parameter field, chosen by the field's type.
inline void fill_sample(Message& message, const Leaves& leaves) {
    const auto* reflection = message.GetReflection();
    const auto* descriptor = message.GetDescriptor();
    // Steps over every second field in declaration order: parameters sit at even positions, and
    // the odd ones stay unset. Position 6 is parameter n = 3. set_fields relies on the same
    // layout.
    for (int i = 0; i < descriptor->field_count(); i += 2) {
        const FieldDescriptor* field = descriptor->field(i);
        const std::size_t n = static_cast<std::size_t>(i / 2);
        // Repeated fields are handled before the switch because the singular setters below may not
        // be used on them.
        if (field->is_repeated() && field->cpp_type() == FieldDescriptor::CPPTYPE_INT64) {
            // A negative entry and one beyond 32 bits, so a sign or the upper half lost in
            // conversion shows up.
            for (std::int64_t v : {std::int64_t{1}, std::int64_t{-2}, std::int64_t{1} << 40})
                reflection->AddInt64(&message, field, v);
            continue;
        }
        // Any other repeated field is taken for a list of NodeId messages; a repeated field of a
        // new type needs its own branch before this one.
        if (field->is_repeated()) {  // node lists
            // The first leaf comes twice, so the list also covers a repeated node and its order.
            for (std::size_t k : {std::size_t{0}, std::size_t{1}, std::size_t{0}})
                dynamic_cast<model_graph::NodeId*>(reflection->AddMessage(&message, field))->set_id(leaves.id(k));
            continue;
        }
        switch (field->cpp_type()) {
            case FieldDescriptor::CPPTYPE_INT32:
                // The position is part of the value, so fields of one type differ and swapping two
                // of them is noticed: parameters 0 and 2 get 7 and 9.
                reflection->SetInt32(&message, field, static_cast<std::int32_t>(7 + n));
                break;
            case FieldDescriptor::CPPTYPE_INT64:
                reflection->SetInt64(&message, field, -3 - static_cast<std::int64_t>(n));
                break;
            case FieldDescriptor::CPPTYPE_FLOAT:
                reflection->SetFloat(&message, field, 1.5f + static_cast<float>(n));
                break;
            case FieldDescriptor::CPPTYPE_DOUBLE:
                reflection->SetDouble(&message, field, -2.25 - static_cast<double>(n));
                break;
            case FieldDescriptor::CPPTYPE_BOOL: reflection->SetBool(&message, field, true); break;
            case FieldDescriptor::CPPTYPE_ENUM: reflection->SetEnumValue(&message, field, 1); break;
            case FieldDescriptor::CPPTYPE_STRING:
                // This C++ type covers both text and bytes fields. The bytes value is not valid
                // UTF-8, which only a bytes field may carry.
                reflection->SetString(&message, field,
                                      field->type() == FieldDescriptor::TYPE_BYTES ? std::string("\x01\xff\x80", 3)
                                                                                   : "text_" + std::to_string(n));
                break;
            case FieldDescriptor::CPPTYPE_MESSAGE: {
                // Creates the submessage and marks the field as present; the branches below then
                // fill it according to its type name.
                Message* sub = reflection->MutableMessage(&message, field);
                const std::string type = field->message_type()->full_name();
                if (type == "model_graph.NodeId") {
                    auto& id = dynamic_cast<model_graph::NodeId&>(*sub);
                    id.set_id(leaves.id(n));
                    id.set_is_set(true);
                } else if (type == "model_graph.CvMat") {
                    auto& mat = dynamic_cast<model_graph::CvMat&>(*sub);
                    mat.set_rows(2);
                    mat.set_cols(3);
                    mat.set_elemtype(16);  // CV_8UC3
                    mat.set_elemsize(3);
                    // 2 rows x 3 columns x 3 bytes per element = 18 bytes, so this length must
                    // follow the dimensions set above.
                    std::string data(18, '\0');
                    // The bytes run from 0 to 17 * 13 = 221: all distinct, with some above 127.
                    for (int k = 0; k < 18; ++k) data[k] = static_cast<char>(k * 13);
                    mat.set_data(data);
                } else if (type == "model_graph.QueltHash") {
                    // fit_to_rules passes the same four values when it writes the saved tensor
                    // file, so change both together.
                    hash_to_message(ml_core::QueltHash(1, -2, 3, -4), dynamic_cast<model_graph::QueltHash*>(sub));
                } else if (type == "model_graph.QueltIndexVec") {
                    auto& vec = dynamic_cast<model_graph::QueltIndexVec&>(*sub);
                    auto* integer = vec.add_idxs();
                    integer->set_type(model_graph::INT);
                    integer->set_integer(3);
                    auto* slice = vec.add_idxs();
                    slice->set_type(model_graph::SLICE);
                    slice_to_message(ml_core::Slice(1, 5, 2), slice->mutable_slice());
                } else if (type == "model_graph.LabNorms") {
                    auto& norms = dynamic_cast<model_graph::LabNorms&>(*sub);
                    norms.set_l_norm(90.0);
                    norms.set_l_cent(45.0);
                    norms.set_ab_norm(100.0);
                } else if (type == "model_graph.RawMemoryObject" || type == "model_graph.RawMemoryFetcher") {
                    std::vector<std::int32_t> data = {5, -6};
                    const RawMemoryObject block(data.data(), ml_core::DataTypeEnum::INT_32, ml_core::ColorFormatEnum::R,
                                                {2}, ml_core::OrderEnum::C, ml_core::ValueRangeEnum::ZERO_TO_255,
                                                ml_core::DeviceEnum::CPU, ml_core::QueltHash(8, 8, 8, 8), false);
                    // The object message takes the whole block, the fetcher message only its
                    // metadata.
                    if (type == "model_graph.RawMemoryObject")
                        raw_memory_to_message(block, dynamic_cast<model_graph::RawMemoryObject*>(sub));
                    else
                        metadata_to_message(block.get_meta_data(),
                                            dynamic_cast<model_graph::RawMemoryFetcher*>(sub)->mutable_metadata());
                } else if (type == "model_graph.InferenceArgsCollection") {
                    auto& args = dynamic_cast<model_graph::InferenceArgsCollection&>(*sub);
                    // One of the two backends that model_record lists.
                    args.mutable_inference_args()->add_backends(basic_types::ONNX_CPU_FP32);
                    args.mutable_inference_args()->set_use_half(0);
                    args.mutable_inference_args()->set_seed(-1);
                    args.set_mode(1);
                    args.mutable_multi_args()->set_samples(4);
                    args.mutable_multi_args()->set_padding_mode(2);
                    args.mutable_sliced_args()->set_overlap(16);
                } else {
                    // FAIL records the failure and returns from this function only, which
                    // therefore has to return void; the caller carries on with a partly filled
                    // message.
                    FAIL() << "no sample for " << type;
                }
                break;
            }
            default: FAIL() << "no sample for " << field->full_name();
        }
    }
}

// Values that the descriptor rules accept where the generic sample would be refused while the
// node is built: pad and repeat lists that fit the four-dimensional leaves, dimensions inside
// them, positive sizes, views and lookup tables of the leaves' shapes, and files that exist
// (an image file message without the pixels, so that the node reads its file).
inline void fit_to_rules(const std::string& name, Message& message, const Leaves& leaves) {
    const auto* reflection = message.GetReflection();
    const auto* descriptor = message.GetDescriptor();
    // The list is cleared first because adding appends: otherwise the generic 1, -2 and 2^40 would
    // stay in front of the new values. The name must exist in the message, since the lookup gives
    // null for an unknown one.
    const auto set_list = [&](const char* field_name, std::vector<std::int64_t> values) {
        const FieldDescriptor* field = descriptor->FindFieldByName(field_name);
        reflection->ClearField(&message, field);
        for (const std::int64_t v : values) reflection->AddInt64(&message, field, v);
    };
    const auto set_int = [&](const char* field_name, std::int32_t value) {
        reflection->SetInt32(&message, descriptor->FindFieldByName(field_name), value);
    };
    const auto set_text = [&](const char* field_name, const std::string& value) {
        reflection->SetString(&message, descriptor->FindFieldByName(field_name), value);
    };
    if (name == "PadOp" || name == "RepeatOp") set_list("sizes", {1, 1, 2, 2});
    if (name == "SumOp") set_list("sizes", {1, -1});
    // The first leaf holds 4 x 3 x 4 x 10 elements; the sample's order is BCHW, its colour R.
    if (name == "ViewOp") set_list("new_sizes", {4, 1, -1, 10});
    if (name == "CheckerboardOp") set_int("height", 20);
    if (name == "SaveLUTCubeOp") {
        auto* input = dynamic_cast<model_graph::NodeId*>(
            reflection->MutableMessage(&message, descriptor->FindFieldByName("input")));
        // Only the id is replaced; the is_set flag from fill_sample stays. The size set below
        // equals the 2 the cube leaf was built with.
        input->set_id(leaves.cube->node_id);
        set_int("size", 2);
    }
    if (name == "OnesOp") set_list("tensor", {1, 3, 1 << 20});
    if (name == "RandOp" || name == "ZerosOp") set_list("sizes", {1, 3, 1 << 20});
    // The generic 7 + n lies outside the four dimensions of the leaves.
    if (name == "CatOp") set_int("dimension", 1);
    if (name == "InferenceOp") {
        const ByteList record = model_record();
        reflection->SetString(&message, descriptor->FindFieldByName("model_bytes"),
                              std::string(record.begin(), record.end()));
        // The default record has a single output, so 0 is the only index that names one.
        set_int("return_index", 0);
    }
    if (name == "FlipOp") set_int("dim", -1);
    if (name == "FromSavedFileOp")
        set_text("file_name", saved_tensor_file("factory_saved.bin", ml_core::QueltHash(1, -2, 3, -4), {1, 3, 2, 2}));
    if (name == "FromImageFileOp") {
        const std::string path = temp_folder() + "factory_image.png";
        // On a failed write this returns at once, leaving the generic path and pixels in the
        // message.
        ASSERT_TRUE(cv::imwrite(path, cv::Mat(2, 3, CV_8UC3, cv::Scalar(1, 2, 3))));
        set_text("path", path);
        // Without pixels the node reads its file; a message that carries them is read from them.
        reflection->ClearField(&message, descriptor->FindFieldByName("mat"));
    }
}

// The message with only the fields whose flag is set.
inline std::string set_fields(const Message& message, const std::vector<bool>& flags) {
    std::unique_ptr<Message> copy(message.New());
    const auto* descriptor = message.GetDescriptor();
    // Flag i stands for the field at position 2 * i, as in fill_sample: {true, false, true} keeps
    // positions 0 and 4.
    for (std::size_t i = 0; i < flags.size(); ++i) {
        if (!flags[i]) continue;
        std::unique_ptr<Message> one(message.New());
        // Copying everything and clearing the rest moves one field of whatever type without a
        // switch. Each field is merged at most once, so repeated fields, which merging appends,
        // are not doubled.
        one->CopyFrom(message);
        for (int f = 0; f < descriptor->field_count(); ++f)
            if (f != static_cast<int>(2 * i)) one->GetReflection()->ClearField(one.get(), descriptor->field(f));
        copy->MergeFrom(*one);
    }
    return copy->SerializeAsString();
}

}  // namespace test
}  // namespace quelt
