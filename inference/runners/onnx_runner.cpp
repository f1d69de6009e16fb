#include "inference/runners/onnx_runner.hpp"

#include <ATen/core/Tensor.h>
#include <ATen/Parallel.h>
#include <onnxruntime_cxx_api.h>

#include <ATen/EmptyTensor.h>
#include <c10/core/impl/alloc_cpu.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <mutex>

#include "core/cancellation.hpp"
#include "inference/runners/spin_choice.hpp"
#include "records/model_backends.hpp"
#include "tensor/compute_threads.hpp"
#include "quelt/core/error.hpp"
#include "quelt/logging.hpp"
#include "quelt/platform/directml.hpp"

namespace quelt {
namespace ml_core {

namespace {

// The process-wide environment, made by the first load that needs it; a failed construction is
// tried again by the next load. It is never destroyed, so that a session released late in the
// process's exit still finds it.
Ort::Env& ort_environment() {
    static std::mutex guard;
    static Ort::Env* environment = nullptr;
    std::lock_guard<std::mutex> lock(guard);
    if (environment == nullptr) environment = new Ort::Env(ORT_LOGGING_LEVEL_ERROR, "ONNXInference");
    return *environment;
}

// Memory of the output tensors. Memory the process has not touched yet costs a page fault per
// page when onnxruntime first writes it, a few per cent of a run of an image model; so the blocks
// of freed outputs are kept (a few, reused for the same size) and handed to the next run.
// Unloading an ONNX model gives them back to the system. Never destroyed: a tensor's storage
// keeps a pointer to its allocator.
class OutputMemory final : public c10::Allocator {
public:
    static OutputMemory& instance() {
        static auto* memory = new OutputMemory();
        return *memory;
    }

    c10::DataPtr allocate(size_t size) const override {
        if (size == 0) return {nullptr, nullptr, nullptr, c10::Device(c10::kCPU)};
        void* data = take(size);
        if (data == nullptr) data = c10::alloc_cpu(size);
        return {data, new Block{data, size}, &release, c10::Device(c10::kCPU)};
    }
    c10::DeleterFnPtr raw_deleter() const override { return nullptr; }

    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const Block& block : kept_) c10::free_cpu(block.data);
        kept_.clear();
    }

    // An output tensor in this memory.
    static at::Tensor empty(const std::vector<int64_t>& shape, c10::ScalarType type) {
        return at::detail::empty_generic(shape, &instance(), c10::DispatchKeySet(c10::DispatchKey::CPU), type,
                                         c10::nullopt);
    }

private:
    struct Block {
        void* data;
        size_t size;
    };
    static constexpr size_t kKeptBlocks = 4;

    void* take(size_t size) const {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto it = kept_.begin(); it != kept_.end(); ++it) {
            if (it->size != size) continue;
            void* data = it->data;
            kept_.erase(it);
            return data;
        }
        return nullptr;
    }
    static void release(void* context) {
        std::unique_ptr<Block> block(static_cast<Block*>(context));
        OutputMemory& memory = instance();
        std::lock_guard<std::mutex> lock(memory.mutex_);
        memory.kept_.push_back(*block);
        if (memory.kept_.size() > kKeptBlocks) {
            c10::free_cpu(memory.kept_.front().data);
            memory.kept_.pop_front();
        }
    }

    mutable std::mutex mutex_;
    mutable std::deque<Block> kept_;
};

// The element types that have a tensor type of the engine, with onnxruntime's names for texts.
struct ElementType {
    ONNXTensorElementDataType onnx;
    c10::ScalarType torch;
    const char* name;
};
constexpr ElementType kElementTypes[] = {
    {ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, at::kFloat, "float"},
    {ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16, at::kHalf, "float16"},
    {ONNX_TENSOR_ELEMENT_DATA_TYPE_DOUBLE, at::kDouble, "double"},
    {ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT8, at::kByte, "uint8"},
    {ONNX_TENSOR_ELEMENT_DATA_TYPE_INT16, at::kShort, "int16"},
    {ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32, at::kInt, "int32"},
    {ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64, at::kLong, "int64"},
    {ONNX_TENSOR_ELEMENT_DATA_TYPE_BOOL, at::kBool, "bool"},
};

