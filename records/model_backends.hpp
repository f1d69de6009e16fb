// The backends of a model record: which ones the record supports, which one a preference list
// picks, and the device and element types a backend stands for.
#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ai-schemas/basic_types.pb.h"
#include "ai-schemas/model_metadata.pb.h"
#include "quelt/core/enums.hpp"

namespace quelt {
namespace ml_core {

using Backend = basic_types::Backend;

// The backends this library can run: ONNX_CPU_FP32, TORCHSCRIPT_CPU_FP32, ONNX_DML_FP32,
// ONNX_DML_FP16.
std::set<Backend> get_platform_backends();
// The record's `backends`; for a record that lists none, the TorchScript FP32 backends of
// CPU, CUDA and MPS, plus the FP16 ones of CUDA and MPS when it can use FP16.
std::set<Backend> get_model_backends(const model_metadata::ExportedModel& record);
// A backend the record lists and this library runs; TORCHSCRIPT_CPU_FP32 also serves a
// record that lists TORCHSCRIPT_CUDA_FP32.
bool model_supports_backend(const model_metadata::ExportedModel& record, Backend backend);
// The first backend of the preference list that the record supports.
std::optional<Backend> find_compatible_backend(const model_metadata::ExportedModel& record,
                                               const std::vector<Backend>& preferences);
// The backend a run uses: QUELT_AI_FORCE_BACKEND when it names one (longer than one
// character; any other text raises "could not parse backend: ..."), else the first compatible
// backend of the preference list (none raises "no backend found for <model>: " and
// backend_mismatch_text).
Backend select_backend(const std::vector<Backend>& preferences, const model_metadata::ExportedModel& record);

// Why none of the preferences runs the record, for refusal texts: "asked for A, B; the record
// offers C (or: lists no backends, which stands for ...); this engine runs ...".
std::string backend_mismatch_text(const std::vector<Backend>& preferences, const model_metadata::ExportedModel& record);

// The backend's enum name for log texts; its number when it has none.
std::string backend_name(Backend backend);

// Device, element type and runner type of a backend; values outside their tables raise
// "can not convert backend to device" / "... to datatype" / "... to type".
DeviceEnum backend_to_device(Backend backend);
DataTypeEnum backend_to_data_type(Backend backend);
DataTypeEnum backend_to_type(Backend backend);

// Copies of the record's input and output definitions, in order.
std::vector<std::shared_ptr<model_metadata::InputMessage>> get_model_inputs(
    const model_metadata::ExportedModel& record);
std::vector<std::shared_ptr<model_metadata::OutputMessage>> get_model_outputs(
    const model_metadata::ExportedModel& record);

}  // namespace ml_core
}  // namespace quelt
