// The tensor value: dimension check, labels, select, channel counts, element-type and device
// mappings, tensors from caller memory, and the node value variant.
#include <algorithm>
#include <ATen/Parallel.h>
#include <ATen/TensorOperators.h>
#include <ATen/ops/arange.h>
#include <ATen/ops/equal.h>
#include <ATen/ops/ones.h>
#include <ATen/ops/zeros.h>
#include <opencv2/core/utility.hpp>
#include <sched.h>

#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "tensor/compute_threads.hpp"
#include "tensor/quelt_ivalue.hpp"
#include "tensor/tensor_internal.hpp"
#include "quelt/core/error.hpp"
#include "tests/tensor/tensor_test_support.hpp"

namespace quelt_test {
namespace {

using quelt::ml_core::QueltError;
using quelt::ml_core::QueltIValue;

TEST(TensorValue, ConstructorChecksDimensionsUnlessOrderIsUnknown) {
    const at::Tensor four = at::zeros({2, 3, 4, 5});
    const auto logged = expect_refusal<QueltError>(
        [&] { QueltTensor(four, OrderEnum::CHW, ColorFormatEnum::RGB, ValueRangeEnum::ZERO_TO_ONE); },
        "sizes [2, 3, 4, 5] don't match order CHW");
    EXPECT_EQ(logged, std::vector<std::string>{"sizes [2, 3, 4, 5] don't match order CHW"});

    const QueltTensor unknown(four, OrderEnum::UNKNOWN_ORDER, ColorFormatEnum::RGB, ValueRangeEnum::ZERO_TO_ONE);
    EXPECT_EQ(sizes_of(unknown), (std::vector<std::int64_t>{2, 3, 4, 5}));

    // An order without a dimension count fails inside expected_dims.
    const auto wc = expect_refusal<QueltError>(
        [&] {
            QueltTensor(at::zeros({2, 3}), OrderEnum::WC, ColorFormatEnum::RGB, ValueRangeEnum::ZERO_TO_ONE);
        },
        "not implemented in expected dims");
    EXPECT_EQ(wc, (std::vector<std::string>{"order: WC", "not implemented in expected dims"}));
}

TEST(TensorValue, CopyAssignmentTakesLabelsAndSharesData) {
    QueltTensor a(at::zeros({1, 3, 2, 2}), OrderEnum::BCHW, ColorFormatEnum::RGB, ValueRangeEnum::ZERO_TO_ONE);
    const QueltTensor b(at::ones({4}), OrderEnum::C, ColorFormatEnum::ARBITRARY_CHANNELS, ValueRangeEnum::ZERO_TO_255);
    a = b;
    EXPECT_EQ(labels_of(a), "C/ARBITRARY_CHANNELS/ZERO_TO_255");
    a.tensor.fill_(7);
    EXPECT_EQ(values_of(b.tensor), (std::vector<double>{7, 7, 7, 7}));
}

TEST(TensorValue, SelectReducesTheOrder) {
    const QueltTensor v(at::arange(120, at::kFloat).view({2, 3, 4, 5}), OrderEnum::BCHW, ColorFormatEnum::RGB,
                        ValueRangeEnum::ZERO_TO_255);
    const QueltTensor first = v.select(0);
    EXPECT_EQ(sizes_of(first), (std::vector<std::int64_t>{3, 4, 5}));
    EXPECT_EQ(labels_of(first), "CHW/RGB/ZERO_TO_255");
    EXPECT_EQ(v.select(-1).tensor[0][0][0].item<float>(), 60.0f);

    const QueltTensor bwhc(at::zeros({2, 3, 4, 5}), OrderEnum::BWHC, ColorFormatEnum::RGB, ValueRangeEnum::ZERO_TO_ONE);
    expect_refusal<std::invalid_argument>(
        [&] { bwhc.select(0); }, "not implemented in reduce order: order BWHC cannot drop its first dimension");
}

TEST(TensorValue, SizesAtTheOrdersPositions) {
    struct Row {
        OrderEnum order;
        std::vector<std::int64_t> sizes;
        std::int64_t height, width, channels;
    };
    const Row rows[] = {
        {OrderEnum::BCHW, {1, 3, 4, 5}, 4, 5, 3}, {OrderEnum::CHW, {2, 4, 5}, 4, 5, 2},
        {OrderEnum::HWC, {4, 5, 4}, 4, 5, 4},     {OrderEnum::BHWC, {1, 4, 5, 3}, 4, 5, 3},
        {OrderEnum::BWHC, {1, 5, 4, 3}, 4, 5, 3}, {OrderEnum::BHW, {2, 4, 5}, 4, 5, 1},
    };
    for (const Row& row : rows) {
        const QueltTensor v(at::zeros(row.sizes), row.order, ColorFormatEnum::RGB, ValueRangeEnum::ZERO_TO_ONE);
        EXPECT_EQ(v.get_height(), row.height) << quelt::ml_core::enum_name(row.order);
        EXPECT_EQ(v.get_width(), row.width) << quelt::ml_core::enum_name(row.order);
        EXPECT_EQ(v.get_n_channels(), row.channels) << quelt::ml_core::enum_name(row.order);
    }
    const QueltTensor c(at::zeros({7}), OrderEnum::C, ColorFormatEnum::RGB, ValueRangeEnum::ZERO_TO_ONE);
    EXPECT_EQ(c.get_n_channels(), 7);
    const QueltTensor hw(at::zeros({4, 5}), OrderEnum::HW, ColorFormatEnum::R, ValueRangeEnum::ZERO_TO_ONE);
    EXPECT_EQ(expect_refusal<std::invalid_argument>(
                  [&] { hw.get_n_channels(); }, "order not implemented in get nchannels: order HW (5), sizes [4, 5]"),
              std::vector<std::string>{"order not implemented in get nchannels: order HW (5), sizes [4, 5]"});
    expect_refusal<std::invalid_argument>([&] { c.get_height(); },
                                          "not implemented in getheight: order C has no height");
}

TEST(TensorValue, ElementTypeMapping) {
    struct Row {
        DataTypeEnum type;
        c10::ScalarType torch_type;
    };
    const Row both_ways[] = {
        {DataTypeEnum::INT_32, at::kInt},      {DataTypeEnum::FLOAT_32, at::kFloat},
        {DataTypeEnum::QUELT_BYTE, at::kByte}, {DataTypeEnum::QUELT_BOOL, at::kBool},
        {DataTypeEnum::SHORT, at::kShort},     {DataTypeEnum::INT_64, at::kLong},
        {DataTypeEnum::FLOAT_64, at::kDouble}, {DataTypeEnum::COMPLEX_64, at::kComplexFloat},
    };
    for (const Row& row : both_ways) {
        EXPECT_EQ(quelt::ml_core::to_torch_dtype(row.type), row.torch_type);
        EXPECT_EQ(quelt::ml_core::from_torch_dtype(row.torch_type), row.type);
    }
    EXPECT_EQ(quelt::ml_core::get_data_type(at::zeros({2}, at::kHalf)), DataTypeEnum::FLOAT_16);
    for (DataTypeEnum refused : {DataTypeEnum::FLOAT_16, DataTypeEnum::FLOAT_32_16})
        EXPECT_EQ(
            expect_refusal<QueltError>([&] { quelt::ml_core::to_torch_dtype(refused); }, "target type not implemented"),
            std::vector<std::string>{"target type not implemented"});
    EXPECT_EQ(expect_refusal<QueltError>([] { quelt::ml_core::from_torch_dtype(at::kChar); }, "scalar type not known"),
              (std::vector<std::string>{"1", "scalar type not known"}));
    expect_refusal<QueltError>([] { quelt::ml_core::from_torch_dtype(at::kBFloat16); }, "scalar type not known");
}

TEST(TensorValue, EveryDeviceIsTheCpu) {
    for (DeviceEnum d : {DeviceEnum::CPU, DeviceEnum::CUDA, DeviceEnum::MPS, DeviceEnum::DML}) {
        EXPECT_TRUE(quelt::ml_core::cpu_device(d).is_cpu());
        EXPECT_EQ(quelt::ml_core::cpu_device(d).index(), -1);
    }
    EXPECT_EQ(quelt::ml_core::get_device(at::zeros({1})), DeviceEnum::CPU);
}

TEST(TensorValue, SumTakesTheLeftLabelsAndRawNumbers) {
    const QueltTensor a(floats({10, 20}, {2}), OrderEnum::C, ColorFormatEnum::R, ValueRangeEnum::ZERO_TO_255);
    const QueltTensor b(floats({0.5, 1}, {2}), OrderEnum::C, ColorFormatEnum::RGB, ValueRangeEnum::ZERO_TO_ONE);
    const QueltTensor s = a + b;
    EXPECT_EQ(values_of(s.tensor), (std::vector<double>{10.5, 21}));
    EXPECT_EQ(labels_of(s), "C/R/ZERO_TO_255");
}

TEST(TensorValue, CloneIsContiguousInItsOwnOrder) {
    const QueltTensor hwc(at::arange(24, at::kFloat).view({2, 4, 3}), OrderEnum::HWC, ColorFormatEnum::RGB,
                          ValueRangeEnum::ZERO_TO_ONE);
    const QueltTensor bchw = hwc.to_order(OrderEnum::BCHW);  // a permuted view
    ASSERT_FALSE(bchw.tensor.is_contiguous());
    const QueltTensor copy = bchw.clone();
    EXPECT_TRUE(copy.tensor.is_contiguous());
    EXPECT_TRUE(at::equal(copy.tensor, bchw.tensor));
    EXPECT_NE(copy.tensor.data_ptr(), hwc.tensor.data_ptr());
    EXPECT_TRUE(quelt::ml_core::clone_tensor(bchw.tensor).is_contiguous());
}

TEST(TensorFromMemory, CopiesTheCallersMemory) {
    std::vector<float> memory{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
    const QueltTensor v =
        quelt::ml_core::tensor_from_memory(memory.data(), {1, 3, 2, 2}, OrderEnum::BCHW, DeviceEnum::DML,
                                           DataTypeEnum::FLOAT_32, ColorFormatEnum::RGB, ValueRangeEnum::ZERO_TO_ONE);
    memory.assign(12, -1.0f);
    EXPECT_EQ(values_of(v.tensor), (std::vector<double>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
    EXPECT_EQ(sizes_of(v), (std::vector<std::int64_t>{1, 3, 2, 2}));
    EXPECT_EQ(labels_of(v), "BCHW/RGB/ZERO_TO_ONE");

    expect_refusal<QueltError>(
        [&] {
            quelt::ml_core::tensor_from_memory(memory.data(), {3, 4}, OrderEnum::BCHW, DeviceEnum::CPU,
                                               DataTypeEnum::FLOAT_32, ColorFormatEnum::RGB,
                                               ValueRangeEnum::ZERO_TO_ONE);
        },
        "sizes [3, 4] don't match order BCHW");
    expect_refusal<QueltError>(
        [&] {
            quelt::ml_core::tensor_from_memory(memory.data(), {3, 4}, OrderEnum::HW, DeviceEnum::CPU,
                                               DataTypeEnum::FLOAT_16, ColorFormatEnum::R, ValueRangeEnum::ZERO_TO_ONE);
        },
        "target type not implemented");
    expect_refusal<QueltError>(
        [&] {
            quelt::ml_core::tensor_from_memory(memory.data(), {3, -4}, OrderEnum::HW, DeviceEnum::CPU,
                                               DataTypeEnum::FLOAT_32, ColorFormatEnum::R, ValueRangeEnum::ZERO_TO_ONE);
        },
        "size cannot be negative");
}

TEST(NodeValue, AlternativesAndAccessors) {
    const QueltIValue three(3);
    EXPECT_EQ(three.index(), 4);
    EXPECT_TRUE(three.is_int());
    EXPECT_EQ(three.get_int(), 3);
    EXPECT_THROW(three.get_double(), std::bad_variant_access);
    EXPECT_EQ(three.type_name(), "int");

    const QueltIValue none(nullptr);
    EXPECT_EQ(none.index(), 8);
    EXPECT_TRUE(none.is_none());
    EXPECT_FALSE(none.is_tensor() || none.is_text_to_tokenize() || none.is_int() || none.is_double() ||
                 none.is_bool() || none.is_string() || none.is_int_list() || none.is_int_pair());

    const QueltIValue pair(QueltIValue::IntPair{2, 5});
    EXPECT_EQ(pair.index(), 10);
    EXPECT_EQ(pair.get_int_pair(), (QueltIValue::IntPair{2, 5}));

    struct Row {
        QueltIValue value;
        int index;
    };
    const Row rows[] = {
        {QueltIValue(), 0},
        {QueltIValue(basic_types::Device::MPS), 1},
        {QueltIValue(std::vector<QueltTensor>{}), 2},
        {QueltIValue(2.5), 5},
        {QueltIValue(true), 6},
        {QueltIValue(std::string("text")), 7},
        {QueltIValue(std::vector<std::int64_t>{1, 2}), 9},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(row.value.index(), row.index);
        EXPECT_FALSE(row.value.type_name().empty());
    }
    EXPECT_FALSE(QueltIValue().get_tensor().tensor.defined());
    EXPECT_EQ(std::get<1>(rows[1].value.variant()), basic_types::Device::MPS);
}

TEST(NodeValue, TensorCopiesShareDataButNotLabels) {
    const QueltIValue first(QueltTensor(at::zeros({2}), OrderEnum::C, ColorFormatEnum::R, ValueRangeEnum::ZERO_TO_ONE));
    QueltIValue second = first;
    auto& held = std::get<0>(second.variant());
    held.value_range = ValueRangeEnum::ZERO_TO_255;
    held.tensor.fill_(4);
    EXPECT_EQ(first.get_tensor().value_range, ValueRangeEnum::ZERO_TO_ONE);
    EXPECT_EQ(values_of(first.get_tensor().tensor), (std::vector<double>{4, 4}));
}

// Large results come from a pool of reused blocks: however results of several sizes are made
// and freed, no two live results share memory and each keeps what was written into it.
// Confined to fewer CPUs than the machine has, the engine runs libtorch and OpenCV on that many
// threads, and on their defaults again once the mask widens; a count the environment names, or
// one the host program set itself, is left as it is.
TEST(ComputeThreads, FollowTheUsableCpusUnlessTheCallerChoseACount) {
    const int torch_default = at::intraop_default_num_threads(), cv_default = cv::getNumberOfCPUs();
    if (torch_default < 2 || cv_default < 2) GTEST_SKIP() << "needs a machine of two CPUs or more";
    constexpr int kDefaults = -2, kHosts = -3;  // each library's default; one more than it
    struct Case {
        const char* name;
        bool one_cpu;
        int threads_before;    // both libraries' counts before the call; 0: as the case before left them
        const char* variable;  // set to "3" for the case, or none
        int torch_expected;    // -1: the count before
        int cv_expected;
    };
    const Case cases[] = {
        {"the defaults on one CPU", true, kDefaults, nullptr, 1, 1},
        {"the engine's own count again", true, 0, nullptr, 1, 1},
        {"the mask widened again", false, 0, nullptr, torch_default, cv_default},
        {"one thread on one CPU", true, 1, nullptr, 1, 1},
        {"the host's count", true, kHosts, nullptr, torch_default + 1, cv_default + 1},
        {"OMP_NUM_THREADS set", true, kDefaults, "OMP_NUM_THREADS", torch_default, 1},
        {"MKL_NUM_THREADS set", true, kDefaults, "MKL_NUM_THREADS", torch_default, 1},
        {"OPENCV_FOR_THREADS_NUM set", true, kDefaults, "OPENCV_FOR_THREADS_NUM", 1, cv_default},
    };
    cpu_set_t before;
    ASSERT_EQ(sched_getaffinity(0, sizeof before, &before), 0);
    int first = 0;
    while (!CPU_ISSET(first, &before)) ++first;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    const int threads = at::get_num_threads(), cv_threads = cv::getNumThreads();
    const auto saved = [](const char* name) {
        const char* value = std::getenv(name);
        return value ? std::optional<std::string>(value) : std::nullopt;
    };
    const char* const names[] = {"OMP_NUM_THREADS", "MKL_NUM_THREADS", "OPENCV_FOR_THREADS_NUM"};
    std::vector<std::optional<std::string>> variables;
    for (const char* name : names) variables.push_back(saved(name));
    for (const Case& c : cases) {
        for (const char* name : names) unsetenv(name);
        if (c.variable) setenv(c.variable, "3", 1);
        ASSERT_EQ(sched_setaffinity(0, sizeof(cpu_set_t), c.one_cpu ? &one : &before), 0);
        const auto count = [&c](int library_default) {
            return c.threads_before == kDefaults ? library_default
                   : c.threads_before == kHosts  ? library_default + 1
                                                 : c.threads_before;
        };
        if (c.threads_before != 0) {
            at::set_num_threads(count(torch_default));
            cv::setNumThreads(count(cv_default));
        }
        quelt::ml_core::fit_compute_threads();
        // The engine bounds libtorch's default by the CPUs the process may use, also when the
        // process started under a narrowed mask.
        const int torch_bound = c.threads_before == 0 && !c.one_cpu ? CPU_COUNT(&before) : c.torch_expected;
        EXPECT_EQ(at::get_num_threads(), std::min(c.torch_expected, torch_bound)) << c.name;
        EXPECT_EQ(cv::getNumThreads(), c.cv_expected) << c.name;
    }
    sched_setaffinity(0, sizeof before, &before);
    at::set_num_threads(threads);
    cv::setNumThreads(cv_threads);
    for (std::size_t i = 0; i < variables.size(); ++i) {
        if (variables[i])
            setenv(names[i], variables[i]->c_str(), 1);
        else
            unsetenv(names[i]);
    }
}

TEST(OutputBlocks, LiveResultsNeverShareMemory) {
    const auto floats = at::TensorOptions().dtype(at::kFloat);
    const std::vector<std::vector<std::int64_t>> sizes = {
        {1, 3, 1024, 1024}, {1, 3, 1000, 1000}, {1, 3, 2048, 1024}, {2, 3, 100, 100}, {0, 3, 4096, 4096}};
    std::vector<at::Tensor> live;
    int mark = 0;
    const auto make = [&](const std::vector<std::int64_t>& s) {
        at::Tensor t = quelt::ml_core::empty_output(s, floats);
        EXPECT_EQ(quelt::ml_core::get_sizes(t), s);
        EXPECT_TRUE(t.is_contiguous());
        t.fill_(++mark);
        live.push_back(t);
    };
    for (int round = 0; round < 3; ++round) {
        for (const auto& s : sizes) make(s);
        live.erase(live.begin(), live.begin() + 3);  // frees some blocks of each size in turn
    }
    for (const auto& s : sizes) make(s);
    for (std::size_t i = 0; i < live.size(); ++i) {
        if (live[i].numel() == 0) continue;
        const float first = live[i].view(-1)[0].item<float>();
        EXPECT_TRUE(live[i].eq(first).all().item<bool>()) << "result " << i << " was written by another";
        const auto begin = reinterpret_cast<std::uintptr_t>(live[i].data_ptr());
        for (std::size_t j = 0; j < i; ++j) {
            if (live[j].numel() == 0) continue;
            const auto other = reinterpret_cast<std::uintptr_t>(live[j].data_ptr());
            EXPECT_TRUE(begin >= other + live[j].nbytes() || other >= begin + live[i].nbytes())
                << "results " << j << " and " << i << " overlap";
        }
    }
}

}  // namespace
}  // namespace quelt_test
