// The ONNX runner through the runner interface: exact outputs of models made here, outputs of
// their own element type, the refusals with their texts, loads that fail, and the DirectML
// backends served by the CPU provider.
#include <gtest/gtest.h>

#include <ATen/core/Tensor.h>

#include "inference/runners/onnx_runner.hpp"
#include "runner_test_support.hpp"
#include "tests/log_level.hpp"

namespace {

using namespace quelt_test;
using quelt::ml_core::IModelRunner;
using quelt::ml_core::MessageToUserException;
using quelt::ml_core::ONNXModelRunner;
using quelt::ml_core::QueltIValue;

std::shared_ptr<IModelRunner> onnx_runner(std::optional<std::vector<char>> payload, const std::string& name = "tiny",
                                          int* fetched = nullptr) {
    return std::make_shared<ONNXModelRunner>(
        [payload, fetched] {
            if (fetched != nullptr) ++*fetched;
            return payload;
        },
        record_named(name));
}

// The tensors of a run's list result.
std::vector<at::Tensor> run_list(IModelRunner& runner, std::vector<QueltIValue> inputs) {
    return runner.run(std::move(inputs), false, nullptr).toTensorVector();
}

// x cast to each of the given element types, one output per type.
std::vector<char> onnx_casts(const std::vector<int>& types) {
    std::vector<OnnxPort> outputs;
    for (size_t i = 0; i < types.size(); ++i) outputs.push_back({"y" + std::to_string(i), types[i], {-1}});
    auto model = onnx_model({{"x", onnx::TensorProto::FLOAT, {-1}}}, outputs);
    for (size_t i = 0; i < types.size(); ++i) {
        auto* node = add_node(model, "Cast", {"x"}, {"y" + std::to_string(i)});
        auto* to = node->add_attribute();
        to->set_name("to");
        to->set_type(onnx::AttributeProto::INT);
        to->set_i(types[i]);
    }
    return serialized(model);
}

TEST(OnnxRunner, RunsThroughTheInterfaceWithExactOutputs) {
    auto runner = onnx_runner(onnx_affine());
    EXPECT_FALSE(runner->is_loaded());
    ASSERT_NO_THROW(runner->setup(basic_types::ONNX_CPU_FP32));
    EXPECT_TRUE(runner->is_loaded());
    const at::Tensor x = at::tensor({-1.5f, 0.0f, 0.25f, 3.0f}).view({2, 2});
    auto out = run_list(*runner, {tensor_value(x)});
    ASSERT_EQ(out.size(), 1u);
    EXPECT_TRUE(out[0].equal(at::tensor({-2.0f, 1.0f, 1.5f, 7.0f}).view({2, 2})));

    // A strided input (a transposed view) is read in its logical order.
    out = run_list(*runner, {tensor_value(x.t())});
    EXPECT_TRUE(out[0].equal(x.t() * 2 + 1));

    auto conv = onnx_runner(onnx_conv());
    ASSERT_NO_THROW(conv->setup(basic_types::ONNX_CPU_FP32));
    const at::Tensor image = at::rand({1, 3, 9, 13});
    out = run_list(*conv, {tensor_value(image)});
    ASSERT_EQ(out.size(), 1u);
    EXPECT_TRUE(at::allclose(out[0], reference_conv(image), 1e-5, 1e-5));

    runner->unload();
    EXPECT_FALSE(runner->is_loaded());
}

TEST(OnnxRunner, OutputsKeepTheirOwnElementType) {
    auto runner =
        onnx_runner(onnx_casts({onnx::TensorProto::INT64, onnx::TensorProto::INT32, onnx::TensorProto::FLOAT16,
                                onnx::TensorProto::BOOL, onnx::TensorProto::UINT8}));
    ASSERT_NO_THROW(runner->setup(basic_types::ONNX_CPU_FP32));
    // 4097 and 2^40 + 1 are no exact floats, so a reinterpretation or a float detour would show.
    const at::Tensor ids = at::tensor({int64_t(4097), int64_t(0), (int64_t(1) << 40) + 1});
    auto out = run_list(*runner, {tensor_value(ids.to(at::kFloat))});
    ASSERT_EQ(out.size(), 5u);
    EXPECT_EQ(out[0].scalar_type(), at::kLong);
    EXPECT_TRUE(out[0].equal(ids.to(at::kFloat).to(at::kLong)));
    EXPECT_EQ(out[1].scalar_type(), at::kInt);
    EXPECT_EQ(out[1][0].item<int>(), 4097);
    EXPECT_EQ(out[2].scalar_type(), at::kHalf);
    EXPECT_EQ(out[3].scalar_type(), at::kBool);
    EXPECT_TRUE(out[3].equal(at::tensor({1, 0, 1}).to(at::kBool)));
    EXPECT_EQ(out[4].scalar_type(), at::kByte);

    // Token ids in, token ids out.
    auto model =
        onnx_model({{"ids", onnx::TensorProto::INT64, {1, -1}}}, {{"same", onnx::TensorProto::INT64, {1, -1}}});
    add_node(model, "Identity", {"ids"}, {"same"});
    auto identity = onnx_runner(serialized(model));
    ASSERT_NO_THROW(identity->setup(basic_types::ONNX_CPU_FP32));
    const at::Tensor tokens = at::tensor({int64_t(101), int64_t(1) << 40, int64_t(102)}).view({1, 3});
    out = run_list(*identity, {tensor_value(tokens)});
    EXPECT_TRUE(out[0].equal(tokens));
}

TEST(OnnxRunner, RepeatedShapesAndValueDependentShapes) {
    // A run on inputs of the last run's shapes has onnxruntime write into new tensors; the
    // outputs of earlier runs are never written again.
    auto runner = onnx_runner(onnx_affine());
    ASSERT_NO_THROW(runner->setup(basic_types::ONNX_CPU_FP32));
    std::vector<at::Tensor> results;
    for (float v : {1.0f, 2.0f, 3.0f}) results.push_back(run_list(*runner, {tensor_value(at::full({2, 3}, v))})[0]);
    for (size_t i = 0; i < results.size(); ++i)
        EXPECT_TRUE(results[i].equal(at::full({2, 3}, 2.0f * (i + 1) + 1.0f))) << i;
    // The memory of a freed output serves a later run: the one after next, as each run's
    // outputs are made when the run before it ends. The outputs still held stay as they were.
    const void* freed = results.back().data_ptr();
    results.pop_back();
    const at::Tensor next = run_list(*runner, {tensor_value(at::full({2, 3}, 4.0f))})[0];
    const at::Tensor after = run_list(*runner, {tensor_value(at::full({2, 3}, 5.0f))})[0];
    EXPECT_NE(next.data_ptr(), freed);
    EXPECT_EQ(after.data_ptr(), freed);
    EXPECT_TRUE(next.equal(at::full({2, 3}, 9.0f)));
    EXPECT_TRUE(after.equal(at::full({2, 3}, 11.0f)));
    for (size_t i = 0; i < results.size(); ++i)
        EXPECT_TRUE(results[i].equal(at::full({2, 3}, 2.0f * (i + 1) + 1.0f))) << i;
    // Outputs made for the shapes of one run never serve a run on other shapes.
    for (const auto& [shape, v] : std::vector<std::pair<std::vector<int64_t>, float>>{
             {{4, 5}, 1.0f}, {{4, 5}, 2.0f}, {{2, 3}, 3.0f}, {{1, 1}, 4.0f}, {{2, 3}, 5.0f}, {{2, 3}, 6.0f}})
        EXPECT_TRUE(run_list(*runner, {tensor_value(at::full(shape, v))})[0].equal(at::full(shape, 2.0f * v + 1.0f)))
            << v;

    // NonZero's output shape follows the input's values: the run after a same-shaped one
    // still gives the right answer.
    auto model = onnx_model({{"x", onnx::TensorProto::FLOAT, {-1}}}, {{"where", onnx::TensorProto::INT64, {1, -1}}});
    add_node(model, "NonZero", {"x"}, {"where"});
    auto nonzero = onnx_runner(serialized(model));
    ASSERT_NO_THROW(nonzero->setup(basic_types::ONNX_CPU_FP32));
    VerboseLog verbose;
    quelt::Logging::CaptureLog capture;
    for (const auto& [x, where] :
         {std::make_pair(at::tensor({0.0f, 5.0f, 0.0f, 2.0f}), at::tensor({int64_t(1), int64_t(3)})),
          std::make_pair(at::tensor({1.0f, 0.0f, 0.0f, 0.0f}), at::tensor({int64_t(0)})),
          std::make_pair(at::tensor({1.0f, 1.0f, 1.0f, 0.0f}), at::tensor({int64_t(0), int64_t(1), int64_t(2)}))}) {
        EXPECT_TRUE(run_list(*nonzero, {tensor_value(x)})[0].equal(where.view({1, -1})));
    }
    int refused = 0;
    for (const auto& entry : capture.entries()) {
        EXPECT_LT(entry.level, spdlog::level::err) << entry.text;
        if (entry.text.rfind("outputs of model tiny cannot be written in place", 0) == 0) ++refused;
    }
    EXPECT_EQ(refused, 1) << "tried once, then the plain way";
}

// A run in place that fails for the model's own reason (a shape input that does not fit the
// data) is raised as it is: not run a second time the plain way, and the next runs on the same
// shapes still write in place.
TEST(OnnxRunner, FailureOfARunInPlaceIsRaisedOnce) {
    auto model = onnx_model({{"x", onnx::TensorProto::FLOAT, {6}}, {"shape", onnx::TensorProto::INT64, {2}}},
                            {{"y", onnx::TensorProto::FLOAT, {-1, -1}}});
    add_node(model, "Reshape", {"x", "shape"}, {"y"});
    auto runner = onnx_runner(serialized(model));
    ASSERT_NO_THROW(runner->setup(basic_types::ONNX_CPU_FP32));
    const at::Tensor x = at::tensor({0.0f, 1.0f, 2.0f, 3.0f, 4.0f, 5.0f});
    const auto shape = [](int64_t a, int64_t b) { return tensor_value(at::tensor({a, b})); };
    EXPECT_TRUE(run_list(*runner, {tensor_value(x), shape(2, 3)})[0].equal(x.view({2, 3})));
    VerboseLog verbose;
    quelt::Logging::CaptureLog capture;
    EXPECT_THROW(run_list(*runner, {tensor_value(x), shape(4, 2)}), MessageToUserException);
    const void* written = nullptr;
    {
        const at::Tensor again = run_list(*runner, {tensor_value(x), shape(2, 3)})[0];
        written = again.data_ptr();
        EXPECT_TRUE(again.equal(x.view({2, 3})));
    }
    for (const auto& entry : capture.entries())
        EXPECT_EQ(entry.text.rfind("outputs of model tiny cannot be written in place", 0), std::string::npos)
            << entry.text;
    // Still in place: the run after next writes into the freed output's memory.
    run_list(*runner, {tensor_value(x), shape(2, 3)});
    EXPECT_EQ(run_list(*runner, {tensor_value(x), shape(2, 3)})[0].data_ptr(), written);
}

TEST(OnnxRunner, HalfPrecisionModels) {
    auto runner = onnx_runner(onnx_affine(onnx::TensorProto::FLOAT16));
    ASSERT_NO_THROW(runner->setup(basic_types::ONNX_CPU_FP32));
    // A float input is converted to the model's float16; the output stays float16.
    auto out = run_list(*runner, {tensor_value(at::tensor({0.5f, -3.0f}).view({1, 2}))});
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].scalar_type(), at::kHalf);
    EXPECT_TRUE(out[0].equal(at::tensor({2.0f, -5.0f}).view({1, 2}).to(at::kHalf)));
}

