/*
 * Decides which backend runs a model record and translates a backend into device and element
 * types. The choice walks a preference list and takes the first entry that passes
 * model_supports_backend, which combines what the record lists with what the platform runs. An
 * environment variable can override that choice in select_backend. The type conversions share one
 * constant table and raise for a backend without a usable row. Two of the set-returning functions
 * have allocation-free twins, model_lists and platform_runs, and each pair has to give the same
 * answers.
 */
#include "records/model_backends.hpp"

#include <algorithm>
#include <cstdlib>
#include <string>

#include "quelt/core/error.hpp"
#include "quelt/logging.hpp"

namespace quelt {
namespace ml_core {

namespace {

// One row per backend: device, element type, and the runner's element type (-1: no runner
// type, the ONNX backends).
struct BackendInfo {
    Backend backend;
    DeviceEnum device;
    DataTypeEnum data_type;
    // Held as a plain int so that kNoType fits beside the enum values; backend_to_type casts it
    // back after ruling kNoType out.
    int runner_type;
};

constexpr int kNoType = -1;
// Rows are found by their backend value, so their order carries no meaning. A backend without a
// row here makes all three backend_to_... conversions raise.
constexpr BackendInfo kBackendTable[] = {
    {basic_types::TORCHSCRIPT_CUDA_FP32, DeviceEnum::CUDA, DataTypeEnum::FLOAT_32,
     static_cast<int>(DataTypeEnum::FLOAT_32)},
    {basic_types::TORCHSCRIPT_CUDA_FP16, DeviceEnum::CUDA, DataTypeEnum::FLOAT_16,
     static_cast<int>(DataTypeEnum::FLOAT_16)},
    {basic_types::TORCHSCRIPT_MPS_FP32, DeviceEnum::MPS, DataTypeEnum::FLOAT_32,
     static_cast<int>(DataTypeEnum::FLOAT_32)},
    {basic_types::ONNX_CUDA_FP32, DeviceEnum::CUDA, DataTypeEnum::FLOAT_32, static_cast<int>(DataTypeEnum::FLOAT_32)},
    {basic_types::ONNX_CUDA_FP16, DeviceEnum::CUDA, DataTypeEnum::FLOAT_16, static_cast<int>(DataTypeEnum::FLOAT_16)},
    {basic_types::ONNX_CPU_FP32, DeviceEnum::CPU, DataTypeEnum::FLOAT_32, kNoType},
    {basic_types::TORCHSCRIPT_MPS_FP16, DeviceEnum::MPS, DataTypeEnum::FLOAT_16,
     static_cast<int>(DataTypeEnum::FLOAT_16)},
    {basic_types::TORCHSCRIPT_CPU_FP32, DeviceEnum::CPU, DataTypeEnum::FLOAT_32,
     static_cast<int>(DataTypeEnum::FLOAT_32)},
    {basic_types::ONNX_DML_FP32, DeviceEnum::CPU, DataTypeEnum::FLOAT_32, kNoType},
    {basic_types::ONNX_DML_FP16, DeviceEnum::CPU, DataTypeEnum::FLOAT_16, kNoType},
};

// Gives null for a backend without a row, which callers must test before reading it. The pointer
// refers to the constant table and never dangles.
const BackendInfo* find_backend(Backend backend) {
    for (const auto& row : kBackendTable)
        if (row.backend == backend) return &row;
    return nullptr;
}

// Backend names joined by ", ".
template <typename Backends>
std::string names_text(const Backends& backends) {
    std::string text;
    // The separator goes in front of every name but the first, so an empty list gives an empty
    // text and a single name gets no comma.
    for (Backend backend : backends) text += (text.empty() ? "" : ", ") + backend_name(backend);
    return text;
}

std::vector<Backend> all_backends() {
    std::vector<Backend> backends;
    // The loop counts in int and asks Backend_IsValid because enum numbers may have gaps; a number
    // without a name must not reach the list.
    for (int value = basic_types::Backend_MIN; value <= basic_types::Backend_MAX; ++value)
        if (basic_types::Backend_IsValid(value)) backends.push_back(static_cast<Backend>(value));
    return backends;
}

}  // namespace

// platform_runs spells out the same four backends, so a change here has to be made there too.
std::set<Backend> get_platform_backends() {
    return {basic_types::ONNX_CPU_FP32, basic_types::TORCHSCRIPT_CPU_FP32, basic_types::ONNX_DML_FP32,
            basic_types::ONNX_DML_FP16};
}

std::set<Backend> get_model_backends(const model_metadata::ExportedModel& record) {
    std::set<Backend> backends;
    // The set drops duplicates and sorts by enum number, so texts built from it do not follow the
    // record's order. Numbers are cast unchecked; one without an enum name is printed as its
    // number by backend_name.
    for (int value : record.backends()) backends.insert(static_cast<Backend>(value));
    // An empty list does not mean that nothing runs the model: it stands for a default set, which
    // model_lists repeats in its switch.
    if (record.backends_size() == 0) {
        backends = {basic_types::TORCHSCRIPT_CPU_FP32, basic_types::TORCHSCRIPT_CUDA_FP32,
                    basic_types::TORCHSCRIPT_MPS_FP32};
        if (record.torchscript_model().can_use_fp16()) {
            backends.insert(basic_types::TORCHSCRIPT_MPS_FP16);
            backends.insert(basic_types::TORCHSCRIPT_CUDA_FP16);
        }
    }
    return backends;
}

namespace {

// Whether get_model_backends(record) holds `backend`, read off the record without building the
// set (an inference node asks for every frame it is built).
bool model_lists(const model_metadata::ExportedModel& record, Backend backend) {
    // These cases mirror the defaults of get_model_backends. If the two drift apart, the backend
    // chosen no longer agrees with the one backend_mismatch_text reports.
    if (record.backends_size() == 0) {
        switch (backend) {
            case basic_types::TORCHSCRIPT_CPU_FP32:
            case basic_types::TORCHSCRIPT_CUDA_FP32:
            case basic_types::TORCHSCRIPT_MPS_FP32: return true;
            case basic_types::TORCHSCRIPT_MPS_FP16:
            case basic_types::TORCHSCRIPT_CUDA_FP16: return record.torchscript_model().can_use_fp16();
            default: return false;
        }
    }
    for (const int value : record.backends())
        if (value == backend) return true;
    return false;
}

// Whether get_platform_backends() holds `backend`.
bool platform_runs(Backend backend) {
    return backend == basic_types::ONNX_CPU_FP32 || backend == basic_types::TORCHSCRIPT_CPU_FP32 ||
           backend == basic_types::ONNX_DML_FP32 || backend == basic_types::ONNX_DML_FP16;
}

}  // namespace

bool model_supports_backend(const model_metadata::ExportedModel& record, Backend backend) {
    // This exception comes first because the CPU backend itself may be absent from the record. A
    // record listing just TORCHSCRIPT_CUDA_FP32 supports TORCHSCRIPT_CPU_FP32 through it, while a
    // request for TORCHSCRIPT_CUDA_FP32 fails below, since platform_runs refuses it.
    if (backend == basic_types::TORCHSCRIPT_CPU_FP32 && model_lists(record, basic_types::TORCHSCRIPT_CUDA_FP32))
        return true;
    return platform_runs(backend) && model_lists(record, backend);
}

std::optional<Backend> find_compatible_backend(const model_metadata::ExportedModel& record,
                                               const std::vector<Backend>& preferences) {
    // The order of the preferences decides, not the order in the record. With preferences
    // TORCHSCRIPT_CUDA_FP32, TORCHSCRIPT_CPU_FP32 and a record that lists nothing, the first is
    // refused by the platform and the second is returned.
    for (Backend backend : preferences)
        if (model_supports_backend(record, backend)) return backend;
    return std::nullopt;
}

Backend select_backend(const std::vector<Backend>& preferences, const model_metadata::ExportedModel& record) {
    // An unset variable, an empty one and a single character such as "0" all fall through to the
    // ordinary choice. A longer text must be an exact enum name, and the backend it names is
    // returned without consulting the record, the platform or the preferences.
    if (const char* forced = std::getenv("QUELT_AI_FORCE_BACKEND");
        forced != nullptr && std::string(forced).size() > 1) {
        Backend backend{};
        if (!basic_types::Backend_Parse(forced, &backend)) {
            Logging::logger.log(Logging::kError, "could not parse {}", forced);
            raise_logged("could not parse backend: QUELT_AI_FORCE_BACKEND is \"{}\", which names no backend ({})",
                         forced, names_text(all_backends()));
        }
        return backend;
    }
    if (const auto backend = find_compatible_backend(record, preferences)) return *backend;
    for (Backend backend : preferences) Logging::logger.log(Logging::kError, "{}", basic_types::Backend_Name(backend));
    Logging::logger.log(Logging::kError, "could not find compatible backend for backends above");
    raise_logged("no backend found for {}: {}",
                 record.name().empty() ? std::string("the model (its record has no name)") : "model " + record.name(),
                 backend_mismatch_text(preferences, record));
}

std::string backend_mismatch_text(const std::vector<Backend>& preferences,
                                  const model_metadata::ExportedModel& record) {
    std::string text =
        "asked for " + (preferences.empty() ? std::string("no backend") : names_text(preferences)) + "; ";
    const std::set<Backend> offered = get_model_backends(record);
    // The two wordings tell a reader whether the offered names were written in the record or are
    // the defaults for an empty list.
    if (record.backends_size() == 0)
        text += "the record lists no backends, which stands for " + names_text(offered);
    else
        text += "the record offers " + names_text(offered);
    return text + "; this engine runs " + names_text(get_platform_backends());
}

DeviceEnum backend_to_device(Backend backend) {
    const auto* row = find_backend(backend);
    if (row == nullptr) raise_logged("can not convert backend to device");
    return row->device;
}

DataTypeEnum backend_to_data_type(Backend backend) {
    const auto* row = find_backend(backend);
    if (row == nullptr) raise_logged("can not convert backend to datatype");
    return row->data_type;
}

// Stricter than backend_to_data_type: ONNX_CPU_FP32 has an element type, FLOAT_32, but its row
// holds kNoType, so this raises for it.
DataTypeEnum backend_to_type(Backend backend) {
    const auto* row = find_backend(backend);
    if (row == nullptr || row->runner_type == kNoType) raise_logged("can not convert backend to type");
    return static_cast<DataTypeEnum>(row->runner_type);
}

std::vector<std::shared_ptr<model_metadata::InputMessage>> get_model_inputs(
    const model_metadata::ExportedModel& record) {
    std::vector<std::shared_ptr<model_metadata::InputMessage>> inputs;
    // Each definition is copied into its own shared object, so the result stays valid after the
    // record is gone and changing it leaves the record alone.
    for (const auto& input : record.inputs()) inputs.push_back(std::make_shared<model_metadata::InputMessage>(input));
    return inputs;
}

std::vector<std::shared_ptr<model_metadata::OutputMessage>> get_model_outputs(
    const model_metadata::ExportedModel& record) {
    std::vector<std::shared_ptr<model_metadata::OutputMessage>> outputs;
    for (const auto& output : record.outputs())
        outputs.push_back(std::make_shared<model_metadata::OutputMessage>(output));
    return outputs;
}

std::string backend_name(Backend backend) {
    // Protobuf gives an empty name for a number outside the enum; the number is used then, so the
    // result is never empty.
    const std::string& name = basic_types::Backend_Name(backend);
    return name.empty() ? std::to_string(static_cast<int>(backend)) : name;
}

}  // namespace ml_core
}  // namespace quelt