const ElementType* find_onnx_type(int type) {
    for (const auto& row : kElementTypes)
        if (row.onnx == type) return &row;
    return nullptr;
}

const ElementType* find_torch_type(c10::ScalarType type) {
    for (const auto& row : kElementTypes)
        if (row.torch == type) return &row;
    return nullptr;
}

// onnxruntime's name of an element type, also for those the engine has no tensor type for.
std::string onnx_type_name(int type) {
    if (const auto* row = find_onnx_type(type)) return row->name;
    switch (type) {
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT8: return "int8";
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT16: return "uint16";
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT32: return "uint32";
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT64: return "uint64";
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_STRING: return "string";
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_BFLOAT16: return "bfloat16";
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_COMPLEX64: return "complex64";
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_COMPLEX128: return "complex128";
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED: return "no tensor";
        default: return fmt::format("element type {}", static_cast<int>(type));
    }
}

std::string torch_type_name(c10::ScalarType type) {
    if (const auto* row = find_torch_type(type)) return row->name;
    return c10::toString(type);
}

bool is_floating(c10::ScalarType type) { return type == at::kFloat || type == at::kHalf || type == at::kDouble; }

// The CPU memory every tensor handed to onnxruntime lives in; made once (never freed: runs may
// go on while the process ends).
const Ort::MemoryInfo& cpu_memory() {
    static const auto* memory = new Ort::MemoryInfo(Ort::MemoryInfo::CreateCpu(OrtDeviceAllocator, OrtMemTypeCPU));
    return *memory;
}

std::vector<const char*> port_names(const std::vector<ONNXModelRunner::Port>& ports) {
    std::vector<const char*> names;
    names.reserve(ports.size());
    for (const ONNXModelRunner::Port& port : ports) names.push_back(port.name.c_str());
    return names;
}

// Whether `held` has the shapes in `shapes`, in order.
bool same_shapes(const std::vector<at::Tensor>& held, const std::vector<std::vector<int64_t>>& shapes) {
    if (held.size() != shapes.size()) return false;
    for (size_t i = 0; i < held.size(); ++i)
        if (held[i].sizes() != c10::IntArrayRef(shapes[i])) return false;
    return true;
}

// Sets `shapes` to the shapes of `tensors` (untouched when they are the same already).
void keep_shapes(const std::vector<at::Tensor>& tensors, std::vector<std::vector<int64_t>>& shapes) {
    if (same_shapes(tensors, shapes)) return;
    shapes.clear();
    for (const at::Tensor& t : tensors) shapes.emplace_back(t.sizes().begin(), t.sizes().end());
}

std::vector<ONNXModelRunner::Port> read_ports(const Ort::Session& session, bool inputs) {
    Ort::AllocatorWithDefaultOptions allocator;
    const size_t count = inputs ? session.GetInputCount() : session.GetOutputCount();
    std::vector<ONNXModelRunner::Port> ports(count);
    for (size_t i = 0; i < count; ++i) {
        auto name = inputs ? session.GetInputNameAllocated(i, allocator) : session.GetOutputNameAllocated(i, allocator);
        ports[i].name = name.get();
        const Ort::TypeInfo info = inputs ? session.GetInputTypeInfo(i) : session.GetOutputTypeInfo(i);
        if (info.GetONNXType() == ONNX_TYPE_TENSOR)
            ports[i].element_type = info.GetTensorTypeAndShapeInfo().GetElementType();
    }
    return ports;
}

bool same_ports(const std::vector<ONNXModelRunner::Port>& a, const std::vector<ONNXModelRunner::Port>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const auto& x, const auto& y) {
        return x.name == y.name && x.element_type == y.element_type;
    });
}

// Whether outputs of these shapes can be made before the run: every output a tensor of a type
// the engine has, none of them empty.
bool can_write_in_place(const std::vector<ONNXModelRunner::Port>& ports,
                        const std::vector<std::vector<int64_t>>& shapes) {
    if (shapes.size() != ports.size() || shapes.empty()) return false;
    for (size_t i = 0; i < ports.size(); ++i) {
        if (find_onnx_type(ports[i].element_type) == nullptr) return false;
        for (int64_t d : shapes[i])
            if (d <= 0) return false;
    }
    return true;
}