TEST(OnnxRunner, RefusesWhatTheModelDoesNotTakeOrGive) {
    auto runner = onnx_runner(onnx_affine());
    ASSERT_NO_THROW(runner->setup(basic_types::ONNX_CPU_FP32));
    const at::Tensor x = at::ones({1, 2});
    QueltIValue text;
    text.variant() = QueltIValue::TextToTokenize{tokenizer::CLIP_PAD_ZERO, "a cat"};
    struct Case {
        const char* name;
        std::vector<QueltIValue> inputs;
        std::vector<std::string> errors;
    } cases[] = {
        {"one too many", {tensor_value(x), tensor_value(x)}, {"model tiny takes 1 inputs, got 2"}},
        {"none", {}, {"model tiny takes 1 inputs, got 0"}},
        {"integers for floats",
         {tensor_value(at::ones({1, 2}, at::kLong))},
         {"onnx data type error", "input 0 ('x') of model tiny takes float, got int64"}},
        {"text to tokenize",
         {text},
         {"cannot put 3 into onnx input", "input 0 ('x') of model tiny must be a tensor, got text to tokenize"}},
        {"an int",
         {QueltIValue(7)},
         {"cannot put 4 into onnx input", "input 0 ('x') of model tiny must be a tensor, got int"}},
        {"an empty tensor",
         {QueltIValue()},
         {"cannot put 0 into onnx input", "input 0 ('x') of model tiny must be a tensor, got an empty tensor"}},
        {"a rank the model does not take", {tensor_value(at::ones({2}))}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto errors = expect_refusal<MessageToUserException>([&] { runner->run(c.inputs, false, nullptr); },
                                                                   c.errors.empty() ? "" : c.errors.back());
        if (!c.errors.empty()) {
            EXPECT_EQ(errors, c.errors);
        }
    }
    // onnxruntime's own text of the last case.
    try {
        runner->run({tensor_value(at::ones({2}))}, false, nullptr);
    } catch (const MessageToUserException& e) {
        EXPECT_EQ(std::string(e.message).rfind("model tiny failed: ", 0), 0u) << e.message;
        EXPECT_NE(std::string(e.message).find("Invalid rank for input: x Got: 1 Expected: 2"), std::string::npos)
            << e.message;
    }
    EXPECT_TRUE(run_list(*runner, {tensor_value(x)})[0].equal(at::full({1, 2}, 3.0f))) << "the runner is still usable";

    auto int8 = onnx_runner(onnx_casts({onnx::TensorProto::FLOAT, onnx::TensorProto::INT8}));
    ASSERT_NO_THROW(int8->setup(basic_types::ONNX_CPU_FP32));
    expect_refusal<MessageToUserException>(
        [&] { int8->run({tensor_value(at::ones({2}))}, false, nullptr); },
        "output 1 ('y1') of model tiny has the element type int8, which the engine cannot read");
}

TEST(OnnxRunner, RunningOutOfMemoryGivesNoResult) {
    // An output of 2^50 floats: onnxruntime cannot allocate it.
    auto model = onnx_model({{"shape", onnx::TensorProto::INT64, {1}}}, {{"zeros", onnx::TensorProto::FLOAT, {-1}}});
    add_node(model, "ConstantOfShape", {"shape"}, {"zeros"});
    auto runner = onnx_runner(serialized(model));
    ASSERT_NO_THROW(runner->setup(basic_types::ONNX_CPU_FP32));
    const auto errors = expect_refusal<quelt::ml_core::ModelRunFailure>(
        [&] { runner->run({tensor_value(at::tensor({int64_t(1) << 50}))}, false, nullptr); },
        "model tiny gave no result");
    ASSERT_EQ(errors.size(), 3u);
    EXPECT_NE(errors[0].find("Failed to allocate memory for requested buffer"), std::string::npos) << errors[0];
    EXPECT_EQ(errors[1], "cannot deal with this return type");
    // The same model on a size it can make.
    EXPECT_TRUE(run_list(*runner, {tensor_value(at::tensor({int64_t(3)}))})[0].equal(at::zeros({3})));
}

TEST(OnnxRunner, MissingOrDamagedPayloadLeavesTheRunnerUnloaded) {
    {
        auto runner = onnx_runner(std::nullopt);
        expect_refusal<MessageToUserException>([&] { runner->setup(basic_types::ONNX_CPU_FP32); },
                                               quelt::ml_core::kPayloadNotFoundText);
        EXPECT_FALSE(runner->is_loaded());
    }
    std::vector<char> damaged = onnx_conv();
    damaged.resize(damaged.size() - 40);
    for (const auto& payload : {damaged, bytes_of("not a model"), std::vector<char>{}}) {
        auto runner = onnx_runner(onnx_affine());
        ASSERT_NO_THROW(runner->setup(basic_types::ONNX_CPU_FP32));
        const auto errors = expect_refusal<quelt::ml_core::QueltError>(
            [&] { runner->load(payload, basic_types::ONNX_CPU_FP32); }, "model runner could not be loaded");
        ASSERT_EQ(errors.size(), 2u);
        EXPECT_EQ(errors[0].rfind("catched ", 0), 0u) << errors[0];
        EXPECT_EQ(errors[1], "model runner could not be loaded");
        EXPECT_FALSE(runner->is_loaded()) << "a failed load drops the model loaded before";
        expect_refusal<quelt::ml_core::QueltError>(
            [&] {
                runner->run({tensor_value(at::ones({1, 1}))}, false, nullptr);
            },
            "model tiny is not loaded");
    }
}

TEST(OnnxRunner, DirectMlBackendsRunOnTheCpuProviderSaidOnce) {
    const std::string said =
        "DirectML is not available on this platform: the DirectML backends run on onnxruntime's CPU execution provider";
    const quelt_test::LogLevel info;  // the lines read here are diagnostics
    quelt::Logging::CaptureLog capture;
    int fetched = 0;
    auto runner = onnx_runner(onnx_affine(), "tiny", &fetched);
    ASSERT_NO_THROW(runner->setup(basic_types::ONNX_DML_FP32));
    EXPECT_EQ(runner->backend, basic_types::ONNX_CPU_FP32) << "load records the CPU backend";
    runner->to(basic_types::ONNX_DML_FP32);
    EXPECT_EQ(runner->backend, basic_types::ONNX_DML_FP32);
    EXPECT_EQ(fetched, 1) << "the session was made for this backend already";
    EXPECT_TRUE(run_list(*runner, {tensor_value(at::ones({1, 1}))})[0].equal(at::full({1, 1}, 3.0f)));

    runner->to(basic_types::ONNX_CPU_FP32);
    EXPECT_EQ(fetched, 2);
    runner->to(basic_types::ONNX_DML_FP16);
    EXPECT_EQ(fetched, 3);
    EXPECT_EQ(runner->backend, basic_types::ONNX_DML_FP16);
    EXPECT_TRUE(run_list(*runner, {tensor_value(at::ones({1, 1}))})[0].equal(at::full({1, 1}, 3.0f)));

    int lines = 0;
    for (const auto& entry : capture.entries())
        if (entry.text == said) {
            ++lines;
            EXPECT_EQ(entry.level, spdlog::level::info);
        }
    EXPECT_EQ(lines, 1) << "said once per process";
}

}  // namespace

