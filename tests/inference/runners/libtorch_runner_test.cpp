// The TorchScript runner through the runner interface: exact outputs of models made here, the
// input conversions of the backend, the refusals with their texts, and loads that fail.
#include <gtest/gtest.h>

#include <ATen/core/Tensor.h>
#include <torch/csrc/jit/api/module.h>

#include "inference/runners/libtorch_runner.hpp"
#include "runner_test_support.hpp"
#include "tests/log_level.hpp"

namespace {

using namespace quelt_test;
using quelt::ml_core::IModelRunner;
using quelt::ml_core::LibtorchModelRunner;
using quelt::ml_core::MessageToUserException;
using quelt::ml_core::QueltIValue;

// Small TorchScript modules are turned into bytes in memory, handed to a LibtorchModelRunner
// through a payload provider and driven through IModelRunner. The usual order is setup, which
// fetches and loads the payload for a backend, then run; a run without a loaded model is refused.
// Outputs are compared with values worked out by hand or by a reference function, failures by
// exception type, text and logged error lines. The provider made here keeps its own copy of the
// payload and gives it again on each call; std::nullopt stands for a payload that is not there.
std::shared_ptr<IModelRunner> torchscript_runner(std::optional<std::vector<char>> payload,
                                                 const std::string& name = "tiny") {
    return std::make_shared<LibtorchModelRunner>([payload] { return payload; }, record_named(name));
}

// Runs a loaded runner on one tensor and gives the output tensor.
at::Tensor run_one(IModelRunner& runner, const at::Tensor& x, bool autocast = false) {
    // Fits models with one tensor in and one tensor out: toTensor throws on a tuple or a number.
    return runner.run({tensor_value(x)}, autocast, nullptr).toTensor();
}

TEST(LibtorchRunner, RunsThroughTheInterfaceWithExactOutputs) {
    auto runner = torchscript_runner(torchscript_affine());
    EXPECT_FALSE(runner->is_loaded());
    ASSERT_NO_THROW(runner->setup(basic_types::TORCHSCRIPT_CPU_FP32));
    EXPECT_TRUE(runner->is_loaded());
    EXPECT_EQ(runner->backend, basic_types::TORCHSCRIPT_CPU_FP32);
    // The expected values follow 2x + 1: -1.5 gives -2, 0.25 gives 1.5 and 3 gives 7. Floats hold
    // all of them exactly, so equal can be used without a tolerance.
    const at::Tensor x = at::tensor({-1.5f, 0.0f, 0.25f, 3.0f}).view({2, 2});
    EXPECT_TRUE(run_one(*runner, x).equal(at::tensor({-2.0f, 1.0f, 1.5f, 7.0f}).view({2, 2})));

    auto conv = torchscript_runner(torchscript_conv());
    ASSERT_NO_THROW(conv->setup(basic_types::TORCHSCRIPT_CPU_FP32));
    // The pixels are random, so the expected output is computed from the same tensor. Height and
    // width differ, which would bring a mix-up of the two to light.
    const at::Tensor image = at::rand({1, 3, 9, 13});
    EXPECT_TRUE(run_one(*conv, image).equal(reference_conv(image)));

    runner->unload();
    EXPECT_FALSE(runner->is_loaded());
}

TEST(LibtorchRunner, BackendConversionsOfInputs) {
    // Floating inputs take the backend's type; integer inputs (token ids) keep theirs.
    auto runner = torchscript_runner(torchscript_bytes(R"(
def forward(self, x, ids):
    return x, ids
)"));
    ASSERT_NO_THROW(runner->setup(basic_types::TORCHSCRIPT_CPU_FP32));
    // forward hands its inputs back unchanged, so the types in the output tuple are the ones the
    // runner gave to the model: half became float, long stayed long.
    const c10::IValue out =
        runner->run({tensor_value(at::ones({2}, at::kHalf)), tensor_value(at::ones({2}, at::kLong))}, false, nullptr);
    EXPECT_EQ(out.toTupleRef().elements()[0].toTensor().scalar_type(), at::kFloat);
    EXPECT_EQ(out.toTupleRef().elements()[1].toTensor().scalar_type(), at::kLong);
}

TEST(LibtorchRunner, IntegerOutputsKeepTheirType) {
    auto runner = torchscript_runner(torchscript_bytes(R"(
def forward(self, x):
    return (x * 1000.0).long(), (x > 0.5).int()
)"));
    ASSERT_NO_THROW(runner->setup(basic_types::TORCHSCRIPT_CPU_FP32));
    // The products are 250 and 4097500, both below 2^24 and so exact in a float. Half precision
    // ends at 65504, so an output squeezed through it would lose the second value.
    const c10::IValue out = runner->run({tensor_value(at::tensor({0.25f, 4097.5f}))}, false, nullptr);
    const auto& elements = out.toTupleRef().elements();
    EXPECT_EQ(elements[0].toTensor().scalar_type(), at::kLong);
    EXPECT_TRUE(elements[0].toTensor().equal(at::tensor({250, 4097500}, at::kLong)));
    EXPECT_EQ(elements[1].toTensor().scalar_type(), at::kInt);
}

TEST(LibtorchRunner, RefusesInputsTheModelDoesNotTake) {
    auto runner = torchscript_runner(torchscript_affine());
    ASSERT_NO_THROW(runner->setup(basic_types::TORCHSCRIPT_CPU_FP32));
    const at::Tensor x = at::ones({2});
    struct Case {
        const char* name;
        std::vector<QueltIValue> inputs;
        std::string text;
    } cases[] = {
        {"one too many", {tensor_value(x), tensor_value(x)}, "model tiny takes 1 inputs, got 2"},
        {"none", {}, "model tiny takes 1 inputs, got 0"},
        {"an int for a tensor", {QueltIValue(3)}, "input 0 ('x') of model tiny takes Tensor, got int"},
        {"a string for a tensor", {QueltIValue(std::string("a"))}, "input 0 ('x') of model tiny takes Tensor, got str"},
        {"an empty tensor", {QueltIValue()}, "input 0 ('x') of model tiny is an empty tensor"},
    };
    // One loaded runner serves all the cases, so a refusal that damaged its state would show in a
    // later case or in the plain run at the end.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto errors =
            expect_refusal<MessageToUserException>([&] { runner->run(c.inputs, false, nullptr); }, c.text);
        // The whole list is compared: the refusal is logged once, with no second error line beside
        // it.
        EXPECT_EQ(errors, std::vector<std::string>{c.text});
    }
    // Kinds a model input can never be are refused before the signature is looked at.
    const auto errors = expect_refusal<quelt::ml_core::QueltError>(
        [&] { runner->run({QueltIValue(std::vector<quelt::ml_core::QueltTensor>{})}, false, nullptr); }, "abort");
    // The size is asserted first because the next line indexes the list. rfind with position 0 can
    // match only at the start, which makes it a prefix test.
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(errors[0].rfind("cannot put ", 0), 0u) << errors[0];
    // The runner is still usable.
    EXPECT_TRUE(run_one(*runner, x).equal(at::full({2}, 3.0f)));
}

TEST(LibtorchRunner, AFailureInsideTheModelIsReportedAsItself) {
    auto runner = torchscript_runner(torchscript_bytes(R"(
def forward(self, x):
    return x.view(3, 5)
)"));
    // The model loads without trouble. Its fault appears only in the pass, where 4 elements cannot
    // be viewed as 3 x 5 = 15.
    ASSERT_NO_THROW(runner->setup(basic_types::TORCHSCRIPT_CPU_FP32));
    // The line about the caught exception is logged at info level, so that level has to be let
    // through for the capture to see it.
    const quelt_test::LogLevel info;
    quelt::Logging::CaptureLog capture;
    try {
        runner->run({tensor_value(at::ones({4}))}, false, nullptr);
        ADD_FAILURE() << "no exception";
    } catch (const MessageToUserException& e) {
        const std::string text = e.message;
        // The runner puts the model's name in front of the library's reason, and the user gets
        // both in one message.
        EXPECT_EQ(text.rfind("model tiny failed: ", 0), 0u) << text;
        EXPECT_NE(text.find("shape '[3, 5]' is invalid for input of size 4"), std::string::npos) << text;
        EXPECT_EQ(text.find("frame #"), std::string::npos) << "no C++ backtrace in the text";
    }
    EXPECT_TRUE(capture.contains("catched in inference", spdlog::level::info));
    // The library's text is logged once, inside the raised message.
    int error_lines = 0;
    for (const auto& entry : capture.entries())
        if (entry.level == spdlog::level::err && entry.text.find("is invalid for input of size 4") != std::string::npos)
            ++error_lines;
    EXPECT_EQ(error_lines, 1);
    // A failed pass does not unload the model; another run needs no new setup.
    EXPECT_TRUE(runner->is_loaded());
}

TEST(LibtorchRunner, RunningOutOfMemoryGivesNoResult) {
    // Lack of memory is the one failure a retry after freeing memory may cure: no result and no
    // refusal for the user, so that the model server can free memory and try again.
    auto runner = torchscript_runner(torchscript_bytes(R"(
def forward(self, x):
    return x.new_zeros([1125899906842624]) + x.sum()
)"));
    // The model asks for 2^50 floats, which is 2^52 bytes or 4 PiB, so the allocation fails on an
    // ordinary machine without using up its memory first.
    ASSERT_NO_THROW(runner->setup(basic_types::TORCHSCRIPT_CPU_FP32));
    const quelt_test::LogLevel info;
    quelt::Logging::CaptureLog capture(0);  // beside the one of expect_refusal
    const auto errors = expect_refusal<quelt::ml_core::ModelRunFailure>(
        [&] { runner->run({tensor_value(at::ones({1}))}, false, nullptr); }, "model tiny gave no result");
    EXPECT_TRUE(capture.contains("catched in inference", spdlog::level::info));
    // The three lines come in the order of the failure: the allocator's reason, the complaint
    // about a missing return value, and the text of the exception. The middle one is also what
    // outputs_to_values says about an empty IValue.
    ASSERT_EQ(errors.size(), 3u);
    EXPECT_NE(errors[0].find("can't allocate memory"), std::string::npos) << errors[0];
    EXPECT_EQ(errors[1], "cannot deal with this return type");
    EXPECT_EQ(errors[2], "model tiny gave no result");
}

TEST(LibtorchRunner, MissingOrDamagedPayloadLeavesTheRunnerUnloaded) {
    {
        // A provider that gives std::nullopt ends in a message for the user, while bytes that
        // cannot be parsed, tried below, are checked as a QueltError.
        auto runner = torchscript_runner(std::nullopt);
        const auto errors = expect_refusal<MessageToUserException>(
            [&] { runner->setup(basic_types::TORCHSCRIPT_CPU_FP32); }, quelt::ml_core::kPayloadNotFoundText);
        EXPECT_EQ(errors, std::vector<std::string>{quelt::ml_core::kPayloadNotFoundText});
        EXPECT_FALSE(runner->is_loaded());
    }
    // A saved module is a zip archive with its directory at the end, so cutting off the second
    // half leaves a file that starts correctly but cannot be opened.
    std::vector<char> damaged = torchscript_affine();
    damaged.resize(damaged.size() / 2);
    for (const auto& payload : {damaged, bytes_of("not a module")}) {
        // The runner first loads a good model, so that the failed load has something to drop.
        auto runner = torchscript_runner(torchscript_affine());
        ASSERT_NO_THROW(runner->setup(basic_types::TORCHSCRIPT_CPU_FP32));
        // load takes the bytes directly and does not go through the provider, which would still
        // give the good payload.
        const auto errors = expect_refusal<quelt::ml_core::QueltError>(
            [&] { runner->load(payload, basic_types::TORCHSCRIPT_CPU_FP32); }, "model runner could not be loaded");
        // The library's own lines may come first, so the last two are counted from the back. The
        // size check keeps errors.size() - 2 from wrapping around.
        ASSERT_GE(errors.size(), 2u);
        EXPECT_EQ(errors[errors.size() - 2], "error during model parsing");
        EXPECT_EQ(errors.back(), "model runner could not be loaded");
        EXPECT_FALSE(runner->is_loaded()) << "a failed load drops the model loaded before";
        expect_refusal<quelt::ml_core::QueltError>([&] { runner->run({tensor_value(at::ones({1}))}, false, nullptr); },
                                                   "model tiny is not loaded");
    }
}

TEST(LibtorchRunner, ToLoadsOnlyForAnotherBackend) {
    // Counts the calls of the provider; a move between backends that loads again shows as one more
    // fetch.
    int fetched = 0;
    auto runner = std::make_shared<LibtorchModelRunner>(
        [&fetched] {
            ++fetched;
            return std::optional<std::vector<char>>(torchscript_affine());
        },
        record_named("tiny"));
    ASSERT_NO_THROW(runner->setup(basic_types::TORCHSCRIPT_CPU_FP32));
    // The runner is already on this backend, so nothing is fetched and the count stays at 1.
    runner->to(basic_types::TORCHSCRIPT_CPU_FP32);
    EXPECT_EQ(fetched, 1);
    runner->to(basic_types::TORCHSCRIPT_CUDA_FP32);  // every device of this library is the CPU
    EXPECT_EQ(fetched, 2);
    EXPECT_EQ(runner->backend, basic_types::TORCHSCRIPT_CUDA_FP32);
    EXPECT_TRUE(run_one(*runner, at::ones({1})).equal(at::full({1}, 3.0f)));
    // A payload that no longer loads fails the move, instead of leaving an unloaded runner that
    // claims the new backend.
    auto damaged = std::make_shared<LibtorchModelRunner>(
        [&fetched] {
            // The count goes on from the first runner, which made two fetches. The setup of this
            // one is the third and gets good bytes, the move is the fourth and gets damaged ones.
            // An extra fetch added above would shift the failure to the wrong call.
            return std::optional<std::vector<char>>(++fetched == 4 ? bytes_of("not a module") : torchscript_affine());
        },
        record_named("tiny"));
    ASSERT_NO_THROW(damaged->setup(basic_types::TORCHSCRIPT_CPU_FP32));
    expect_refusal<quelt::ml_core::QueltError>([&] { damaged->to(basic_types::TORCHSCRIPT_CUDA_FP32); },
                                               "model runner could not be loaded");
    EXPECT_FALSE(damaged->is_loaded());
    // The new backend is recorded only when its load succeeds, so the runner still names the one
    // it was set up with.
    EXPECT_EQ(damaged->backend, basic_types::TORCHSCRIPT_CPU_FP32);
}

TEST(LibtorchRunner, HalfPrecisionBackends) {
    // The FP16 backends run the module in half precision. libtorch 1.13 has half kernels on the
    // CPU for element-wise arithmetic but not for convolutions: that model's failure is its own.
    auto affine = torchscript_runner(torchscript_affine());
    ASSERT_NO_THROW(affine->setup(basic_types::TORCHSCRIPT_CUDA_FP16));
    // With 2x + 1, 0.5 gives 2 and -3 gives -5, both exact in half precision. The input is a float
    // tensor, so the half output also shows that the runner converted it.
    const at::Tensor out = run_one(*affine, at::tensor({0.5f, -3.0f}));
    EXPECT_EQ(out.scalar_type(), at::kHalf);
    EXPECT_TRUE(out.equal(at::tensor({2.0f, -5.0f}).to(at::kHalf)));

    auto conv = torchscript_runner(torchscript_conv());
    // The setup succeeds even though the model cannot run: the missing kernel is noticed only when
    // the convolution is called.
    ASSERT_NO_THROW(conv->setup(basic_types::TORCHSCRIPT_MPS_FP16));
    try {
        conv->run({tensor_value(at::rand({1, 3, 4, 4}))}, false, nullptr);
        ADD_FAILURE() << "libtorch 1.13 has a half convolution on the CPU now: say so in the runner's comment";
    } catch (const MessageToUserException& e) {
        EXPECT_NE(std::string(e.message).find("not implemented for 'Half'"), std::string::npos) << e.message;
    }
}

TEST(LibtorchRunner, ModelsWithACounterRunOnASecondThread) {
    const std::string counter_methods = R"(
def reset_counter(self):
    self.count = 0
def set_cancel(self, cancel: bool):
    self.cancel = cancel
def get_counter(self) -> int:
    return self.count
)";
    torch::jit::Module module("Counting");
    // The start values 5 and true differ from what a reset leaves, 0 and false, so a reset that
    // did not happen changes the result.
    module.register_attribute("count", c10::IntType::get(), int64_t(5));
    module.register_attribute("cancel", c10::BoolType::get(), true);
    // The attributes must be registered before this call, because define compiles the methods and
    // looks up self.count and self.cancel while doing so.
    module.define(counter_methods + R"(
def forward(self, x):
    self.count += 1
    return x + float(self.count) + float(self.cancel)
)");
    std::ostringstream stream;
    module.save(stream);
    auto runner = torchscript_runner(bytes_of(stream.str()));
    ASSERT_NO_THROW(runner->setup(basic_types::TORCHSCRIPT_CPU_FP32));
    VerboseLog verbose;
    quelt::Logging::CaptureLog capture;
    // Without a callback: the plain path, counter and flag as they were (1 + 6 + 1).
    EXPECT_TRUE(run_one(*runner, at::ones({1})).equal(at::full({1}, 8.0f)));
    // This has to be checked before the run with a callback, which writes that very line into the
    // same capture.
    EXPECT_FALSE(capture.contains("run libtorch threaded"));
    // With one: the counter is reset and the cancel flag cleared before the pass (1 + 1 + 0).
    const c10::IValue out =
        runner->run({tensor_value(at::ones({1}))}, false, std::make_shared<quelt::ml_core::EmptyCallback>());
    // The first pass left the count at 6. Without the reset the result would be 1 + 7 + 1 = 9, and
    // with the reset but the flag still set 1 + 1 + 1 = 3.
    EXPECT_TRUE(out.toTensor().equal(at::full({1}, 2.0f)));
    EXPECT_TRUE(capture.contains("run libtorch threaded", spdlog::level::debug));
}

TEST(LibtorchRunner, AutocastRunsInMixedPrecisionAndGivesFloats) {
    auto runner = torchscript_runner(torchscript_conv());
    ASSERT_NO_THROW(runner->setup(basic_types::TORCHSCRIPT_CPU_FP32));
    const at::Tensor image = at::rand({1, 3, 16, 16});
    // The reference is the full float result; the mixed pass must come near it and the plain pass
    // must match it bit for bit.
    const at::Tensor exact = reference_conv(image);
    const at::Tensor mixed = run_one(*runner, image, /*autocast=*/true);
    EXPECT_EQ(mixed.scalar_type(), at::kFloat);
    // bfloat16 keeps 8 significant bits, a rounding error of up to about 0.4 percent for each
    // value, and the errors add up in the sums of a convolution. The bounds of 0.05 leave room for
    // that.
    EXPECT_TRUE(at::allclose(mixed, exact, 0.05, 0.05));
    EXPECT_FALSE(mixed.equal(exact)) << "the pass ran in bfloat16";
    // The next plain pass is exact again: autocast was switched off.
    EXPECT_TRUE(run_one(*runner, image).equal(exact));
}

}  // namespace