// Whether a run into outputs made beforehand failed because the model's outputs have other
// shapes than those (shapes that follow the input values, not only their shapes): onnxruntime's
// refusal of an output it was given.
bool is_unfitting_output(const std::exception& e) {
    return dynamic_cast<const Ort::Exception*>(&e) != nullptr &&
           std::strstr(e.what(), "OrtValue shape verification failed") != nullptr;
}

std::string port_label(const char* kind, size_t i, const ONNXModelRunner::Port& port, const std::string& model) {
    return fmt::format("{} {} ('{}') of {}", kind, i, port.name, model);
}

// How long a session's run took and how long the thread that ran it waited for a CPU meanwhile,
// told to the runner's SpinChoice once the run has ended. Measured on the thread that calls Run,
// which may be a thread of its own (run_cancellable).
struct CpuWait {
    std::chrono::nanoseconds waited{0}, took{0};
    bool measured = false;

    struct During {
        CpuWait& wait;
        std::optional<std::chrono::nanoseconds> waited_before = thread_cpu_wait();
        SpinChoice::Clock::time_point start = SpinChoice::Clock::now();
        explicit During(CpuWait& w) : wait(w) {}
        ~During() {
            const std::optional<std::chrono::nanoseconds> waited_after = thread_cpu_wait();
            if (!waited_before || !waited_after) return;
            wait.took = SpinChoice::Clock::now() - start;
            wait.waited = *waited_after - *waited_before;
            wait.measured = true;
        }
    };
    void tell(SpinChoice& choice) const {
        if (measured) choice.ran(waited, took, SpinChoice::Clock::now());
    }
};

// Runs a session call with `options`. A cancel of the evaluation while it runs sets the options'
// terminate flag, which onnxruntime looks at between the graph's nodes; the call then ends with
// InterruptCancelException. The flag is cleared again as the call ends (the options serve the
// next run too), also when the cancel came too late to stop it.
template <typename Run>
auto run_cancellable(Ort::RunOptions& options, const std::string& model_name, Run run) -> decltype(run()) {
    bool interrupted = false;
    struct ClearTerminate {
        Ort::RunOptions& options;
        const bool& interrupted;
        ~ClearTerminate() {
            if (interrupted) options.UnsetTerminate();
        }
    } clear{options, interrupted};
    try {
        return run_interruptible(
            run, [&options] { options.SetTerminate(); }, &interrupted);
    } catch (const std::exception&) {
        if (!interrupted) throw;
        Logging::logger.log(Logging::kInfo, "{} cancelled while it ran", model_label(model_name));
        throw InterruptCancelException();
    }
}

// A session of the model in `bytes`. Run as a call a cancel may abandon: it holds its bytes and
// options itself, and the process-wide environment outlives it (see kExitWait).
std::shared_ptr<Ort::Session> build_session(std::shared_ptr<const std::vector<char>> bytes,
                                            std::shared_ptr<const Ort::SessionOptions> options) {
    return std::make_shared<Ort::Session>(ort_environment(), bytes->data(), bytes->size(), *options);
}

// The options of a session for `for_backend`, with threads that spin or sleep while they wait.
// The session computes on libtorch's intra-op count, fitted to the CPUs the process may use or
// chosen by the caller (fit_compute_threads), so that one setting governs a whole graph;
// onnxruntime's own default count follows neither a CPU quota nor the caller's count, and on a
// virtual machine it may be one thread. Whether its threads spin is the runner's SpinChoice.
std::shared_ptr<const Ort::SessionOptions> session_options(basic_types::Backend for_backend, bool spinning) {
    auto options = std::make_shared<Ort::SessionOptions>();  // a failure here raises onnxruntime's exception
    fit_compute_threads();
    options->SetIntraOpNumThreads(std::max(1, at::get_num_threads()));
    options->AddConfigEntry("session.intra_op.allow_spinning", spinning ? "1" : "0");
    if (for_backend == basic_types::ONNX_DML_FP32 || for_backend == basic_types::ONNX_DML_FP16) {
        if (OrtStatus* status = platform::append_directml_execution_provider(*options, 0)) {
            Ort::GetApi().ReleaseStatus(status);
            Logging::logger.log(Logging::kError, "Failed to add DML backend");
            raise_load_failure();
        }
    }
    return options;
}

}  // namespace

