// The model server inside a QueltWorld, through inference nodes built on records exported with
// quelt-export-model: both runners with payload files and inline payloads, the result cache,
// the retry kept for failures that can be a lack of memory, forced backends, sampled runs and
// the scope's life.
#include <gtest/gtest.h>

#include <ATen/Context.h>
#include <ATen/TensorOperators.h>
#include <ATen/core/Tensor.h>
#include <ATen/ops/allclose.h>
#include <ATen/ops/equal.h>
#include <ATen/ops/arange.h>
#include <ATen/ops/rand.h>
#include <ATen/ops/randint.h>
#include <google/protobuf/text_format.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "evaluation/node_evaluation.hpp"
#include "records/model_files.hpp"
#include "records/payload_container.hpp"
#include "inference/result_cache.hpp"
#include "inference/runners/model_runner.hpp"
#include "inference/server/model_server.hpp"
#include "quelt/core/error.hpp"
#include "quelt/logging.hpp"
#include "quelt/workload_management/world.hpp"
#include "tests/inference/server/server_test_support.hpp"
#include "tests/core/refusal.hpp"

namespace {

using namespace quelt_test;
using quelt::InferenceOp;
using quelt::NodePtr;
using quelt::ml_core::InferenceArgsCollection;
using quelt::workload_management::get_model_server;
using quelt::workload_management::get_result_cache;
using quelt::workload_management::QueltWorld;

int count_prefixed(const quelt::Logging::CaptureLog& capture, const std::string& prefix) {
    int n = 0;
    for (const auto& entry : capture.entries())
        if (entry.text.rfind(prefix, 0) == 0) ++n;
    return n;
}

// Sets an environment variable for its lifetime.
class EnvironmentSetting {
public:
    EnvironmentSetting(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) previous_ = old;
        ::setenv(name, value, 1);
    }
    ~EnvironmentSetting() {
        if (previous_)
            ::setenv(name_, previous_->c_str(), 1);
        else
            ::unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> previous_;
};

class Server : public ModelFolder {
protected:
    void SetUp() override {
        ModelFolder::SetUp();
        previous_level_ = quelt::Logging::logger.getLoggingLevel();
        quelt::Logging::logger.setLoggingLevel(spdlog::level::debug);
    }
    void TearDown() override {
        quelt::Logging::logger.setLoggingLevel(previous_level_);
        ModelFolder::TearDown();
    }
    spdlog::level::level_enum previous_level_ = spdlog::level::warn;

    static std::shared_ptr<InferenceOp> inference(const Exported& model, std::vector<NodePtr> inputs,
                                                  InferenceArgsCollection args, int index = 0) {
        return std::make_shared<InferenceOp>(model.record, inputs, args, index, model.folder.string());
    }
    static QueltTensor run(InferenceOp& node) { return node.run().second.get_tensor(); }

    static void expect_close(const QueltTensor& actual, const at::Tensor& expected) {
        ASSERT_EQ(actual.tensor.sizes(), expected.sizes());
        EXPECT_TRUE(at::allclose(actual.tensor, expected, 1e-5, 1e-5));
    }