// The choice between spinning and sleeping threads, run by run: what each sequence of runs (the
// share of each run its thread waited for a CPU, and when it ended) makes of a spinning session.
TEST(SpinChoice, ASessionStopsSpinningOnBusyCpusAndSpinsAgainWhenTheyAreFree) {
    using quelt::ml_core::SpinChoice;
    using std::chrono::milliseconds;
    using std::chrono::seconds;
    struct Run {
        double waited;  // share of the run
        seconds at;     // since the session was made
    };
    struct Row {
        const char* name;
        std::vector<Run> runs;
        bool change_due;
    };
    const Row spinning[] = {
        {"quiet runs", {{0.0, seconds(1)}, {0.01, seconds(2)}, {0.1, seconds(3)}}, false},
        {"two busy runs", {{0.5, seconds(1)}, {0.9, seconds(2)}}, false},
        {"busy runs with a quiet one between",
         {{0.5, seconds(1)}, {0.5, seconds(2)}, {0.0, seconds(3)}, {0.5, seconds(4)}, {0.5, seconds(5)}},
         false},
        {"three busy runs in a row", {{0.5, seconds(1)}, {0.4, seconds(2)}, {0.3, seconds(3)}}, true},
        {"waits exactly at the bound are not busy", {{0.2, seconds(1)}, {0.2, seconds(2)}, {0.2, seconds(3)}}, false},
    };
    for (const Row& row : spinning) {
        SCOPED_TRACE(row.name);
        SpinChoice choice;
        const SpinChoice::Clock::time_point made{};
        choice.made(true, made);
        for (const Run& run : row.runs)
            choice.ran(milliseconds(static_cast<int>(run.waited * 1000)), milliseconds(1000), made + run.at);
        EXPECT_EQ(choice.change_due(), row.change_due);
        EXPECT_EQ(choice.spinning(), !row.change_due);
    }

    // A sleeping session spins again after kQuietRuns quiet runs in a row, no sooner than
    // kRemakeAfter since it was made.
    const auto quiet_runs = [](SpinChoice& choice, SpinChoice::Clock::time_point from, int count) {
        for (int i = 0; i < count; ++i) choice.ran(milliseconds(0), milliseconds(50), from + milliseconds(50 * i));
    };
    SpinChoice choice;
    const SpinChoice::Clock::time_point made{};
    choice.made(false, made);
    quiet_runs(choice, made + seconds(1), SpinChoice::kQuietRuns);
    EXPECT_FALSE(choice.change_due()) << "within kRemakeAfter";
    choice.ran(milliseconds(300), milliseconds(1000), made + SpinChoice::kRemakeAfter);
    quiet_runs(choice, made + SpinChoice::kRemakeAfter + seconds(1), SpinChoice::kQuietRuns - 1);
    EXPECT_FALSE(choice.change_due()) << "a busy run starts the count again";
    quiet_runs(choice, made + SpinChoice::kRemakeAfter + seconds(2), 1);
    EXPECT_TRUE(choice.change_due());
    EXPECT_TRUE(choice.spinning());

    // A session that cannot be made again stays as it is.
    choice.keep();
    EXPECT_FALSE(choice.change_due());
    EXPECT_FALSE(choice.spinning());
    choice.ran(milliseconds(900), milliseconds(1000), made + seconds(100));
    EXPECT_FALSE(choice.change_due());

    EXPECT_TRUE(quelt::ml_core::thread_cpu_wait().has_value()) << "the kernel keeps each thread's wait";
}