void ONNXModelRunner::load(std::vector<char> payload, basic_types::Backend for_backend) {
    unload();
    const bool spinning = spin_choice.spinning();
    auto options = session_options(for_backend, spinning);
    try {
        // Building a session (graph optimisation of thousands of nodes takes seconds) cannot be
        // interrupted: a cancel abandons it, its session is dropped and the runner stays unloaded.
        auto made = run_abandonable(true, build_session, std::make_shared<const std::vector<char>>(std::move(payload)),
                                    std::move(options));
        std::vector<Port> inputs = read_ports(*made, true);
        std::vector<Port> outputs = read_ports(*made, false);
        session = std::move(made);
        inputs_ = std::move(inputs);
        outputs_ = std::move(outputs);
        input_names_ = port_names(inputs_);
        output_names_ = port_names(outputs_);
        plain_run_ = std::make_shared<Ort::RunOptions>();
        // A refused shape is expected when the shapes follow the input values: not worth a log line.
        quiet_run_ = std::make_shared<Ort::RunOptions>();
        quiet_run_->SetRunLogSeverityLevel(ORT_LOGGING_LEVEL_FATAL);
    } catch (const InterruptCancelException&) {
        throw;
    } catch (const std::exception& e) {
        Logging::logger.log(Logging::kError, "catched {}", e.what());
        raise_load_failure();
    }
    spin_choice.made(spinning, SpinChoice::Clock::now());
    loaded_for_ = for_backend;
    backend = basic_types::ONNX_CPU_FP32;
}

void ONNXModelRunner::remake_session() {
    const bool spinning = spin_choice.spinning();
    const std::string model = model_label(model_name());
    // The running session serves on until the new one is made; a cancel abandons the build and
    // leaves it in place. A payload that changed since (other ports) is not taken.
    std::shared_ptr<Ort::Session> made;
    try {
        if (std::optional<std::vector<char>> payload = payload_provider())
            made = run_abandonable(true, build_session, std::make_shared<const std::vector<char>>(std::move(*payload)),
                                   session_options(*loaded_for_, spinning));
    } catch (const InterruptCancelException&) {
        throw;
    } catch (const std::exception& e) {
        Logging::logger.log(Logging::kDebug, "session of {} not made again: {}", model, e.what());
    }
    if (!made || !same_ports(read_ports(*made, true), inputs_) || !same_ports(read_ports(*made, false), outputs_)) {
        Logging::logger.log(Logging::kDebug, "{} keeps its session as it is", model);
        spin_choice.keep();
        return;
    }
    session = std::move(made);
    Logging::logger.log(Logging::kDebug, "session of {} made again with threads that {} while they wait", model,
                        spinning ? "spin" : "sleep");
    spin_choice.made(spinning, SpinChoice::Clock::now());
}

// Output tensors of the given shapes in the output memory, and onnxruntime's views of them. Kept
// by the runner from run to run, so that its lists keep their room.
struct ONNXModelRunner::PreparedOutputs {
    bool ready = false;
    std::vector<std::vector<int64_t>> shapes;
    std::vector<at::Tensor> tensors;
    std::vector<Ort::Value> slots;

    void make(const std::vector<Port>& ports, const std::vector<std::vector<int64_t>>& output_shapes) {
        clear();
        shapes = output_shapes;
        const Ort::MemoryInfo& memory = cpu_memory();
        for (size_t i = 0; i < ports.size(); ++i) {
            const ElementType* type = find_onnx_type(ports[i].element_type);
            const std::vector<int64_t>& shape = shapes[i];
            at::Tensor out = OutputMemory::empty(shape, type->torch);
            slots.push_back(
                Ort::Value::CreateTensor(memory, out.data_ptr(), out.nbytes(), shape.data(), shape.size(), type->onnx));
            tensors.push_back(std::move(out));
        }
        ready = true;
    }
    void clear() {
        ready = false;
        slots.clear();
        tensors.clear();
    }
};