    QueltWorld world_;
};

// x * 2 + 1 and the convolution model on both runners, from payload files and inline payloads.
TEST_F(Server, BothRunnersWithFileAndInlinePayloads) {
    const QueltTensor x = rgb_image(6, 5);
    struct Case {
        std::string name;
        PayloadKind kind;
        std::vector<char> payload;
        bool inline_payload;
        basic_types::Backend backend;
        at::Tensor expected;
    };
    const std::vector<Case> cases = {
        {"ts_affine_file", PayloadKind::TorchScript, torchscript_affine(), false, basic_types::TORCHSCRIPT_CPU_FP32,
         x.tensor * 2 + 1},
        {"ts_affine_inline", PayloadKind::TorchScript, torchscript_affine(), true, basic_types::TORCHSCRIPT_CPU_FP32,
         x.tensor * 2 + 1},
        {"onnx_affine_file", PayloadKind::Onnx, onnx_image_affine(), false, basic_types::ONNX_CPU_FP32,
         x.tensor * 2 + 1},
        {"onnx_affine_inline", PayloadKind::Onnx, onnx_image_affine(), true, basic_types::ONNX_CPU_FP32,
         x.tensor * 2 + 1},
        {"onnx_affine_directml", PayloadKind::Onnx, onnx_image_affine(), false, basic_types::ONNX_DML_FP32,
         x.tensor * 2 + 1},
        {"ts_conv", PayloadKind::TorchScript, torchscript_conv(), false, basic_types::TORCHSCRIPT_CPU_FP32,
         reference_conv(x.tensor)},
        {"onnx_conv", PayloadKind::Onnx, onnx_conv(), true, basic_types::ONNX_CPU_FP32, reference_conv(x.tensor)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Exported model = export_model(image_record(c.name, c.kind), c.payload, c.inline_payload);
        const auto node = inference(model, {holding(x)}, args_for(c.backend));
        EXPECT_EQ(node->params.model_ident.value, c.name);
        const QueltTensor y = run(*node);
        expect_close(y, c.expected);
        EXPECT_EQ(y.order, OrderEnum::BCHW);
        EXPECT_EQ(y.value_range, ValueRangeEnum::UNKNOWN_VALUE_RANGE);
        const auto served = get_model_server().get_impl()->find_model(quelt::model_key_of(*node));
        ASSERT_TRUE(served);
        EXPECT_TRUE(served->is_loaded());
        EXPECT_EQ(served->get_backend(), c.backend);
    }
}

// A byte BGR image in BHWC reaches the model as the record declares it: float RGB in BCHW, 0 to 1.
TEST_F(Server, ByteBgrImageConvertedByTheRecord) {
    const Exported model = export_model(image_record("ts_affine", PayloadKind::TorchScript), torchscript_affine());
    const at::Tensor bytes = at::randint(0, 256, {1, 4, 3, 3}, at::kByte);
    const QueltTensor bgr(bytes, OrderEnum::BHWC, ColorFormatEnum::BGR, ValueRangeEnum::ZERO_TO_255);
    const at::Tensor rgb = bytes.to(at::kFloat).div(255.0).permute({0, 3, 1, 2}).flip(1);
    const auto node = inference(model, {holding(bgr)}, args_for(basic_types::TORCHSCRIPT_CPU_FP32));
    expect_close(run(*node), rgb * 2 + 1);
}

// An equal request (same record, inputs and arguments) is served from the result cache: the
// model neither loads nor runs again, and another output index of the same run comes from there
// too.
TEST_F(Server, IdenticalRequestServedFromTheCache) {
    const Exported model = export_model(image_record("ts_affine", PayloadKind::TorchScript), torchscript_affine());
    const NodePtr input = holding(rgb_image(4, 4));
    const auto args = args_for(basic_types::TORCHSCRIPT_CPU_FP32);
    quelt::Logging::CaptureLog capture(0);
    const QueltTensor first = run(*inference(model, {input}, args));
    const QueltTensor second = run(*inference(model, {input}, args));
    EXPECT_TRUE(first.tensor.equal(second.tensor));
    EXPECT_EQ(count_lines(capture, "not cached in model server, compute..."), 1);
    EXPECT_EQ(count_lines(capture, "found entry in model server"), 1);
    EXPECT_EQ(count_prefixed(capture, "load model on device"), 1);
    EXPECT_EQ(count_prefixed(capture, "inference ts_affine on backend"), 1);
    // The node's own lookup finds the same run before anything is evaluated.
    const auto third = inference(model, {input}, args);
    EXPECT_TRUE(third->has_cached_value());
}

// Every argument that changes a result, and the record's content, take part in the request hash.
TEST_F(Server, RequestHashCoversWhatChangesTheResult) {
    const Exported affine =
        export_model(image_record("shared_name", PayloadKind::TorchScript), torchscript_affine(), false, "a");
    const Exported triple =
        export_model(image_record("shared_name", PayloadKind::TorchScript), torchscript_triple(), false, "b");
    const NodePtr input = holding(rgb_image(8, 8));
    const auto base = args_for(basic_types::TORCHSCRIPT_CPU_FP32);
    std::vector<std::pair<std::string, InferenceArgsCollection>> variants;
    auto vary = [&](const std::string& what, auto change) {
        InferenceArgsCollection args = base;
        change(args);
        variants.emplace_back(what, args);
    };
    vary("plain", [](auto&) {});
    vary("autocast", [](auto& a) { a.inference_args.experimental_torchscript_autocast = 1; });
    vary("mode 1", [](auto& a) {
        a.mode = 1;
        a.multi_args.emplace();
    });
    vary("mode 1 mirrored", [](auto& a) {
        a.mode = 1;
        a.multi_args.emplace();
        a.multi_args->allow_mirroring = 1;
    });
    vary("mode 1, 4 samples", [](auto& a) {
        a.mode = 1;
        a.multi_args.emplace();
        a.multi_args->samples = 4;
    });
    vary("mode 2", [](auto& a) {
        a.mode = 2;
        a.sliced_args.emplace();
    });
    vary("mode 2, 2 slices", [](auto& a) {
        a.mode = 2;
        a.sliced_args.emplace();
        a.sliced_args->slices = 2;
    });
    vary("mode 2, overlap 4", [](auto& a) {
        a.mode = 2;
        a.sliced_args.emplace();
        a.sliced_args->overlap = 4;
    });
    vary("seed", [](auto& a) { a.inference_args.seed = 7; });
    std::vector<quelt::ml_core::QueltHash> hashes;
    for (const auto& [what, args] : variants)
        hashes.push_back(quelt::inference_request_hash(*inference(affine, {input}, args)));
    hashes.push_back(quelt::inference_request_hash(*inference(triple, {input}, base)));
    for (std::size_t i = 0; i < hashes.size(); ++i)
        for (std::size_t j = i + 1; j < hashes.size(); ++j) EXPECT_NE(hashes[i], hashes[j]) << i << " and " << j;
    // Equal nodes give equal hashes.
    EXPECT_EQ(quelt::inference_request_hash(*inference(affine, {input}, base)), hashes[0]);
}

// Two records with one name but other content (here the same record text with another payload
// in another folder) are two models: each runs its own payload and keeps its own outputs.
TEST_F(Server, RecordsSharingANameRunTheirOwnModels) {
    const Exported affine =
        export_model(image_record("shared_name", PayloadKind::TorchScript), torchscript_affine(), false, "a");
    const Exported triple =
        export_model(image_record("shared_name", PayloadKind::TorchScript), torchscript_triple(), false, "b");
    const QueltTensor x = rgb_image(4, 6);
    const NodePtr input = holding(x);
    const auto args = args_for(basic_types::TORCHSCRIPT_CPU_FP32);
    expect_close(run(*inference(affine, {input}, args)), x.tensor * 2 + 1);
    expect_close(run(*inference(triple, {input}, args)), x.tensor * 3);
    expect_close(run(*inference(affine, {input}, args)), x.tensor * 2 + 1);
    EXPECT_EQ(get_model_server().get_impl()->model_keys().size(), 2u);
}

// A payload key shorter than 32 bytes is completed with zero bytes, for a payload inline in the
// record as for a payload file: both read the same.
TEST_F(Server, InlineAndFilePayloadsTakeTheSameKey) {
    const std::string id = "short key";
    quelt::payload::PayloadKey key{};
    std::copy(id.begin(), id.end(), key.begin());
    std::vector<char> wrapped = torchscript_affine();
    ASSERT_TRUE(quelt::payload::encode_container(wrapped, key, true));

    model_metadata::ExportedModel record;
    ASSERT_TRUE(
        google::protobuf::TextFormat::ParseFromString(image_record("short_key", PayloadKind::TorchScript), &record));
    record.mutable_torchscript_model()->set_id(id);
    auto record_bytes = [](const model_metadata::ExportedModel& r) {
        const std::string text = r.SerializeAsString();
        std::vector<char> bytes(text.begin(), text.end());
        EXPECT_TRUE(quelt::ml_core::encode_model_record(bytes));
        return bytes;
    };
    const Exported from_file{record_bytes(record), folder_};
    write_file(folder_ / "short_key_payload.bin", wrapped);
    record.mutable_torchscript_model()->mutable_payload()->set_raw_bytes(std::string(wrapped.begin(), wrapped.end()));
    const Exported from_record{record_bytes(record), folder_};

    const QueltTensor x = rgb_image(3, 3);
    for (const Exported& model : {from_file, from_record})
        expect_close(run(*inference(model, {holding(x)}, args_for(basic_types::TORCHSCRIPT_CPU_FP32))),
                     x.tensor * 2 + 1);
}

// A payload that does not load leaves the model unloaded; the load is tried once, not again by
// a retry, and the error is the load's own.
TEST_F(Server, FailingLoadIsNotMarkedLoadedNorTriedTwice) {
    Exported model = export_model(image_record("broken", PayloadKind::TorchScript), torchscript_affine());
    // Without the payload's digest, as a record written before digests were: the garbage below is
    // then handed to the runner instead of being refused as damaged.
    {
        model_metadata::ExportedModel record;
        ASSERT_TRUE(quelt::ml_core::parse_exported_model(model.record, record));
        record.mutable_torchscript_model()->mutable_payload()->clear_sha256();
        const std::string text = record.SerializeAsString();
        model.record.assign(text.begin(), text.end());
        ASSERT_TRUE(quelt::ml_core::encode_model_record(model.record));
    }
    std::vector<char> garbage(64, 'x');
    ASSERT_TRUE(quelt::payload::encode_with_key(garbage, "abcdefghijklmnopqrstuvwxyz012345", true));
    write_file(model.folder / "broken_payload.bin", garbage);
    const auto node = inference(model, {holding(rgb_image(4, 4))}, args_for(basic_types::TORCHSCRIPT_CPU_FP32));
    quelt::Logging::CaptureLog capture(0);
    expect_refusal<quelt::ml_core::QueltError>([&] { node->run(); }, "model runner could not be loaded");
    EXPECT_EQ(count_prefixed(capture, "load model on device"), 1);
    EXPECT_EQ(count_lines(capture, "inference failed on first try..."), 0);
    const auto served = get_model_server().get_impl()->find_model(quelt::model_key_of(*node));
    ASSERT_TRUE(served);
    EXPECT_FALSE(served->is_loaded());

    std::filesystem::remove(model.folder / "broken_payload.bin");
    expect_refusal<quelt::ml_core::MessageToUserException>(
        [&] { node->run(); }, std::string(quelt::ml_core::kPayloadNotFoundText) +
                                  " Model broken on backend TORCHSCRIPT_CPU_FP32: the payload file \"" +
                                  (model.folder / "broken_payload.bin").string() + "\" does not exist.");
}

// A payload that cannot be had says, in the text raised, which model, which backend, where it
// was looked for and why it failed; the log holds nothing the text lacks.
TEST_F(Server, MissingPayloadsSayWhereAndWhy) {
    model_metadata::ExportedModel record;
    ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(image_record("lost", PayloadKind::TorchScript), &record));
    auto exported = [&](const model_metadata::ExportedModel& r) {
        const std::string text = r.SerializeAsString();
        std::vector<char> bytes(text.begin(), text.end());
        EXPECT_TRUE(quelt::ml_core::encode_model_record(bytes));
        return Exported{bytes, folder_};
    };
    std::vector<char> other_key = torchscript_affine();
    ASSERT_TRUE(quelt::payload::encode_with_key(other_key, "another key of exactly 32 bytes.", true));
    const std::string file = (folder_ / "lost_payload.bin").string();
    const std::string text = std::string(quelt::ml_core::kPayloadNotFoundText) + " Model lost on backend ";

    auto unnamed = record;
    unnamed.mutable_torchscript_model()->mutable_payload()->clear_payload();
    auto bad_inline = record;
    bad_inline.mutable_torchscript_model()->mutable_payload()->set_raw_bytes(
        std::string(other_key.begin(), other_key.end()));
    struct Case {
        const char* name;
        model_metadata::ExportedModel record;
        const char* forced;  // QUELT_AI_FORCE_BACKEND
        std::function<void()> prepare;
        std::string message;
    } cases[] = {
        {"no file", record, "X", [] {},
         text + "TORCHSCRIPT_CPU_FP32: the payload file \"" + file + "\" does not exist."},
        {"no file name", unnamed, "X", [] {},
         text + "TORCHSCRIPT_CPU_FP32: the payload file \"" + (folder_ / ".bin").string() +
             "\" does not exist (torchscript_model.payload names no file)."},
        {"a file of another key", record, "X", [&] { write_file(file, other_key); },
         text + "TORCHSCRIPT_CPU_FP32: the payload file \"" + file +
             "\" does not decode with the key in torchscript_model.id (exported with another id?)."},
        {"inline bytes of another key", bad_inline, "X", [] {},
         text + "TORCHSCRIPT_CPU_FP32: the payload held in the record (torchscript_model.payload.raw_bytes, " +
             std::to_string(other_key.size()) + " bytes) does not decode with the key in torchscript_model.id."},
        {"no ONNX section", record, "ONNX_CPU_FP32", [] {},
         text + "ONNX_CPU_FP32: the record has no onnx_payload section."},
    };
    int seed = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.prepare();
        EnvironmentSetting force("QUELT_AI_FORCE_BACKEND", c.forced);
        auto args = args_for(basic_types::TORCHSCRIPT_CPU_FP32);
        args.inference_args.seed = ++seed;  // a new request each time
        const auto node = inference(exported(c.record), {holding(rgb_image(4, 4))}, args);
        const auto lines = expect_refusal<quelt::ml_core::MessageToUserException>([&] { node->run(); }, c.message);
        EXPECT_EQ(lines.back(), c.message);
    }
}