// A runner whose runs found the CPUs busy makes its session again with sleeping threads before
// the next run, which gives the same outputs; a payload that is gone by then leaves it running
// on the session it has.
TEST(OnnxRunner, ASessionMadeAgainForBusyCpusGivesTheSameOutputs) {
    using std::chrono::milliseconds;
    std::optional<std::vector<char>> payload = onnx_conv();
    auto runner = std::make_shared<ONNXModelRunner>([&payload] { return payload; }, record_named("conv"));
    ASSERT_NO_THROW(runner->setup(basic_types::ONNX_CPU_FP32));
    EXPECT_TRUE(runner->spin_choice.spinning()) << "onnxruntime's default";
    const at::Tensor image = at::rand({1, 3, 9, 13});
    const at::Tensor first = run_list(*runner, {tensor_value(image)})[0];
    const auto busy = [&] {
        for (int i = 0; i < quelt::ml_core::SpinChoice::kBusyRuns; ++i)
            runner->spin_choice.ran(milliseconds(600), milliseconds(1000), quelt::ml_core::SpinChoice::Clock::now());
    };
    busy();
    const std::shared_ptr<Ort::Session> spinning_session = runner->session;
    EXPECT_TRUE(run_list(*runner, {tensor_value(image)})[0].equal(first));
    EXPECT_NE(runner->session, spinning_session) << "made again";
    EXPECT_FALSE(runner->spin_choice.spinning());
    EXPECT_FALSE(runner->spin_choice.change_due());

    // Made again spinning, but the payload is gone: the sleeping session serves on.
    runner->spin_choice.made(true, quelt::ml_core::SpinChoice::Clock::now());
    busy();
    payload.reset();
    const std::shared_ptr<Ort::Session> kept = runner->session;
    {
        const quelt_test::LogLevel quiet(spdlog::level::off);  // the provider's own text of the missing payload
        EXPECT_TRUE(run_list(*runner, {tensor_value(image)})[0].equal(first));
    }
    EXPECT_EQ(runner->session, kept);
    EXPECT_FALSE(runner->spin_choice.change_due());
}