void ONNXModelRunner::unload() {
    next_outputs_.reset();
    session.reset();
    inputs_.clear();
    outputs_.clear();
    input_names_.clear();
    output_names_.clear();
    loaded_for_.reset();
    last_input_shapes_.clear();
    last_output_shapes_.clear();
    outputs_in_place_ = true;
    OutputMemory::instance().clear();
}

void ONNXModelRunner::to(basic_types::Backend to_backend) {
    Logging::logger.log(Logging::kTrace, "move model to {}", backend_name(to_backend));
    if (!(session && loaded_for_ == to_backend)) {
        unload();
        setup(to_backend);
    }
    backend = to_backend;
}

c10::IValue ONNXModelRunner::run(std::vector<QueltIValue> inputs, bool, std::shared_ptr<ProgressCallback>) {
    if (!session) raise_logged("{} is not loaded", model_label(model_name()));
    if (spin_choice.change_due()) remake_session();
    if (Logging::logger.logging_at(Logging::kTrace))
        Logging::logger.log(Logging::kTrace, "move tensors to {}", backend_name(backend));
    if (inputs.size() != inputs_.size())
        raise_for_user("{} takes {} inputs, got {}", model_label(model_name()), inputs_.size(), inputs.size());
    std::vector<at::Tensor> held;
    std::vector<Ort::Value> values;
    bind_inputs(inputs, held, values);
    const bool shapes_as_last_run = same_shapes(held, last_input_shapes_);
    std::vector<at::Tensor> outputs;
    // As in the libtorch runner: the model server answers running out of memory; any other
    // failure is raised with its text, logged once.
    on_model_failure([&] { run_in_place_or_plain(values, outputs, shapes_as_last_run); },
                     [&](const std::exception& e) {
                         if (is_out_of_memory(e)) raise_out_of_memory(model_name(), e.what());
                         raise_for_user("{} failed: {}", model_label(model_name()), e.what());
                     });
    if (!shapes_as_last_run) keep_shapes(held, last_input_shapes_);
    keep_shapes(outputs, last_output_shapes_);
    prepare_next_outputs();
    return c10::IValue(c10::List<at::Tensor>(outputs));
}

void ONNXModelRunner::bind_inputs(const std::vector<QueltIValue>& inputs, std::vector<at::Tensor>& held,
                                  std::vector<Ort::Value>& values) const {
    // The model's label, for texts only: made on the failure paths alone.
    const auto model = [this] { return model_label(model_name()); };
    held.reserve(inputs.size());
    values.reserve(inputs.size());
    const Ort::MemoryInfo& memory = cpu_memory();
    for (size_t i = 0; i < inputs.size(); ++i) {
        const Port& port = inputs_[i];
        if (!inputs[i].is_tensor() || !std::get<0>(inputs[i].variant()).tensor.defined()) {
            Logging::logger.log(Logging::kError, "cannot put {} into onnx input", inputs[i].index());
            raise_for_user("{} must be a tensor, got {}", port_label("input", i, port, model()),
                           (inputs[i].is_tensor() ? std::string("an empty tensor") : value_kind_name(inputs[i])));
        }
        // Each step only when it changes something: a dense float input on the CPU is read in
        // place, without a call through the tensor library's dispatcher for every frame.
        at::Tensor t = std::get<0>(inputs[i].variant()).tensor;
        if (!t.device().is_cpu()) t = t.cpu();
        const ElementType* wanted = find_onnx_type(port.element_type);
        if (wanted == nullptr ||
            (t.scalar_type() != wanted->torch && !(is_floating(t.scalar_type()) && is_floating(wanted->torch)))) {
            Logging::logger.log(Logging::kError, "onnx data type error");
            raise_for_user("{} takes {}, got {}", port_label("input", i, port, model()),
                           onnx_type_name(port.element_type), torch_type_name(t.scalar_type()));
        }
        if (t.scalar_type() != wanted->torch) t = t.to(wanted->torch);
        if (!t.is_contiguous()) t = t.contiguous();
        // onnxruntime copies the shape; the tensor's own sizes are read in place.
        values.push_back(Ort::Value::CreateTensor(memory, t.data_ptr(), t.nbytes(), t.sizes().data(), t.sizes().size(),
                                                  wanted->onnx));
        held.push_back(std::move(t));
    }
}

