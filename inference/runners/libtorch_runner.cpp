#include "inference/runners/libtorch_runner.hpp"

#include <ATen/autocast_mode.h>
#include <ATen/core/dispatch/Dispatcher.h>
#include <c10/core/impl/LocalDispatchKeySet.h>
#include <torch/library.h>
#include <torch/script.h>

#include <chrono>
#include <cstring>
#include <future>
#include <optional>
#include <stdexcept>
#include <thread>

#include "core/cancellation.hpp"
#include "records/model_backends.hpp"
#include "quelt/core/error.hpp"
#include "quelt/logging.hpp"

namespace quelt {
namespace ml_core {

namespace {

// The element type the runner computes in for a backend's type; FLOAT_16 is half precision
// (which the tensor layer does not offer as a conversion target).
c10::ScalarType runner_scalar_type(DataTypeEnum type) {
    return type == DataTypeEnum::FLOAT_16 ? at::kHalf : to_torch_dtype(type);
}

// Converts the floating parameters and buffers (integer buffers keep their type).
void convert_floating_state(torch::jit::Module& module, c10::ScalarType type) {
    auto convert = [type](at::Tensor t) {
        if (t.is_floating_point() && t.scalar_type() != type) t.set_data(t.to(type));
    };
    for (at::Tensor t : module.parameters()) convert(t);
    for (at::Tensor t : module.buffers()) convert(t);
}

// bfloat16 is libtorch's CPU autocast type and no element type of the engine: such tensors of a
// result come back as 32-bit floats.
c10::IValue bfloat16_to_float(const c10::IValue& value) {
    if (value.isTensor()) {
        const at::Tensor& t = value.toTensor();
        return t.scalar_type() == at::kBFloat16 ? c10::IValue(t.to(at::kFloat)) : value;
    }
    if (value.isTuple()) {
        std::vector<c10::IValue> elements;
        for (const auto& e : value.toTupleRef().elements()) elements.push_back(bfloat16_to_float(e));
        return c10::ivalue::Tuple::create(std::move(elements));
    }
    if (value.isTensorList()) {
        c10::List<at::Tensor> list;
        for (const at::Tensor& t : value.toTensorVector())
            list.push_back(t.scalar_type() == at::kBFloat16 ? t.to(at::kFloat) : t);
        return list;
    }
    if (value.isList()) {
        auto list = value.toList();
        c10::impl::GenericList converted(list.elementType());
        for (const c10::IValue& e : list) converted.push_back(bfloat16_to_float(e));
        return converted;
    }
    return value;
}

// Enables CPU autocast for its lifetime and restores the previous state after.
class CpuAutocast {
public:
    explicit CpuAutocast(bool on) : on_(on) {
        if (!on_) return;
        previous_enabled_ = at::autocast::is_cpu_enabled();
        previous_type_ = at::autocast::get_autocast_cpu_dtype();
        at::autocast::set_autocast_cpu_dtype(at::kBFloat16);
        at::autocast::set_cpu_enabled(true);
        at::autocast::increment_nesting();
    }
    ~CpuAutocast() {
        if (!on_) return;
        if (at::autocast::decrement_nesting() == 0) at::autocast::clear_cache();
        at::autocast::set_cpu_enabled(previous_enabled_);
        at::autocast::set_autocast_cpu_dtype(previous_type_);
    }
    CpuAutocast(const CpuAutocast&) = delete;
    CpuAutocast& operator=(const CpuAutocast&) = delete;

private:
    bool on_;
    bool previous_enabled_ = false;
    c10::ScalarType previous_type_ = at::kBFloat16;
};

// The inputs against the forward signature: their number, then each one's kind. A mismatch is
// the model's and the record's, not the run's: it is raised for the user.
void check_forward_inputs(const torch::jit::Module& module, const std::vector<c10::IValue>& inputs,
                          const std::string& model) {
    const auto& schema = module.get_method("forward").function().getSchema();
    const auto& arguments = schema.arguments();
    // arguments[0] is the module itself.
    const size_t declared = arguments.empty() ? 0 : arguments.size() - 1;
    size_t required = declared;
    while (required > 0 && arguments[required].default_value()) --required;
    if (inputs.size() > declared || inputs.size() < required) {
        const std::string expected =
            required == declared ? fmt::format("{}", declared) : fmt::format("{} to {}", required, declared);
        raise_for_user("{} takes {} inputs, got {}", model, expected, inputs.size());
    }
    for (size_t i = 0; i < inputs.size(); ++i) {
        const auto& argument = arguments[i + 1];
        if (inputs[i].isTensor() && !inputs[i].toTensor().defined())
            raise_for_user("input {} ('{}') of {} is an empty tensor", i, argument.name(), model);
        if (!inputs[i].type()->isSubtypeOf(*argument.type()))
            raise_for_user("input {} ('{}') of {} takes {}, got {}", i, argument.name(), model,
                           argument.type()->repr_str(), inputs[i].type()->repr_str());
    }
}

// libtorch offers no way to stop a forward pass, but every operator call of a pass goes through
// its dispatcher, and a dispatch key included on the pass's thread routes each call through a
// fallback of ours first: once the pass is asked to stop, it raises, which unwinds the pass at
// the next operator call (the operators nested in a long one included). The key is libtorch's
// generic mode key, which libtorch itself leaves free; without it (another user registered it)
// passes run to their end.
constexpr c10::DispatchKey kCancelKey = c10::DispatchKey::TESTING_ONLY_GenericMode;

// How long a cancelled pass is waited for before it is left to end inside its operator alone.
constexpr std::chrono::milliseconds kUnwindWait{300};

// The stop request of the pass running on this thread, and whether its fallback raised.
thread_local const std::atomic<bool>* pass_stop = nullptr;
thread_local bool cancel_raised = false;

void cancel_point(const c10::OperatorHandle& op, c10::DispatchKeySet keys, torch::jit::Stack* stack) {
    if (pass_stop != nullptr && pass_stop->load(std::memory_order_relaxed)) {
        cancel_raised = true;
        // libtorch wraps what an operator raises inside a scripted pass in an exception of its
        // own, so cancel_raised, not the type, tells the pass's end that it was stopped.
        throw InterruptCancelException();
    }
    op.redispatchBoxed(keys & c10::DispatchKeySet(c10::DispatchKeySet::FULL_AFTER, kCancelKey), stack);
}

// Registers the fallback once; false when it cannot be.
bool cancel_points_ready() {
    static const bool ready = [] {
        try {
            static torch::Library library(torch::Library::IMPL, "_", kCancelKey, __FILE__, __LINE__);
            library.fallback(torch::CppFunction::makeFromBoxedFunction<&cancel_point>());
            return true;
        } catch (const std::exception& e) {
            Logging::logger.log(Logging::kWarning, "TorchScript passes cannot be cancelled while they run: {}",
                                failure_text(e));
            return false;
        }
    }();
    return ready;
}

}  // namespace

size_t MemoryReadAdapter64::read(uint64_t pos, void* buf, size_t n, const char*) const {
    if (pos >= size_) return 0;
    const std::uint64_t available = size_ - pos;
    const size_t count = available < n ? static_cast<size_t>(available) : n;
    std::memcpy(buf, data_ + pos, count);
    return count;
}

void LibtorchModelRunner::load(std::vector<char> payload, basic_types::Backend for_backend) {
    module.reset();
    // A pass left running after a cancel ends before a module is parsed beside the one it holds.
    if (!detail::AbandonedCalls::instance().wait_unless_cancelled()) throw InterruptCancelException();
    const DeviceEnum device = backend_to_device(for_backend);
    const DataTypeEnum type = backend_to_data_type(for_backend);
    Logging::logger.log(Logging::kInfo, "load model on device {} and type {}", enum_name(device), enum_name(type));

    std::shared_ptr<torch::jit::Module> parsed;
    try {
        auto adapter = std::make_shared<MemoryReadAdapter64>(payload.data(), payload.size());
        Logging::logger.log(Logging::kDebug, "start parsing model...");
        const c10::Device map_location =
            record.torchscript_model().map_to_device() ? cpu_device(device) : c10::Device(c10::kCPU);
        parsed = std::make_shared<torch::jit::Module>(torch::jit::load(adapter, map_location));
        parsed->to(cpu_device(device));
        Logging::logger.log(Logging::kDebug, "finished parsing model...");
    } catch (const std::exception& e) {
        Logging::logger.log(Logging::kError, "{}", failure_text(e));
        Logging::logger.log(Logging::kError, "error during model parsing");
        raise_load_failure();
    }
    try {
        parsed->train(false);
    } catch (const std::exception& e) {
        Logging::logger.log(Logging::kError, "eval failed");
        Logging::logger.log(Logging::kDebug, "{}", failure_text(e));
        raise_load_failure();
    }
    // A failure here raises; the runner stays unloaded.
    convert_floating_state(*parsed, runner_scalar_type(type));

    module = std::move(parsed);
    backend = for_backend;
    std::vector<char>().swap(payload);
}

// A pass left running after a cancel holds the module it runs (its memory goes when the pass
// ends), so unloading waits for nothing.
void LibtorchModelRunner::unload() { module.reset(); }

void LibtorchModelRunner::to(basic_types::Backend to_backend) {
    Logging::logger.log(Logging::kTrace, "move model to {}", backend_name(to_backend));
    if (to_backend == backend) return;
    unload();
    setup(to_backend);
    backend = to_backend;
}

c10::IValue LibtorchModelRunner::run(std::vector<QueltIValue> inputs, bool autocast,
                                     std::shared_ptr<ProgressCallback> callback) {
    if (!module) raise_logged("{} is not loaded", model_label(model_name()));
    // A pass (or another call) left running after a cancel ends first, so that at most one
    // holds memory and CPUs beside this one; a cancel ends the wait.
    if (!detail::AbandonedCalls::instance().wait_unless_cancelled()) throw InterruptCancelException();
    if (!callback || !module->find_method("get_counter")) {
        if (cancellable() && cancel_points_ready()) return run_stoppable(std::move(inputs), autocast);
        return libtorch_forward(std::move(inputs), autocast, backend, module, model_name());
    }

    Logging::logger.log(Logging::kDebug, "run libtorch threaded");
    module->run_method("reset_counter");
    module->run_method("set_cancel", false);
    auto pass = std::async(std::launch::async, [&] {
        return libtorch_forward(std::move(inputs), autocast, backend, module, model_name());
    });
    while (pass.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        module->run_method("get_counter");
    }
    return pass.get();
}

namespace {

// A pass on a thread of its own whose operator calls stop at `stop` (raising
// InterruptCancelException).
c10::IValue stoppable_pass(std::shared_ptr<const std::atomic<bool>> stop, std::vector<QueltIValue> inputs,
                           bool autocast, basic_types::Backend backend, std::shared_ptr<torch::jit::Module> module,
                           std::string name) {
    pass_stop = stop.get();
    const c10::impl::IncludeDispatchKeyGuard points(kCancelKey);
    try {
        return libtorch_forward(std::move(inputs), autocast, backend, std::move(module), name);
    } catch (const std::exception&) {
        // A stop while the inputs were converted, before the pass itself.
        if (!cancel_raised) throw;
        cancel_raised = false;
        throw InterruptCancelException();
    }
}

}  // namespace

c10::IValue LibtorchModelRunner::run_stoppable(std::vector<QueltIValue> inputs, bool autocast) {
    auto stop = std::make_shared<std::atomic<bool>>(false);
    AbandonableCall<c10::IValue> pass(stoppable_pass, std::shared_ptr<const std::atomic<bool>>(stop), std::move(inputs),
                                      autocast, backend, module, model_name());
    while (!pass.ended_within(kCancelPollPeriod)) {
        if (!cancel_requested()) continue;
        stop->store(true);
        if (!pass.ended_within(kUnwindWait)) {
            // The pass is inside one long operator: the evaluation ends now, and the pass ends
            // at that operator's end on its own (the next run waits for it).
            Logging::logger.log(Logging::kInfo, "{} cancelled; its pass stops after its current operator",
                                model_label(model_name()));
            pass.abandon();
            throw InterruptCancelException();
        }
        break;
    }
    // A pass that ended before it saw the stop gives its result.
    return pass.get();
}

c10::IValue libtorch_forward(std::vector<QueltIValue> inputs, bool autocast, basic_types::Backend backend,
                             std::shared_ptr<torch::jit::Module> module, const std::string& model) {
    Logging::logger.log(Logging::kDebug, "start inference");
    setJitOptimizations();
    torch::NoGradGuard no_grad;
    Logging::logger.log(Logging::kTrace, "move tensors to {}", backend_name(backend));
    const DeviceEnum device = backend_to_device(backend);
    const DataTypeEnum type = backend_to_type(backend);
    const c10::ScalarType scalar_type = runner_scalar_type(type);
    for (QueltIValue& input : inputs) {
        if (!input.is_tensor()) continue;
        QueltTensor& t = std::get<0>(input.variant());
        if (!t.tensor.defined()) continue;  // refused with the signature check below
        t = t.to_device(device);
        if (t.tensor.is_floating_point() && t.tensor.scalar_type() != scalar_type &&
            (t.tensor.scalar_type() == at::kFloat || t.tensor.scalar_type() == at::kHalf))
            t.tensor = t.tensor.to(scalar_type);
    }
    std::vector<c10::IValue> values = to_ivalue_inputs(inputs);
    check_forward_inputs(*module, values, model_label(model));

    try {
        CpuAutocast cast(autocast);
        cancel_raised = false;
        c10::IValue result = module->forward(std::move(values));
        return autocast ? bfloat16_to_float(result) : result;
    } catch (const std::exception& e) {
        if (cancel_raised) {
            cancel_raised = false;
            Logging::logger.log(Logging::kInfo, "{} cancelled while it ran", model_label(model));
            throw InterruptCancelException();
        }
        const std::string text = failure_text(e);
        Logging::logger.log(Logging::kInfo, "catched in inference");
        // Running out of memory is answered by the model server (it frees memory and retries), so
        // only its text is logged here; any other failure is raised with its text, logged once.
        if (is_out_of_memory(e)) raise_out_of_memory(model, text);
        raise_for_user("{} failed: {}", model_label(model), text);
    }
}

std::vector<c10::IValue> to_ivalue_inputs(const std::vector<QueltIValue>& values) {
    Logging::logger.log(Logging::kTrace, "prepare at feed...");
    std::vector<c10::IValue> result;
    result.reserve(values.size());
    for (const QueltIValue& value : values) {
        switch (value.index()) {
            case 0: result.emplace_back(value.get_tensor().tensor); break;
            case 4: result.emplace_back(static_cast<int64_t>(value.get_int())); break;
            case 5: result.emplace_back(value.get_double()); break;
            case 6: result.emplace_back(value.get_bool()); break;
            case 7: result.emplace_back(value.get_string()); break;
            case 8: result.emplace_back(); break;
            case 9: result.emplace_back(c10::List<int64_t>(value.get_int_list())); break;
            case 10: {
                const auto [a, b] = value.get_int_pair();
                result.emplace_back(c10::ivalue::Tuple::create(static_cast<int64_t>(a), static_cast<int64_t>(b)));
                break;
            }
            default:
                Logging::logger.log(Logging::kError, "cannot put {} into i value", value.type_name());
                raise_logged("abort");
        }
    }
    return result;
}

void setJitOptimizations() {
    torch::jit::FusionStrategy strategy = {{torch::jit::FusionBehavior::DYNAMIC, 1},
                                           {torch::jit::FusionBehavior::STATIC, 1}};
    torch::jit::setFusionStrategy(strategy);
    (void)torch::jit::getFusionStrategy();
}

}  // namespace ml_core
}  // namespace quelt
