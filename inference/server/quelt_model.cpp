/*
 * Turns a decoded model record into something that can be run: it finds and unwraps the payload,
 * loads it into a runner for the chosen backend and passes inputs through it. Creation only parses
 * the record; the payload is fetched when setup_runner builds a runner, which calls back into the
 * model through a provider. Whole, multisampled and sliced runs all end in forward_locked and hold
 * the model's lock from start to end, so no other thread can unload or switch the runner between
 * passes. The lock is recursive because setup_runner takes it again inside a run.
 */
#include "inference/server/quelt_model.hpp"

#include <ATen/core/grad_mode.h>

#include <fmt/format.h>

#include "core/cancellation.hpp"
#include "records/model_backends.hpp"
#include "records/model_files.hpp"
#include "records/sha256.hpp"
#include "inference/runners/libtorch_runner.hpp"
#include "inference/runners/model_io.hpp"
#include "inference/runners/onnx_runner.hpp"
#include "inference/server/sampled_inference.hpp"
#include "quelt/logging.hpp"

namespace quelt {
namespace ml_core {

namespace {

// The bytes of a payload section: inline (decoded in place) or the payload file beside the
// records. Both are unwrapped with the same key, made from the section's id. None when they
// cannot be had, and then `problem` says why.
std::optional<std::vector<char>> section_payload(const char* section, const std::string& id,
                                                 const model_metadata::ModelPayloadMessage& payload,
                                                 const std::filesystem::path& folder, std::string& problem,
                                                 bool& damaged) {
    // The digest the export tool wrote covers the wrapped bytes; a record without one (written
    // before digests were) is taken as it is.
    auto check_digest = [&](const std::vector<char>& wrapped, const std::string& what) {
        // An empty digest short-circuits the test, so nothing is hashed for such a record. A
        // mismatch sets `damaged` as well as `problem`, which lets the provider tell altered bytes
        // from absent ones.
        if (payload.sha256().empty() || payload::sha256_hex(wrapped.data(), wrapped.size()) == payload.sha256())
            return true;
        problem = fmt::format(
            "{} does not match the SHA-256 digest in its record ({}.payload.sha256); it is damaged or "
            "was replaced",
            what, section);
        damaged = true;
        return false;
    };
    if (payload.payload_case() == model_metadata::ModelPayloadMessage::kRawBytes) {
        std::vector<char> bytes(payload.raw_bytes().begin(), payload.raw_bytes().end());
        // The digest is checked before decoding, because decoding rewrites the buffer in place and
        // the wrapped bytes it covers would be gone.
        if (!check_digest(bytes, fmt::format("the payload held in the record ({}.payload.raw_bytes)", section)))
            return std::nullopt;
        if (payload::decode_with_key_prefix(bytes, id)) return bytes;
        problem = fmt::format(
            "the payload held in the record ({}.payload.raw_bytes, {} bytes) does not decode with the "
            "key in {}.id",
            section, bytes.size(), section);
        return std::nullopt;
    }
    // A file name, or nothing (an empty name).
    const std::filesystem::path path = folder / (payload.filename() + ".bin");
    std::error_code error;
    // The absolute path serves the messages only; the file is opened by `path`. The error_code
    // overloads report failure without throwing: here the path is then shown as it was given, and
    // in the existence test below an error counts as a missing file.
    const std::filesystem::path shown = std::filesystem::absolute(path, error);
    const std::string file = (error ? path : shown).string();
    const std::string unnamed =
        payload.filename().empty() ? fmt::format(" ({}.payload names no file)", section) : std::string();
    if (!std::filesystem::exists(path, error)) {
        problem = fmt::format("the payload file \"{}\" does not exist{}", file, unnamed);
        return std::nullopt;
    }
    // The bytes are wanted still wrapped here, since the digest is compared next and the
    // unwrapping follows as a separate step. Each of the three failures leaves its own text in
    // `problem`.
    std::optional<std::vector<char>> bytes = payload::load_from_path(path, false, id);
    if (!bytes) {
        problem = fmt::format("the payload file \"{}\" could not be read", file);
        return std::nullopt;
    }
    if (!check_digest(*bytes, fmt::format("the payload file \"{}\"", file))) return std::nullopt;
    if (!payload::decode_with_key_prefix(*bytes, id)) {
        problem = fmt::format(
            "the payload file \"{}\" does not decode with the key in {}.id (exported with another id?)", file, section);
        return std::nullopt;
    }
    return bytes;
}

}  // namespace

basic_types::Backend select_backend(const InferenceArgsCollection& args, const model_metadata::ExportedModel& record) {
    return select_backend(args.inference_args.backends, record);
}

QueltModel::QueltModel(model_metadata::ExportedModel record, std::filesystem::path payload_folder, std::string key)
    : record_(std::move(record)), payload_folder_(std::move(payload_folder)), key_(std::move(key)) {}

std::optional<std::shared_ptr<QueltModel>> QueltModel::create(std::vector<char> record_bytes,
                                                              std::filesystem::path payload_folder) {
    model_metadata::ExportedModel record;
    if (!parse_exported_model(record_bytes, record)) return std::nullopt;
    // The key is made while the record and folder are still whole; both are moved from in the next
    // statement.
    std::string key = model_key(record.name(), record_bytes, payload_folder);
    // The constructor is private, so std::make_shared cannot reach it and the object is created
    // with new.
    return std::shared_ptr<QueltModel>(new QueltModel(std::move(record), std::move(payload_folder), std::move(key)));
}

QueltModel::~QueltModel() {
    // An exception that left a destructor would end the process, so a failed unload is logged at
    // most, and only when it was not logged where it was raised.
    try {
        unload();
    } catch (const std::exception& error) {
        if (!ml_core::is_logged(error))
            Logging::logger.log(Logging::kError, "unloading {} failed: {}", get_name(), error.what());
    }
}

bool QueltModel::is_loaded() {
    std::lock_guard<std::recursive_mutex> lock(model_mutex_);
    return loaded_;
}

basic_types::Backend QueltModel::get_backend() {
    std::lock_guard<std::recursive_mutex> lock(model_mutex_);
    return backend_;
}

std::shared_ptr<IModelRunner> QueltModel::loaded_runner() {
    std::lock_guard<std::recursive_mutex> lock(model_mutex_);
    // The returned pointer shares ownership of the runner but does not keep it loaded: an unload
    // or a change of backend can still drop its payload.
    return loaded_ ? runner_ : nullptr;
}

void QueltModel::setup_runner(basic_types::Backend backend) {
    std::lock_guard<std::recursive_mutex> lock(model_mutex_);
    // This early return makes the call cheap enough to stand at the start of every pass. The
    // backend alone is not enough to compare, since backend_ keeps its value after an unload.
    if (loaded_ && backend_ == backend) {
        if (Logging::logger.logging_at(Logging::kDebug))
            Logging::logger.log(Logging::kDebug, "model {} already loaded on backend {}", get_name(),
                                backend_name(backend));
        return;
    }
    // A new runner replaces the old one; until it has loaded, the model is not loaded.
    if (runner_ && loaded_) runner_->unload();
    loaded_ = false;
    // The backend decides both the runner type and the payload section: the TorchScript values
    // read the torchscript_model section, the ONNX values the onnx_payload section. Any other
    // value raises and leaves the model unloaded.
    switch (backend) {
        case basic_types::TORCHSCRIPT_CUDA_FP32:
        case basic_types::TORCHSCRIPT_CUDA_FP16:
        case basic_types::TORCHSCRIPT_MPS_FP32:
        case basic_types::TORCHSCRIPT_MPS_FP16:
        case basic_types::TORCHSCRIPT_CPU_FP32:
            runner_ = std::make_shared<LibtorchModelRunner>(payload_provider(backend, false), record_);
            break;
        case basic_types::ONNX_CPU_FP32:
        case basic_types::ONNX_DML_FP32:
        case basic_types::ONNX_DML_FP16:
            runner_ = std::make_shared<ONNXModelRunner>(payload_provider(backend, true), record_);
            break;
        default: raise_logged("could not init model runner");
    }
    // setup loads the payload for `backend`; nothing is loaded a second time afterwards.
    runner_->setup(backend);
    backend_ = backend;
    loaded_ = true;
    Logging::logger.log(Logging::kDebug, "finished setup of {}", get_name());
}

void QueltModel::unload() {
    std::lock_guard<std::recursive_mutex> lock(model_mutex_);
    // Testing loaded_ first also covers a model that was never set up, whose runner_ is still
    // null.
    if (!loaded_) {
        Logging::logger.log(Logging::kDebug, "{} already unloaded", get_name());
        return;
    }
    // The runner object is kept and only its payload goes. setup_runner replaces the object on the
    // next pass, because loaded_ is then false.
    runner_->unload();
    loaded_ = false;
    Logging::logger.log(Logging::kDebug, "unload {} from backend {}", get_name(), backend_name(backend_));
}

std::unique_lock<std::recursive_mutex> QueltModel::lock_for_run() {
    std::unique_lock<std::recursive_mutex> lock(model_mutex_, std::defer_lock);
    if (!lock_unless_cancelled(lock)) {
        Logging::logger.log(Logging::kInfo, "run of {} cancelled while it waited for the model", get_name());
        throw InterruptCancelException();
    }
    return lock;
}

std::vector<QueltIValue> QueltModel::forward(std::vector<QueltIValue> inputs, const InferenceArgsCollection& args) {
    const std::unique_lock<std::recursive_mutex> lock = lock_for_run();
    return forward_locked(std::move(inputs), args);
}

std::vector<QueltIValue> QueltModel::forward_locked(std::vector<QueltIValue> inputs,
                                                    const InferenceArgsCollection& args) {
    // The caller must already hold the model's lock. This call comes first because runner_ may be
    // null or unloaded until it returns; when it throws, no input has been converted and no seed
    // set.
    setup_runner(select_backend(args, record_));
    const bool plot = args.inference_args.plot_inputs != 0;
    TensorPlotter plotter;
    // Without plotting the function object stays empty, and prepare_feed receives it that way.
    if (plot) plotter = [](const QueltTensor& tensor, const std::string& title) { tensor.plot(title); };
    std::vector<QueltIValue> feed = prepare_feed(record_, std::move(inputs), plotter);
    Logging::logger.log(Logging::kDebug, "feed size {}", feed.size());
    Logging::logger.log(Logging::kDebug, "lock in forward function");
    at::NoGradGuard no_grad;
    if (Logging::logger.logging_at(Logging::kDebug))
        Logging::logger.log(Logging::kDebug, "inference {} on backend {}", get_name(), backend_name(backend_));
    // The generator is seeded before a pass that may draw from it. A pass that cannot has it
    // seeded as the pass ends, by return or by failure: the generator stands the same afterwards,
    // and the seeding stays out of the time before the run, while the runtime's idle threads sleep
    // (the longer they sleep, the longer they take to wake).
    struct SeedAtEnd {
        // Empty unless the pass leaves its seeding to the end, so the destructor does nothing for
        // a pass that was seeded beforehand.
        std::optional<int> seed;
        ~SeedAtEnd() {
            if (seed) set_seed(*seed);
        }
    } seed_at_end;
    // Each pass is seeded exactly once on either branch. In a multisampled or sliced run every
    // pass that draws therefore starts from the same seed, not from where the previous pass
    // stopped.
    if (runner_->draws_from_engine_generator())
        set_seed(args.inference_args.seed);
    else
        seed_at_end.seed = args.inference_args.seed;
    // This must be taken before the run, because the feed is moved into the runner and the output
    // size check below still needs what was fed.
    const std::vector<BindingInput> fed = fed_inputs(feed, record_);
    const c10::IValue result =
        runner_->run(std::move(feed), args.inference_args.experimental_torchscript_autocast != 0, nullptr);
    std::vector<QueltIValue> outputs = outputs_to_values(result, record_);
    check_output_sizes(outputs, record_, fed);
    if (plot)
        for (const QueltIValue& output : outputs)
            if (output.is_tensor()) output.get_tensor().plot("return in forward (" + record_.pretty_name() + ")");
    return outputs;
}

std::vector<QueltIValue> QueltModel::run_multisampling(std::vector<QueltIValue> inputs,
                                                       const InferenceArgsCollection& args,
                                                       const MultisampleInferenceArgs& m) {
    const std::unique_lock<std::recursive_mutex> lock = lock_for_run();
    // The passes call forward_locked, not forward, as the lock is already held for the whole run.
    // A cancel is therefore looked for at this lock only once, before the first pass.
    const ForwardPass pass = [&](std::vector<QueltIValue> pass_inputs) {
        return forward_locked(std::move(pass_inputs), args);
    };
    return run_multisampled(pass, std::move(inputs), m, args.inference_args.plot_inputs != 0, record_.pretty_name());
}

std::vector<QueltIValue> QueltModel::run_sliced(std::vector<QueltIValue> inputs, const InferenceArgsCollection& args,
                                                const SlicedInferenceArgs& s) {
    const std::unique_lock<std::recursive_mutex> lock = lock_for_run();
    const ForwardPass pass = [&](std::vector<QueltIValue> pass_inputs) {
        return forward_locked(std::move(pass_inputs), args);
    };
    // The qualified name is needed: inside the class, plain run_sliced would find this member and
    // not the free function.
    return ml_core::run_sliced(pass, std::move(inputs), s, height_rules());
}

std::vector<std::optional<SliceHeightRule>> QueltModel::height_rules() const {
    std::vector<std::optional<SliceHeightRule>> rules;
    for (int i = 0; i < record_.inputs_size(); ++i) {
        const auto& input = record_.inputs(i);
        // An entry is added for every input before any test, so rules[i] belongs to input i. Each
        // continue below leaves its entry empty, which means that the input has no height rule.
        std::optional<SliceHeightRule>& rule = rules.emplace_back();
        if (!input.content().has_meta_tensor()) continue;
        const auto order = static_cast<OrderEnum>(input.content().meta_tensor().order());
        // An order without a height has no rule: the sizes check of the pass speaks for it.
        const OrderInfo* entry = enum_entry(order);
        const int dimension = entry != nullptr ? entry->height_index : kRefused;
        // The index must lie within the sizes the record lists. With four sizes, a height index of
        // 2 is used, while 4 or a negative one leaves the input without a rule.
        if (dimension < 0 || dimension >= input.input_sizes_size()) continue;
        const auto& sizes = input.input_sizes(dimension);
        // The limits come from the height dimension's own size entry. The two texts name the input
        // and the model for messages, for example "input 0 ('image')", or only "input 0" when the
        // record gives no name.
        rule = SliceHeightRule{sizes.min(),
                               sizes.max(),
                               sizes.modulo_by(),
                               dimension,
                               fmt::format("input {}{}", i, input.name().empty() ? "" : " ('" + input.name() + "')"),
                               get_name().empty() ? std::string("the model") : "model " + get_name()};
    }
    return rules;
}

std::optional<std::vector<char>> QueltModel::get_torchscript_payload() {
    std::string problem;
    bool damaged = false;
    // The reason is dropped here, so a caller of this public form learns only that there are no
    // bytes, not whether they were missing or damaged.
    return torchscript_payload(problem, damaged);
}

std::optional<std::vector<char>> QueltModel::get_onnx_payload() {
    std::string problem;
    bool damaged = false;
    return onnx_payload(problem, damaged);
}

std::optional<std::vector<char>> QueltModel::torchscript_payload(std::string& problem, bool& damaged) {
    // No presence test is made: protobuf returns a default section when none is set. Its payload
    // then has no inline bytes and an empty file name, and section_payload takes the file branch.
    const auto& section = record_.torchscript_model();
    return section_payload("torchscript_model", section.id(), section.payload(), payload_folder_, problem, damaged);
}

std::optional<std::vector<char>> QueltModel::onnx_payload(std::string& problem, bool& damaged) {
    if (!record_.has_onnx_payload()) {
        Logging::logger.log(Logging::kError, "model has no onnx payload");
        problem = "the record has no onnx_payload section";
        return std::nullopt;
    }
    const auto& section = record_.onnx_payload();
    return section_payload("onnx_payload", section.id(), section.payload(), payload_folder_, problem, damaged);
}

PayloadProvider QueltModel::payload_provider(basic_types::Backend backend, bool onnx) {
    // The function captures the model by raw pointer and reads the record and folder when it is
    // called, so it must not be called after the model is destroyed.
    return [this, backend, onnx]() -> std::optional<std::vector<char>> {
        std::string problem;
        bool damaged = false;
        std::optional<std::vector<char>> bytes =
            onnx ? onnx_payload(problem, damaged) : torchscript_payload(problem, damaged);
        const std::string model =
            get_name().empty() ? std::string("The model (its record has no name)") : "Model " + get_name();
        // A damaged payload is there, but must not run: its results would be other numbers.
        if (!bytes && damaged) raise_for_user("{} on backend {}: {}.", model, backend_name(backend), problem);
        // Both failures raise, so a runner that gets a value back from this function gets actual
        // bytes. Only this one starts with the payload-not-found text, since damaged bytes were
        // found.
        if (!bytes)
            raise_for_user("{} {} on backend {}: {}.", kPayloadNotFoundText, model, backend_name(backend), problem);
        return bytes;
    };
}

}  // namespace ml_core
}  // namespace quelt
