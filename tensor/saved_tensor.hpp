// Saved tensor files with their tensor: the save-to-file kernel and the reader of the
// from-saved-file source. Works on a plain at::Tensor plus its three labels; the tensor value
// type of the evaluation wraps these (its element type comes from the tensor).
#pragma once

#include <string>

#include <ATen/core/Tensor.h>

#include "records/saved_tensor_file.hpp"
#include "quelt/core/enums.hpp"
#include "quelt/core/hash.hpp"

namespace quelt {
namespace ml_core {

struct SavedTensor {
    at::Tensor tensor;
    OrderEnum order = OrderEnum::BTCHW;
    ColorFormatEnum color_format = ColorFormatEnum::RGB;
    ValueRangeEnum value_range = ValueRangeEnum::ZERO_TO_ONE;
};

// Writes a clone of the tensor (as a libtorch archive under the key "0") with its labels,
// `data_type` (the engine's name of the tensor's element type) and sizes, wrapped with the
// hash's key. Raises when the file cannot be made or written.
void save_tensor_file(const SavedTensor& value, DataTypeEnum data_type, const std::string& file_name,
                      const QueltHash& hash);

// The tensor of a saved file with its labels, on the CPU. Raises as read_tensor_file; "tensor
// archive is not one this engine writes" when the archive's module code or constants differ
// from what this libtorch writes (libtorch compiles that code while loading and is not safe on
// damaged source); libtorch's own error when the archive is otherwise damaged.
SavedTensor load_saved_tensor(const std::string& file_name, const QueltHash& hash);

// The tensor and labels of a decoded file message. Refused besides: a tensor whose sizes or type
// differ from those the message states ("saved tensor holds sizes [...], its file states [...]",
// "saved tensor holds <type> elements, its file states <type>"), or whose strides repeat stored
// elements ("saved tensor with sizes [...] and strides [...] does not hold each element once").
SavedTensor tensor_from_message(const basic_types::QueltTensor& message);

}  // namespace ml_core
}  // namespace quelt
