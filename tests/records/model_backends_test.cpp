// The backend set of a record, the choice from a preference list and the backend tables.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <set>
#include <vector>

#include "records/model_backends.hpp"
#include "quelt/core/error.hpp"
#include "quelt/logging.hpp"

namespace {

using namespace quelt::ml_core;
using B = basic_types::Backend;

// Keeps the order and repeats of the given backends. The TorchScript part of the record is created
// only when the flag is true.
model_metadata::ExportedModel record_with(std::vector<B> backends, bool can_use_fp16 = false) {
    model_metadata::ExportedModel record;
    for (B b : backends) record.add_backends(b);
    if (can_use_fp16) record.mutable_torchscript_model()->set_can_use_fp16(true);
    return record;
}

TEST(ModelBackends, DefaultSetWhenTheRecordListsNone) {
    EXPECT_EQ(get_model_backends(record_with({})),
              (std::set<B>{basic_types::TORCHSCRIPT_CUDA_FP32, basic_types::TORCHSCRIPT_MPS_FP32,
                           basic_types::TORCHSCRIPT_CPU_FP32}));
    // The flag adds two backends to the three defaults above.
    EXPECT_EQ(get_model_backends(record_with({}, true)).size(), 5u);
    // A record that lists backends gets just those: the repeat collapses in the set, and the flag
    // adds nothing.
    EXPECT_EQ(get_model_backends(record_with({basic_types::ONNX_CPU_FP32, basic_types::ONNX_CPU_FP32}, true)),
              std::set<B>{basic_types::ONNX_CPU_FP32});
}

// Support is read off the record; it must say what the rule says on the sets: the record's set
// (with CPU for a CUDA TorchScript model) met with the engine's, for every backend value.
TEST(ModelBackends, SupportFollowsTheRuleOnTheSets) {
    const std::vector<model_metadata::ExportedModel> records = {
        record_with({}),
        record_with({}, true),
        record_with({basic_types::TORCHSCRIPT_CUDA_FP32}),
        record_with({basic_types::ONNX_CPU_FP32, basic_types::ONNX_DML_FP16}),
        record_with({basic_types::ONNX_CUDA_FP32, basic_types::TORCHSCRIPT_MPS_FP16}, true),
        record_with({static_cast<B>(42)}),
    };
    for (std::size_t r = 0; r < records.size(); ++r) {
        const std::set<B> model = get_model_backends(records[r]);
        const std::set<B> platform = get_platform_backends();
        // Fourteen values against ten named backends, so numbers that name no backend are tried as
        // well.
        for (int value = -1; value <= 12; ++value) {
            const B b = static_cast<B>(value);
            // The first arm covers CPU TorchScript for a model that lists CUDA TorchScript,
            // although the CPU backend is not in its set. For the record with just
            // TORCHSCRIPT_CUDA_FP32, the CPU value is therefore supported, while CUDA itself fails
            // the second arm because the engine's set lacks it.
            const bool by_sets =
                (model.count(basic_types::TORCHSCRIPT_CUDA_FP32) > 0 && b == basic_types::TORCHSCRIPT_CPU_FP32) ||
                (model.count(b) > 0 && platform.count(b) > 0);
            EXPECT_EQ(model_supports_backend(records[r], b), by_sets) << "record " << r << ", backend " << value;
        }
    }
}

struct ChoiceCase {
    const char* name;
    std::vector<B> record;
    std::vector<B> preferences;
    // Empty when no preference is supported.
    std::optional<B> chosen;
};

TEST(ModelBackends, FirstSupportedPreferenceIsChosen) {
    // A preference must be offered by the record and run by this engine. In the second case CUDA
    // is passed over because the engine does not run it, and the CPU is then accepted through the
    // CUDA rule. MPS has no such rule, so the third case finds nothing. In "list order decides"
    // both backends qualify, and DirectML wins by standing first in the preferences, though the
    // record lists it second.
    const ChoiceCase cases[] = {
        {"no backends listed: CPU TorchScript",
         {},
         {basic_types::TORCHSCRIPT_CPU_FP32},
         basic_types::TORCHSCRIPT_CPU_FP32},
        {"CUDA TorchScript also runs on the CPU",
         {basic_types::TORCHSCRIPT_CUDA_FP32},
         {basic_types::TORCHSCRIPT_CUDA_FP32, basic_types::TORCHSCRIPT_CPU_FP32},
         basic_types::TORCHSCRIPT_CPU_FP32},
        {"MPS only runs nowhere",
         {basic_types::TORCHSCRIPT_MPS_FP32},
         {basic_types::TORCHSCRIPT_MPS_FP32, basic_types::TORCHSCRIPT_CPU_FP32},
         std::nullopt},
        {"DirectML asked first, CPU ONNX listed",
         {basic_types::ONNX_CPU_FP32},
         {basic_types::ONNX_DML_FP32, basic_types::ONNX_CPU_FP32},
         basic_types::ONNX_CPU_FP32},
        {"list order decides",
         {basic_types::ONNX_CPU_FP32, basic_types::ONNX_DML_FP16},
         {basic_types::ONNX_DML_FP16, basic_types::ONNX_CPU_FP32},
         basic_types::ONNX_DML_FP16},
        {"empty preference list", {basic_types::ONNX_CPU_FP32}, {}, std::nullopt},
        {"CUDA ONNX is not offered", {basic_types::ONNX_CUDA_FP32}, {basic_types::ONNX_CUDA_FP32}, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(find_compatible_backend(record_with(c.record), c.preferences), c.chosen) << c.name;
    }
}

TEST(ModelBackends, SelectHonoursTheForcedBackend) {
    const auto record = record_with({basic_types::TORCHSCRIPT_CPU_FP32});
    ::setenv("QUELT_AI_FORCE_BACKEND", "ONNX_CPU_FP32", 1);
    // The forced backend is in neither the preference list nor the record, which shows that
    // forcing bypasses both.
    EXPECT_EQ(select_backend({basic_types::TORCHSCRIPT_CPU_FP32}, record), basic_types::ONNX_CPU_FP32);
    ::setenv("QUELT_AI_FORCE_BACKEND", "X", 1);
    // With "X" the choice goes by the lists as usual: ONNX_CPU_FP32 comes first but the record
    // does not offer it, so the second preference is taken.
    EXPECT_EQ(select_backend({basic_types::ONNX_CPU_FP32, basic_types::TORCHSCRIPT_CPU_FP32}, record),
              basic_types::TORCHSCRIPT_CPU_FP32);
    ::setenv("QUELT_AI_FORCE_BACKEND", "NOT_A_BACKEND", 1);
    {
        quelt::Logging::CaptureLog capture;
        // Caught by hand instead of with EXPECT_THROW because the exact message is compared. It
        // spells out the accepted names, so adding a backend means changing this text.
        try {
            select_backend({basic_types::TORCHSCRIPT_CPU_FP32}, record);
            ADD_FAILURE() << "the forced name should be refused";
        } catch (const quelt::ml_core::QueltError& error) {
            EXPECT_STREQ(error.what(),
                         "could not parse backend: QUELT_AI_FORCE_BACKEND is \"NOT_A_BACKEND\", which names no backend "
                         "(TORCHSCRIPT_CUDA_FP32, TORCHSCRIPT_CUDA_FP16, TORCHSCRIPT_MPS_FP32, ONNX_CUDA_FP32, "
                         "ONNX_CUDA_FP16, ONNX_CPU_FP32, TORCHSCRIPT_MPS_FP16, TORCHSCRIPT_CPU_FP32, ONNX_DML_FP32, "
                         "ONNX_DML_FP16)");
        }
        EXPECT_TRUE(capture.contains("could not parse NOT_A_BACKEND"));
    }
    ::unsetenv("QUELT_AI_FORCE_BACKEND");
    // The variable has to be gone by now, or the bad name would be refused before the lists are
    // looked at. It is also process-wide, so leaving it set would reach into later tests.
    quelt::Logging::CaptureLog capture;
    try {
        select_backend({basic_types::ONNX_CPU_FP32}, record);
        ADD_FAILURE() << "no backend should be found";
    } catch (const quelt::ml_core::QueltError& error) {
        // The message gives three lists: what was asked for, what the record offers and what the
        // engine runs. The one backend asked for is run by the engine but missing from the record,
        // so nothing matches.
        EXPECT_STREQ(
            error.what(),
            "no backend found for the model (its record has no name): asked for ONNX_CPU_FP32; the record "
            "offers TORCHSCRIPT_CPU_FP32; this engine runs ONNX_CPU_FP32, TORCHSCRIPT_CPU_FP32, ONNX_DML_FP32, "
            "ONNX_DML_FP16");
    }
    // The failure is logged as well as thrown, with the requested backends written before the
    // closing line.
    EXPECT_TRUE(capture.contains("ONNX_CPU_FP32"));
    EXPECT_TRUE(capture.contains("could not find compatible backend for backends above"));
}

TEST(ModelBackends, DeviceAndTypeTables) {
    struct Row {
        B backend;
        quelt::ml_core::DeviceEnum device;
        quelt::ml_core::DataTypeEnum data_type;
        // False where backend_to_type must throw: the CPU and DirectML ONNX rows. The CUDA ONNX
        // rows do have a type.
        bool has_runner_type;
    };
    using D = quelt::ml_core::DeviceEnum;
    using T = quelt::ml_core::DataTypeEnum;
    // The data type follows the FP32 or FP16 ending, but the device does not always follow the
    // name: both DirectML rows expect the CPU.
    const Row rows[] = {
        {basic_types::TORCHSCRIPT_CUDA_FP32, D::CUDA, T::FLOAT_32, true},
        {basic_types::TORCHSCRIPT_CUDA_FP16, D::CUDA, T::FLOAT_16, true},
        {basic_types::TORCHSCRIPT_MPS_FP32, D::MPS, T::FLOAT_32, true},
        {basic_types::ONNX_CUDA_FP32, D::CUDA, T::FLOAT_32, true},
        {basic_types::ONNX_CUDA_FP16, D::CUDA, T::FLOAT_16, true},
        {basic_types::ONNX_CPU_FP32, D::CPU, T::FLOAT_32, false},
        {basic_types::TORCHSCRIPT_MPS_FP16, D::MPS, T::FLOAT_16, true},
        {basic_types::TORCHSCRIPT_CPU_FP32, D::CPU, T::FLOAT_32, true},
        {basic_types::ONNX_DML_FP32, D::CPU, T::FLOAT_32, false},
        {basic_types::ONNX_DML_FP16, D::CPU, T::FLOAT_16, false},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(backend_to_device(row.backend), row.device) << row.backend;
        EXPECT_EQ(backend_to_data_type(row.backend), row.data_type) << row.backend;
        if (row.has_runner_type) {
            // Where a runner type exists, it must agree with backend_to_data_type.
            EXPECT_EQ(backend_to_type(row.backend), row.data_type) << row.backend;
        } else {
            EXPECT_THROW(backend_to_type(row.backend), quelt::ml_core::QueltError) << row.backend;
        }
    }
    // A number outside the table. Both conversions must throw and also log at error level, not
    // fall back to some default.
    const auto unknown = static_cast<B>(42);
    quelt::Logging::CaptureLog capture;
    EXPECT_THROW(backend_to_device(unknown), quelt::ml_core::QueltError);
    EXPECT_THROW(backend_to_data_type(unknown), quelt::ml_core::QueltError);
    EXPECT_TRUE(capture.contains("can not convert backend to device", spdlog::level::err));
    EXPECT_TRUE(capture.contains("can not convert backend to datatype", spdlog::level::err));
}

TEST(ModelBackends, InputAndOutputCopies) {
    model_metadata::ExportedModel record;
    record.add_inputs()->set_name("a");
    record.add_inputs()->set_name("b");
    record.add_outputs()->set_name("y");
    const auto inputs = get_model_inputs(record);
    ASSERT_EQ(inputs.size(), 2u);
    // The copies keep the record's order.
    EXPECT_EQ(inputs[1]->name(), "b");
    // Changes a copy through its pointer; the record must still say "a", so callers may edit what
    // they receive.
    inputs[0]->set_name("changed");
    EXPECT_EQ(record.inputs(0).name(), "a");
    // at() throws on an empty result, so a missing output fails the test instead of reading past
    // the end.
    EXPECT_EQ(get_model_outputs(record).at(0)->name(), "y");
}

}  // namespace