// Failures that running again cannot cure are raised as themselves: no retry, no emptied cache,
// no "insufficient RAM" message.
TEST_F(Server, DeterministicFailuresAreReportedAsThemselves) {
    const std::string rules =
        "input_sizes { min: -1 max: -1 } input_sizes { min: -1 max: -1 } input_sizes { min: -1 max: 4 } input_sizes { "
        "min: -1 max: -1 }";
    const Exported sized = export_model(image_record("sized", PayloadKind::TorchScript, rules), torchscript_affine());
    const Exported failing = export_model(image_record("failing", PayloadKind::TorchScript), torchscript_bytes(R"(
def forward(self, x):
    assert x.numel() < 0, "this model refuses every input"
    return x
)"));
    const NodePtr input = holding(rgb_image(8, 4));
    const quelt::ml_core::QueltHash unrelated(1, 2, 3, 4);
    struct Case {
        std::string name;
        std::shared_ptr<InferenceOp> node;
    };
    auto with_mode = [](int mode) {
        auto args = args_for(basic_types::TORCHSCRIPT_CPU_FP32);
        args.mode = mode;
        return args;
    };
    const std::vector<Case> cases = {
        {"input too high", inference(sized, {input}, args_for(basic_types::TORCHSCRIPT_CPU_FP32))},
        {"model raises", inference(failing, {input}, args_for(basic_types::TORCHSCRIPT_CPU_FP32))},
        {"unknown mode", inference(failing, {input}, with_mode(3))},
        {"multisampling without arguments", inference(failing, {input}, with_mode(1))},
        {"slicing without arguments", inference(failing, {input}, with_mode(2))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        get_result_cache().add(quelt::workload_management::CacheEntry(QueltIValue(7)), unrelated);
        quelt::Logging::CaptureLog capture(0);
        try {
            c.node->run();
            ADD_FAILURE() << "no failure";
        } catch (const std::exception& error) {
            EXPECT_NE(std::string(error.what()), quelt::workload_management::kInsufficientMemoryText);
        }
        EXPECT_EQ(count_lines(capture, "inference failed on first try..."), 0);
        EXPECT_TRUE(get_result_cache().find(unrelated));
    }
    expect_refusal<quelt::ml_core::QueltError>([&] { cases[2].node->run(); }, "mode not supported");
    expect_refusal<quelt::ml_core::QueltError>([&] { cases[3].node->run(); },
                                               "multisampled inference (mode 1) needs its multisample arguments");
    expect_refusal<quelt::ml_core::QueltError>([&] { cases[4].node->run(); },
                                               "sliced inference (mode 2) needs its slicing arguments");
}

// A run that fails for lack of memory is tried once more after the cache is emptied and the
// models unloaded; failing again, it is reported for the user as insufficient memory.
TEST_F(Server, ResourceFailureIsRetriedOnce) {
    const Exported model = export_model(image_record("hungry", PayloadKind::TorchScript), torchscript_bytes(R"(
def forward(self, x):
    assert x.numel() < 0, "DefaultCPUAllocator: can't allocate memory: you tried to allocate 99999999999 bytes"
    return x
)"));
    const quelt::ml_core::QueltHash unrelated(4, 3, 2, 1);
    get_result_cache().add(quelt::workload_management::CacheEntry(QueltIValue(7)), unrelated);
    const auto node = inference(model, {holding(rgb_image(4, 4))}, args_for(basic_types::TORCHSCRIPT_CPU_FP32));
    quelt::Logging::CaptureLog capture(0);
    expect_refusal<quelt::ml_core::MessageToUserException>([&] { node->run(); },
                                                           quelt::workload_management::kInsufficientMemoryText);
    EXPECT_EQ(count_lines(capture, "inference failed on first try..."), 1);
    EXPECT_EQ(count_lines(capture, "failed on second attempt too..."), 1);
    EXPECT_EQ(count_lines(capture, "model hungry gave no result"), 2) << "once per attempt, not again where caught";
    EXPECT_EQ(count_prefixed(capture, "load model on device"), 2);
    EXPECT_FALSE(get_result_cache().find(unrelated));
}

// QUELT_AI_FORCE_BACKEND: a name that is no backend fails cleanly, one character is ignored, a
// backend the record has no payload for fails for the user.
TEST_F(Server, ForcedBackend) {
    const Exported model = export_model(image_record("ts_affine", PayloadKind::TorchScript), torchscript_affine());
    const QueltTensor x = rgb_image(4, 4);
    auto node = [&](int seed) {
        auto args = args_for(basic_types::TORCHSCRIPT_CPU_FP32);
        args.inference_args.seed = seed;  // a new request each time
        return inference(model, {holding(x)}, args);
    };
    {
        EnvironmentSetting force("QUELT_AI_FORCE_BACKEND", "NOT_A_BACKEND");
        const auto lines = expect_refusal<quelt::ml_core::QueltError>(
            [&] { node(1)->run(); },
            "could not parse backend: QUELT_AI_FORCE_BACKEND is \"NOT_A_BACKEND\", which names no backend "
            "(TORCHSCRIPT_CUDA_FP32, TORCHSCRIPT_CUDA_FP16, TORCHSCRIPT_MPS_FP32, ONNX_CUDA_FP32, ONNX_CUDA_FP16, "
            "ONNX_CPU_FP32, TORCHSCRIPT_MPS_FP16, TORCHSCRIPT_CPU_FP32, ONNX_DML_FP32, ONNX_DML_FP16)");
        EXPECT_EQ(lines.front(), "could not parse NOT_A_BACKEND");
    }
    {
        EnvironmentSetting force("QUELT_AI_FORCE_BACKEND", "X");
        expect_close(run(*node(2)), x.tensor * 2 + 1);
    }
    {
        EnvironmentSetting force("QUELT_AI_FORCE_BACKEND", "ONNX_CPU_FP32");
        quelt::Logging::CaptureLog capture(0);
        expect_refusal<quelt::ml_core::MessageToUserException>(
            [&] { node(3)->run(); },
            std::string(quelt::ml_core::kPayloadNotFoundText) +
                " Model ts_affine on backend ONNX_CPU_FP32: the record has no onnx_payload section.");
        EXPECT_TRUE(capture.contains("model has no onnx payload", spdlog::level::err));
    }
}

// On a pointwise model the sliced and the multisampled runs agree with the whole run, on both
// runners.
TEST_F(Server, SlicedAndMultisampledRunsAgreeWithTheWholeRun) {
    const QueltTensor x = rgb_image(13, 10);
    for (const auto& [name, kind, payload, backend] :
         {std::tuple{"ts_affine", PayloadKind::TorchScript, torchscript_affine(), basic_types::TORCHSCRIPT_CPU_FP32},
          std::tuple{"onnx_affine", PayloadKind::Onnx, onnx_image_affine(), basic_types::ONNX_CPU_FP32}}) {
        SCOPED_TRACE(name);
        const Exported model = export_model(image_record(name, kind), payload);
        const NodePtr input = holding(x);
        const QueltTensor whole = run(*inference(model, {input}, args_for(backend)));
        auto sliced = args_for(backend);
        sliced.mode = 2;
        sliced.sliced_args.emplace();
        sliced.sliced_args->slices = 3;
        sliced.sliced_args->overlap = 2;
        expect_close(run(*inference(model, {input}, sliced)), whole.tensor);
        for (const int parallel : {0, 1}) {
            auto multi = args_for(backend);
            multi.mode = 1;
            multi.multi_args.emplace();
            multi.multi_args->samples = 4;
            multi.multi_args->allow_mirroring = 1;
            multi.multi_args->max_extension = 4;
            multi.multi_args->parallel = parallel;
            const QueltTensor averaged = run(*inference(model, {input}, multi));
            expect_close(averaged, whole.tensor);
            EXPECT_EQ(averaged.value_range, whole.value_range);
        }
    }
}

// A sliced run of a model whose record wants heights divisible by 32: 1504 rows in 2 slices with
// an overlap of 32 would give bands of 784 rows; they are widened to 800 and the run is the whole
// run. A record whose max no band can keep is refused before the model runs, naming the slice.
TEST_F(Server, SlicedRunsKeepEachSliceWithinTheRecordsRules) {
    const std::string divisible =
        "input_sizes { min: -1 max: -1 } input_sizes { min: -1 max: -1 } input_sizes { modulo_by: 32 min: -1 max: -1 } "
        "input_sizes { min: -1 max: -1 }";
    const std::string bounded =
        "input_sizes { min: -1 max: -1 } input_sizes { min: -1 max: -1 } input_sizes { min: -1 max: 512 } "
        "input_sizes { min: -1 max: -1 }";
    const QueltTensor x = rgb_image(1504, 8);
    auto sliced = args_for(basic_types::TORCHSCRIPT_CPU_FP32);
    sliced.mode = 2;
    sliced.sliced_args.emplace();
    sliced.sliced_args->slices = 2;
    sliced.sliced_args->overlap = 32;

    const Exported model =
        export_model(image_record("divisible", PayloadKind::TorchScript, divisible), torchscript_affine());
    quelt::Logging::CaptureLog capture(0);
    expect_close(run(*inference(model, {holding(x)}, sliced)), x.tensor * 2 + 1);
    EXPECT_TRUE(capture.contains("slice 0 widened to rows 0 to 799 for the rule modulo_by 32"));
    EXPECT_TRUE(capture.contains("slice 1 widened to rows 704 to 1503 for the rule modulo_by 32"));

    const Exported small =
        export_model(image_record("bounded", PayloadKind::TorchScript, bounded), torchscript_affine());
    expect_refusal<quelt::ml_core::MessageToUserException>(
        [&] { run(*inference(small, {holding(x)}, sliced)); },
        "slice 0 of 2 (rows 0 to 783 of input 0 ('x') of model bounded, 784 rows) does not fit the record's rule for "
        "its height (dimension 2: max 512): use more slices, or a smaller overlap than 32");
    EXPECT_FALSE(get_model_server()
                     .get_impl()
                     ->find_model(quelt::model_key_of(*inference(small, {holding(x)}, sliced)))
                     ->is_loaded());
}

// gpu_mem_opti: a run that misses the cache first unloads every model; a hit unloads nothing.
// The run's seed seeds the engine's generator before every pass: a TorchScript model that draws
// noise gives the same output for the same seed and another for another seed, and after an ONNX
// pass the generator stands as the seed left it.
TEST_F(Server, TheSeedSeedsTheEnginesGeneratorBeforeEveryPass) {
    const Exported noisy = export_model(image_record("noisy", PayloadKind::TorchScript), torchscript_bytes(R"(
def forward(self, x):
    return x + torch.rand_like(x)
)"));
    const Exported affine = export_model(image_record("affine", PayloadKind::Onnx), onnx_image_affine());
    const NodePtr input = holding(rgb_image(4, 4));
    const auto with_seed = [&](int seed) {
        auto args = args_for(basic_types::TORCHSCRIPT_CPU_FP32);
        args.inference_args.seed = seed;
        get_result_cache().clear();  // the same request runs again instead of coming from the cache
        return run(*inference(noisy, {input}, args)).tensor;
    };
    const at::Tensor first = with_seed(5);
    at::manual_seed(99);
    EXPECT_TRUE(at::equal(with_seed(5), first));
    EXPECT_FALSE(at::equal(with_seed(6), first));

    at::manual_seed(7);
    const at::Tensor expected = at::rand({8});
    at::manual_seed(99);
    auto args = args_for(basic_types::ONNX_CPU_FP32);
    args.inference_args.seed = 7;
    run(*inference(affine, {input}, args));
    EXPECT_TRUE(at::equal(at::rand({8}), expected));
}

TEST_F(Server, MemoryOptimisationUnloadsOtherModelsOnAMiss) {
    const Exported first = export_model(image_record("first", PayloadKind::TorchScript), torchscript_affine());
    const Exported second = export_model(image_record("second", PayloadKind::Onnx), onnx_image_affine());
    const NodePtr input = holding(rgb_image(4, 4));
    const auto a = inference(first, {input}, args_for(basic_types::TORCHSCRIPT_CPU_FP32));
    run(*a);
    const auto server = get_model_server().get_impl();
    const auto first_model = server->find_model(quelt::model_key_of(*a));
    ASSERT_TRUE(first_model->is_loaded());

    auto frugal = args_for(basic_types::ONNX_CPU_FP32);
    frugal.inference_args.gpu_mem_opti = 1;
    quelt::Logging::CaptureLog capture(0);
    const auto b = inference(second, {input}, frugal);
    run(*b);
    EXPECT_EQ(count_lines(capture, "cache clear"), 1);
    EXPECT_FALSE(first_model->is_loaded());
    EXPECT_TRUE(server->find_model(quelt::model_key_of(*b))->is_loaded());

    auto reseeded = args_for(basic_types::TORCHSCRIPT_CPU_FP32);
    reseeded.inference_args.seed = 1;
    run(*inference(first, {input}, reseeded));  // a new request: loads the first model again
    run(*inference(second, {input}, frugal));   // served from the cache
    EXPECT_EQ(count_lines(capture, "cache clear"), 1);
    EXPECT_TRUE(first_model->is_loaded());
}

TEST(RawMemory, TensorOfABlock) {
    std::vector<float> data = {1, 2, 3, 4, 5, 6};
    auto memory = std::make_shared<quelt::RawMemoryObject>(
        data.data(), quelt::ml_core::DataTypeEnum::FLOAT_32, ColorFormatEnum::RGB, std::vector<std::int64_t>{3, 1, 2},
        OrderEnum::CHW, ValueRangeEnum::ZERO_TO_255, quelt::ml_core::DeviceEnum::CPU, std::nullopt, false);
    const auto tensor = quelt::ml_core::tensor_from_raw_memory_object(memory);
    data[0] = 100;  // the value owns a copy
    EXPECT_TRUE(tensor->tensor.equal(at::arange(1, 7, at::kFloat).view({3, 1, 2})));
    EXPECT_EQ(tensor->order, OrderEnum::CHW);
    EXPECT_EQ(tensor->color_format, ColorFormatEnum::RGB);
    EXPECT_EQ(tensor->value_range, ValueRangeEnum::ZERO_TO_255);
}

// Plotting the inputs and outputs of a run never stops a process without a display: the
// statistics are printed and the windows skipped with a warning.
TEST_F(Server, PlotsWithoutADisplay) {
    const Exported model = export_model(image_record("ts_affine", PayloadKind::TorchScript), torchscript_affine());
    const QueltTensor x = rgb_image(4, 4);
    auto args = args_for(basic_types::TORCHSCRIPT_CPU_FP32);
    args.inference_args.plot_inputs = 1;
    args.mode = 1;
    args.multi_args.emplace();
    args.multi_args->samples = 2;
    args.multi_args->max_extension = 2;
    EnvironmentSetting no_x11("DISPLAY", "");
    EnvironmentSetting no_wayland("WAYLAND_DISPLAY", "");
    quelt::Logging::CaptureLog capture(0);
    testing::internal::CaptureStdout();
    expect_close(run(*inference(model, {holding(x)}, args)), x.tensor * 2 + 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_TRUE(capture.contains("[1, 3, 4, 4]\nmin: ", spdlog::level::warn));
    for (const char* window : {"curr before (ts_affine model)", "curr jittered (ts_affine model)", "input plot",
                               "return in forward (ts_affine model)"})
        EXPECT_TRUE(
            capture.contains(std::string("no display to show ") + window + " on, window skipped", spdlog::level::warn))
            << window;
}

// Inference nodes evaluated on several threads at once, on both runners: the server serialises
// the runs; the ONNX runner's kept output blocks are freed on one thread and reused by the run
// of another.
TEST_F(Server, ConcurrentRuns) {
    for (const auto& [name, kind, payload, backend] :
         {std::tuple{"ts_affine", PayloadKind::TorchScript, torchscript_affine(), basic_types::TORCHSCRIPT_CPU_FP32},
          std::tuple{"onnx_affine", PayloadKind::Onnx, onnx_image_affine(), basic_types::ONNX_CPU_FP32}}) {
        SCOPED_TRACE(name);
        const Exported model = export_model(image_record(name, kind), payload);
        std::vector<std::thread> threads;
        // One int per thread: std::vector<bool> packs the flags into shared words, so writing them
        // from several threads at once is a data race.
        std::vector<int> ok(6, 0);
        std::vector<QueltTensor> images;
        for (int t = 0; t < 6; ++t) images.push_back(rgb_image(4, 4 + t % 3, t));
        for (int t = 0; t < 6; ++t)
            threads.emplace_back([&, t, backend = backend] {
                const QueltTensor x = images[static_cast<std::size_t>(t)];
                const QueltTensor y = run(*inference(model, {holding(x)}, args_for(backend)));
                ok[static_cast<std::size_t>(t)] = at::allclose(y.tensor, x.tensor * 2 + 1) ? 1 : 0;
            });
        for (auto& thread : threads) thread.join();
        EXPECT_EQ(ok, std::vector<int>(6, 1));
    }
}

// ---- the scope ----

class World : public ModelFolder {};

TEST_F(World, ModelsNeedALiveWorld) {
    ASSERT_FALSE(get_model_server().has_impl());
    const Exported model = export_model(image_record("ts_affine", PayloadKind::TorchScript), torchscript_affine());
    const auto node =
        std::make_shared<InferenceOp>(model.record, std::vector<NodePtr>{holding(rgb_image(4, 4))},
                                      args_for(basic_types::TORCHSCRIPT_CPU_FP32), 0, model.folder.string());
    const std::string text = "Please add QueltWorld at the beginning of main function.";
    expect_refusal<std::runtime_error>([&] { node->run(); }, text);
    expect_refusal<std::runtime_error>([] { quelt::util::unloadModels(); }, text);
    expect_refusal<std::runtime_error>([] { get_model_server().get_impl(); }, text);
    EXPECT_EQ(quelt::util::get_accelerator(), quelt::ml_core::DeviceEnum::CPU);
}

// Assignment copies nothing and counts nothing: after the assigned-to scope and its source
// are gone no scope is left. The engine evaluates in process, so it has no worker manager.
TEST_F(World, AssignmentKeepsTheCountAndThereIsNoWorker) {
    {
        QueltWorld a;
        QueltWorld b;
        EXPECT_EQ(&(b = a), &b);
        b = b;
        EXPECT_TRUE(get_model_server().has_impl());
    }
    EXPECT_FALSE(get_model_server().has_impl());
    expect_refusal<std::runtime_error>([] { quelt::util::unloadModels(); },
                                       "Please add QueltWorld at the beginning of main function.");
    EXPECT_EQ(QueltWorld::get_ipc_manager(), nullptr);
    EXPECT_FALSE(QueltWorld::is_ipc_initialized());
}

// Nested and copied scopes count once each; the last one tears the server down (once) and
// empties the result cache; a later scope starts with no models and loads them again.
TEST_F(World, LastScopeTearsDown) {
    const Exported model = export_model(image_record("ts_affine", PayloadKind::TorchScript), torchscript_affine());
    const QueltTensor x = rgb_image(4, 4);
    auto run_once = [&] {
        const auto node =
            std::make_shared<InferenceOp>(model.record, std::vector<NodePtr>{holding(x)},
                                          args_for(basic_types::TORCHSCRIPT_CPU_FP32), 0, model.folder.string());
        node->run();
    };
    quelt::Logging::logger.setLoggingLevel(spdlog::level::info);
    quelt::Logging::CaptureLog capture(0);
    {
        QueltWorld outer;
        run_once();
        EXPECT_EQ(get_result_cache().size(), 1u);
        {
            QueltWorld inner;
            const QueltWorld copy(inner);
            QueltWorld assigned;
            assigned = copy;
        }
        EXPECT_EQ(count_lines(capture, "tear down model server"), 0);
        EXPECT_EQ(get_model_server().get_impl()->model_keys().size(), 1u);
        quelt::util::unloadModels();
        EXPECT_FALSE(get_model_server()
                         .get_impl()
                         ->find_model(get_model_server().get_impl()->model_keys().front())
                         ->is_loaded());
    }
    EXPECT_EQ(count_lines(capture, "tear down model server"), 1);
    EXPECT_FALSE(get_model_server().has_impl());
    EXPECT_EQ(get_result_cache().size(), 0u);
    {
        QueltWorld again;
        EXPECT_TRUE(get_model_server().get_impl()->model_keys().empty());
        run_once();
        EXPECT_EQ(count_prefixed(capture, "load model on device"), 2);
    }
}

// A QueltWorld that is never destroyed stops the process when the library goes away.
TEST(WorldDeathTest, ServerLeftAtExit) {
    testing::FLAGS_gtest_death_test_style = "threadsafe";
    EXPECT_DEATH(
        {
            new QueltWorld();
            std::exit(0);
        },
        "Model server was not properly torn down.");
}

}  // namespace
