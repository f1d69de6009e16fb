// Runs of the source operations: the nodes without node inputs that bring values into a
// graph (matrices, image files, raw and fetched memory, saved tensors, text, numbers, lists,
// devices and generated tensors).
#include <opencv2/core.hpp>

#include "tensor/cv_mat.hpp"
#include "evaluation/drawing.hpp"
#include "evaluation/node_evaluation.hpp"
#include "evaluation/lut_cube.hpp"
#include "evaluation/text_filter.hpp"
#include "evaluation/runs/run_support.hpp"
#include "tensor/saved_tensor.hpp"
#include "quelt/core/error.hpp"
#include "quelt/core/raw_memory.hpp"
#include "quelt/logging.hpp"

namespace quelt {

using ml_core::ColorFormatEnum;
using ml_core::DataTypeEnum;
using ml_core::QueltTensor;
using runs::ok;

namespace {

// A tensor over the object's memory, labelled as its metadata says: read where it lies when
// `in_place`, the object then held by the tensor; otherwise a copy of its own.
QueltTensor tensor_of_memory(const std::shared_ptr<RawMemoryObject>& object, bool in_place) {
    const void* data = object->get_data_ptr();
    if (data == nullptr && object->get_memory_size() > 0) ml_core::raise_logged("the memory object holds no data");
    if (!in_place)
        return ml_core::tensor_from_memory(data, object->get_memory_sizes(), object->get_order(), object->get_device(),
                                           object->get_type(), object->get_color_format(), object->get_value_range());
    return ml_core::tensor_over_memory(data, object->get_memory_sizes(), object->get_order(), object->get_device(),
                                       object->get_type(), object->get_color_format(), object->get_value_range(),
                                       object);
}

}  // namespace

NodeOp::RunResult FromCVMatOp::run() {
    return ok(ml_core::from_cv_mat(params.cv_mat.value, ColorFormatEnum::ARBITRARY_CHANNELS));
}

// The pixels were read when the node was built.
NodeOp::RunResult FromImageFileOp::run() {
    return ok(ml_core::from_cv_mat(params.mat.value, params.color_format.value));
}

// The node holds its memory object for the life of the graph. Memory the object borrows stays
// alive and unchanged for the object's life (its owner's promise), and so does memory the object
// owns while nothing but the node holds the object: such memory is read in place. An owned block
// that someone else still holds may be written into by them, so the value takes a copy of it.
NodeOp::RunResult FromRawMemoryOp::run() {
    const std::shared_ptr<RawMemoryObject>& object = params.memory_object.value;
    if (!object) ml_core::raise_logged("no memory object given");
    return ok(tensor_of_memory(object, !object->has_ownership() || object.use_count() == 1));
}

// The only run that can stop an evaluation: a fetch that fails or is cancelled hands its code
// on. The tensor lies where the memory object says; the node's device is not used. A fetcher may
// reuse its memory once the evaluation is done with it, so the value takes a copy, unless the
// fetch handed over a block it owns outright (this run then holds the only reference).
NodeOp::RunResult FromRawMemoryFetcherOp::run() {
    if (!params.memory_fetcher.value) ml_core::raise_logged("no memory fetcher given");
    const auto [code, object] = params.memory_fetcher.value->fetch();
    if (code != ml_core::ReturnCode::OK) {
        Logging::logger.log(Logging::kInfo, "could not get memory object");
        return {code, ml_core::QueltIValue(nullptr)};
    }
    if (!object) ml_core::raise_logged("the memory fetcher gave no memory object");
    check_fetched_data(*this, node_id, *object);
    return ok(tensor_of_memory(object, object->has_ownership() && object.use_count() == 1));
}

NodeOp::RunResult FromSavedFileOp::run() {
    ml_core::SavedTensor saved = ml_core::load_saved_tensor(params.file_name.value, params.hash.value);
    return ok(QueltTensor(saved.tensor, saved.order, saved.color_format, saved.value_range));
}

// The text as the filter leaves it, a string value.
NodeOp::RunResult FromTextOp::run() { return ok(ml_core::filter_offensive_words(params.text.value)); }

NodeOp::RunResult FromIntOp::run() { return ok(static_cast<int>(params.val.value)); }

NodeOp::RunResult FromIntListOp::run() { return ok(params.int_list.value); }

// The first value given in the order bool, int, double, float; a float becomes a double.
NodeOp::RunResult FromSimpleValueOp::run() {
    switch (runs::first_given(params.value_bool, params.value_int, params.value_double, params.value_float)) {
        case 1: return ok(static_cast<int>(params.value_int.value));
        case 2: return ok(params.value_double.value);
        case 3: return ok(static_cast<double>(params.value_float.value));
        default: return ok(params.value_bool.value);
    }
}

NodeOp::RunResult FromNumberOp::run() { return ok(QueltTensor::from_number(params.number.value, params.device.value)); }

NodeOp::RunResult FromDeviceOp::run() { return ok(static_cast<basic_types::Device>(params.device.value)); }

NodeOp::RunResult NoneOp::run() { return ok(nullptr); }

NodeOp::RunResult ArangeOp::run() {
    return ok(QueltTensor::arange(params.range_begin.value, params.range_end.value, params.device.value,
                                  params.data_type.value));
}

NodeOp::RunResult CheckerboardOp::run() {
    return ok(QueltTensor::checkerboard(params.width.value, params.height.value, params.device.value,
                                        params.data_type.value));
}

// Every pixel (r, g, b), channel 0 red, as floats from 0 to 255.
NodeOp::RunResult CVMatFromRGBOp::run() {
    if (params.width.value < 1 || params.height.value < 1)
        ml_core::raise_logged("image size must be at least 1 x 1, got {} x {}", params.width.value,
                              params.height.value);
    const cv::Mat mat = cv::Mat(params.height.value, params.width.value, CV_8UC3,
                                cv::Scalar(params.r.value, params.g.value, params.b.value))
                            .clone();
    return ok(ml_core::from_cv_mat(mat, ColorFormatEnum::RGB).to_type(DataTypeEnum::FLOAT_32));
}

NodeOp::RunResult OnesOp::run() {
    return ok(QueltTensor::ones(params.tensor.value, params.tensor_order.value, params.device.value, params.dtype.value,
                                params.color_format.value));
}

NodeOp::RunResult ZerosOp::run() {
    return ok(QueltTensor::zeros(params.sizes.value, params.order.value, params.device.value, params.data_type.value,
                                 params.color_format.value));
}

NodeOp::RunResult RandOp::run() {
    return ok(QueltTensor::rand(params.sizes.value, params.order.value, params.device.value, params.data_type.value,
                                params.color_format.value, params.seed.value));
}

NodeOp::RunResult LutCubeOp::run() { return ok(ml_core::make_lut_cube(params.size.value)); }

NodeOp::RunResult WriteTextOp::run() {
    return ok(ml_core::write_text(params.text.value, params.width.value, params.height.value));
}

}  // namespace quelt