void ONNXModelRunner::run_in_place_or_plain(std::vector<Ort::Value>& values, std::vector<at::Tensor>& outputs,
                                            bool shapes_as_last_run) {
    if (!(outputs_in_place_ && shapes_as_last_run && can_write_in_place(outputs_, last_output_shapes_)))
        return run_session(values, outputs, false);
    try {
        run_session(values, outputs, true);
    } catch (const std::exception& e) {
        // Any other failure is the model's own: a plain run would fail alike, at twice the cost.
        if (!is_unfitting_output(e)) throw;
        Logging::logger.log(Logging::kDebug, "outputs of {} cannot be written in place: {}", model_label(model_name()),
                            e.what());
        outputs.clear();
        run_session(values, outputs, false);
        outputs_in_place_ = false;
    }
}

void ONNXModelRunner::prepare_next_outputs() {
    if (!outputs_in_place_ || !can_write_in_place(outputs_, last_output_shapes_)) {
        if (next_outputs_) next_outputs_->clear();
        return;
    }
    // Failing to make them is no failure of the run that ended: the next run makes its own.
    try {
        if (!next_outputs_) next_outputs_ = std::make_shared<PreparedOutputs>();
        next_outputs_->make(outputs_, last_output_shapes_);
    } catch (const std::exception& e) {
        if (next_outputs_) next_outputs_->clear();
        Logging::logger.log(Logging::kDebug, "outputs of the next run of {} not made: {}", model_label(model_name()),
                            e.what());
    }
}

void ONNXModelRunner::run_session(std::vector<Ort::Value>& inputs, std::vector<at::Tensor>& outputs, bool in_place) {
    const auto model = [this] { return model_label(model_name()); };
    const std::vector<const char*>& input_names = input_names_;
    const std::vector<const char*>& output_names = output_names_;

    if (in_place) {
        // The outputs made as the last run ended, or made now. They serve this run alone, whatever
        // comes of it.
        if (!next_outputs_) next_outputs_ = std::make_shared<PreparedOutputs>();
        PreparedOutputs& prepared = *next_outputs_;
        if (!prepared.ready || prepared.shapes != last_output_shapes_) prepared.make(outputs_, last_output_shapes_);
        struct ClearWhenDone {
            PreparedOutputs& outputs;
            ~ClearWhenDone() { outputs.clear(); }
        } const used{prepared};
        std::vector<Ort::Value>& slots = prepared.slots;
        Ort::RunOptions& quiet = *quiet_run_;
        CpuWait wait;
        run_cancellable(quiet, model_name(), [&] {
            const CpuWait::During during(wait);
            session->Run(quiet, input_names.data(), inputs.data(), inputs.size(), output_names.data(), slots.data(),
                         slots.size());
        });
        wait.tell(spin_choice);
        outputs.assign(prepared.tensors.begin(), prepared.tensors.end());
        return;
    }

    Ort::RunOptions& options = *plain_run_;
    CpuWait wait;
    std::vector<Ort::Value> results = run_cancellable(options, model_name(), [&] {
        const CpuWait::During during(wait);
        return session->Run(options, input_names.data(), inputs.data(), inputs.size(), output_names.data(),
                            output_names.size());
    });
    wait.tell(spin_choice);
    // Each output is copied once out of onnxruntime's memory, which belongs to the session.
    for (size_t i = 0; i < results.size(); ++i) {
        const Ort::Value& result = results[i];
        const Port& port = outputs_[i];
        if (!result.IsTensor()) raise_for_user("{} is not a tensor", port_label("output", i, port, model()));
        const auto info = result.GetTensorTypeAndShapeInfo();
        const ElementType* type = find_onnx_type(info.GetElementType());
        if (type == nullptr)
            raise_for_user("{} has the element type {}, which the engine cannot read",
                           port_label("output", i, port, model()), onnx_type_name(info.GetElementType()));
        at::Tensor out = OutputMemory::empty(info.GetShape(), type->torch);
        if (out.nbytes() > 0) std::memcpy(out.data_ptr(), result.GetTensorRawData(), out.nbytes());
        outputs.push_back(std::move(out));
    }
}

}  // namespace ml_core
}  // namespace quelt
