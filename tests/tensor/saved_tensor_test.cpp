// Saved tensor files: round trips with labels, keys, folders, and every failure raising.
#include <gtest/gtest.h>

#include <torch/csrc/jit/api/compilation_unit.h>
#include <torch/serialize/output-archive.h>
#include <ATen/ops/arange.h>
#include <ATen/ops/ones.h>
#include <ATen/ops/zeros.h>
#include <ATen/TensorOperators.h>

#include <functional>
#include <optional>
#include <sstream>
#include <string>

#include "tests/core/refusal.hpp"
#include "tests/records/files_test_support.hpp"
#include "records/payload_container.hpp"
#include "tensor/saved_tensor.hpp"
#include "quelt/core/error.hpp"
#include "quelt/logging.hpp"
#include "tests/log_level.hpp"

namespace {

using quelt_test::TempFolder;
using namespace quelt::ml_core;

const QueltHash kHash(11, 22, 33, 44);
const QueltHash kOtherHash(11, 22, 33, 45);

SavedTensor sample() {
    SavedTensor value;
    value.tensor = at::arange(24, at::kFloat).reshape({1, 2, 3, 4}) / 7.0;
    value.order = OrderEnum::BCHW;
    value.color_format = ColorFormatEnum::AB;
    value.value_range = ValueRangeEnum::MINUS_ONE_TO_ONE;
    return value;
}

using SavedTensorFile = TempFolder;

TEST_F(SavedTensorFile, RoundTripKeepsTensorAndLabels) {
    struct Case {
        at::Tensor tensor;
        DataTypeEnum data_type;
    } cases[] = {
        {sample().tensor, DataTypeEnum::FLOAT_32},
        {at::arange(12, at::kByte).reshape({3, 4}), DataTypeEnum::QUELT_BYTE},
        {at::ones({2, 2, 2}, at::kDouble), DataTypeEnum::FLOAT_64},
        {at::arange(6, at::kLong).reshape({2, 3}).t(), DataTypeEnum::INT_64},  // not contiguous
    };
    for (const auto& c : cases) {
        SavedTensor value = sample();
        value.tensor = c.tensor;
        const auto file = path("t.qt").string();
        save_tensor_file(value, c.data_type, file, kHash);
        const SavedTensor loaded = load_saved_tensor(file, kHash);
        EXPECT_TRUE(loaded.tensor.equal(c.tensor));
        EXPECT_EQ(loaded.tensor.scalar_type(), c.tensor.scalar_type());
        EXPECT_TRUE(loaded.tensor.device().is_cpu());
        EXPECT_EQ(loaded.order, OrderEnum::BCHW);
        EXPECT_EQ(loaded.color_format, ColorFormatEnum::AB);
        EXPECT_EQ(loaded.value_range, ValueRangeEnum::MINUS_ONE_TO_ONE);

        const auto message = read_tensor_file(file, kHash);
        EXPECT_EQ(message.data_type(), static_cast<int>(c.data_type));
        ASSERT_EQ(message.sizes_size(), c.tensor.dim());
        for (int d = 0; d < c.tensor.dim(); ++d) EXPECT_EQ(message.sizes(d), c.tensor.size(d));
    }
}

TEST_F(SavedTensorFile, EverySaveDiffersButReadsTheSame) {
    const auto a = path("a").string();
    const auto b = path("b").string();
    save_tensor_file(sample(), DataTypeEnum::FLOAT_32, a, kHash);
    save_tensor_file(sample(), DataTypeEnum::FLOAT_32, b, kHash);
    EXPECT_NE(read(a), read(b));
    EXPECT_TRUE(load_saved_tensor(a, kHash).tensor.equal(load_saved_tensor(b, kHash).tensor));
    QueltHash content_a;
    QueltHash content_b;
    read_tensor_file(a, kHash, &content_a);
    read_tensor_file(b, kHash, &content_b);
    EXPECT_NE(content_a, content_b);
}

TEST_F(SavedTensorFile, MakesFoldersAndBareNamesWriteHere) {
    {
        quelt_test::LogLevel info;
        quelt::Logging::CaptureLog capture(0);
        testing::internal::CaptureStdout();
        save_tensor_file(sample(), DataTypeEnum::FLOAT_32, path("x/y/t").string(), kHash);
        save_tensor_file(sample(), DataTypeEnum::FLOAT_32, path("x/y/t").string(), kHash);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        int made = 0;
        for (const auto& entry : capture.entries()) made += entry.text == "Directories created successfully." ? 1 : 0;
        EXPECT_EQ(made, 1);
    }
    EXPECT_EQ(listing(path("x/y")), std::vector<std::string>{"t"});

    const auto previous = std::filesystem::current_path();
    std::filesystem::current_path(folder_);
    save_tensor_file(sample(), DataTypeEnum::FLOAT_32, "bare", kHash);
    std::filesystem::current_path(previous);
    EXPECT_TRUE(std::filesystem::exists(path("bare")));
}

TEST_F(SavedTensorFile, WriteFailureRaises) {
    write(path("plain"), {'x'});
    std::filesystem::create_directories(path("folder/inside"));
    for (const auto& target : {path("plain/t"), path("folder")}) {
        quelt::Logging::CaptureLog capture;
        try {
            save_tensor_file(sample(), DataTypeEnum::FLOAT_32, target.string(), kHash);
            ADD_FAILURE() << "saving to " << target << " should raise";
        } catch (const QueltError& error) {
            EXPECT_STREQ(error.what(), "tensor writing failed");
        }
        EXPECT_TRUE(capture.contains("tensor writing failed", spdlog::level::err));
    }
}

// A size the file cannot hold is refused, never wrapped; the expanded tensor is never copied.
TEST_F(SavedTensorFile, SizeBeyond32BitsIsRefused) {
    SavedTensor value = sample();
    value.tensor = at::zeros({1}, at::kByte).expand({(std::int64_t{1} << 31) + 3});
    try {
        save_tensor_file(value, DataTypeEnum::QUELT_BYTE, path("big").string(), kHash);
        ADD_FAILURE() << "a size beyond 32 bits should raise";
    } catch (const QueltError& error) {
        EXPECT_STREQ(error.what(), "tensor size 2147483651 does not fit a tensor descriptor");
    }
    EXPECT_FALSE(std::filesystem::exists(path("big")));
}

TEST_F(SavedTensorFile, ReadFailuresRaise) {
    const auto file = path("t").string();
    save_tensor_file(sample(), DataTypeEnum::FLOAT_32, file, kHash);

    EXPECT_THROW(read_tensor_file(path("missing").string(), kHash), std::bad_optional_access);

    struct Case {
        const char* name;
        std::function<void()> call;
        const char* text;
    } cases[] = {
        {"not a container",
         [&] {
             decode_tensor_file({'a', 'b', 'c'}, kHash);
         },
         "tensor reading failed"},
        {"container of no tensor message",
         [&] {
             std::vector<char> bytes = {'\xff', '\xff', '\xff'};
             quelt::payload::encode_with_key(bytes, saved_tensor_key(kHash), false);
             decode_tensor_file(bytes, kHash);
         },
         "tensor loading failed"},
        {"label outside its enumeration",
         [&] {
             basic_types::QueltTensor message;
             message.set_order(static_cast<basic_types::OrderMessage>(999));
             const auto text = message.SerializeAsString();
             std::vector<char> bytes(text.begin(), text.end());
             quelt::payload::encode_with_key(bytes, saved_tensor_key(kHash), false);
             decode_tensor_file(bytes, kHash);
         },
         "tensor loading failed"},
    };
    for (const auto& c : cases) {
        quelt::Logging::CaptureLog capture;
        try {
            c.call();
            ADD_FAILURE() << c.name;
        } catch (const QueltError& error) {
            EXPECT_STREQ(error.what(), c.text) << c.name;
        }
        EXPECT_TRUE(capture.contains(c.text, spdlog::level::err)) << c.name;
    }

    // Another hash unscrambles to other bytes: the container, the message or the archive
    // refuses them (which one depends on where the keys differ).
    for (const QueltHash& other : {kOtherHash, QueltHash(1, 2, 3, 4), QueltHash(-5, 0, 9, 1)}) {
        EXPECT_ANY_THROW(load_saved_tensor(file, other));
    }

    // A damaged archive is libtorch's own error, never a crash.
    basic_types::QueltTensor damaged = read_tensor_file(file, kHash);
    damaged.mutable_torch_tensor()->resize(damaged.torch_tensor().size() / 2);
    EXPECT_ANY_THROW(tensor_from_message(damaged));
}

// Found by fuzzing: a 1.6 KB archive whose directory claimed a 4 GB record made libtorch
// allocate that much before the archive was compared with what this engine writes. An archive
// whose records claim more than the archive holds is refused first.
TEST_F(SavedTensorFile, ArchiveClaimingRecordsLargerThanItselfIsRefusedBeforeAllocating) {
    const std::string file = path("t").string();
    save_tensor_file(sample(), DataTypeEnum::FLOAT_32, file, kHash);
    const basic_types::QueltTensor saved = read_tensor_file(file, kHash);
    EXPECT_NO_THROW(tensor_from_message(saved));
    const std::string& archive = saved.torch_tensor();
    const std::string entry = "PK\x01\x02";
    int entries = 0;
    for (std::size_t at = archive.find(entry); at != std::string::npos; at = archive.find(entry, at + 4), ++entries) {
        // The entry's uncompressed size (offset 24), then its compressed size (offset 20).
        for (const std::size_t size_at : {at + 24, at + 20}) {
            basic_types::QueltTensor damaged = saved;
            std::string& bytes = *damaged.mutable_torch_tensor();
            bytes.replace(size_at, 4, std::string("\xf0\xff\xff\xff", 4));
            quelt::Logging::CaptureLog capture;
            try {
                tensor_from_message(damaged);
                ADD_FAILURE() << "entry " << entries << " at " << size_at;
            } catch (const QueltError& error) {
                EXPECT_STREQ(error.what(), "tensor archive is not one this engine writes");
            }
        }
    }
    EXPECT_GE(entries, 3);
    // A directory cut off is refused the same way.
    basic_types::QueltTensor cut = saved;
    cut.mutable_torch_tensor()->resize(archive.size() - 10);
    EXPECT_THROW(tensor_from_message(cut), QueltError);
}

// Found by fuzzing: libtorch's unpickler reserved the length a string opcode in data.pkl
// claimed (about 1 GB for a 1.6 KB file), and reads past its stack when an opcode finds too few
// values. The pickle is walked and refused first. data.pkl is stored uncompressed, so its opcodes
// are edited in place.
TEST_F(SavedTensorFile, DamagedPickleIsRefusedBeforeLibtorchReadsIt) {
    const std::string file = path("t").string();
    save_tensor_file(sample(), DataTypeEnum::FLOAT_32, file, kHash);
    const basic_types::QueltTensor saved = read_tensor_file(file, kHash);
    const struct Case {
        const char* what;
        std::string found, replaced;
    } cases[] = {
        {"string length of 4 GB", std::string("X\x07\0\0\0storage", 12), std::string("X\xf0\xff\xff\xffstorage", 12)},
        {"string length one past the pickle's end", std::string("X\x07\0\0\0storage", 12),
         std::string("X\xb0\0\0\0storage", 12)},
        {"object built from an empty stack", std::string("Module\nq\0)\x81", 11),
         std::string("Module\nq\0"
                     "0\x81",
                     11)},
        {"stop missing", std::string("ubq\t.PK", 6), std::string("ubq\t)PK", 6)},
    };
    for (const auto& c : cases) {
        basic_types::QueltTensor damaged = saved;
        std::string& bytes = *damaged.mutable_torch_tensor();
        const auto at = bytes.find(c.found);
        ASSERT_NE(at, std::string::npos) << c.what;
        ASSERT_EQ(bytes.find(c.found, at + 1), std::string::npos) << c.what;
        bytes.replace(at, c.found.size(), c.replaced);
        quelt::Logging::CaptureLog capture;
        try {
            tensor_from_message(damaged);
            ADD_FAILURE() << c.what;
        } catch (const QueltError& error) {
            EXPECT_STREQ(error.what(), "tensor archive is not one this engine writes") << c.what;
        }
    }
}

TEST_F(SavedTensorFile, ArchiveWithForeignCodeIsRefusedBeforeLibtorchCompilesIt) {
    // Found by fuzzing: a message whose archive carries damaged module code crashed libtorch's
    // TorchScript compiler while the archive loaded. The file starts with the fuzz mode byte.
    auto bytes = read(std::filesystem::path(QUELT_TEST_DATA_DIR) / "data" / "archive_with_damaged_code.bin");
    ASSERT_GT(bytes.size(), 1u);
    basic_types::QueltTensor message;
    ASSERT_TRUE(message.ParseFromArray(bytes.data() + 1, static_cast<int>(bytes.size() - 1)));
    quelt::Logging::CaptureLog capture;
    try {
        tensor_from_message(message);
        ADD_FAILURE() << "the archive should be refused";
    } catch (const QueltError& error) {
        EXPECT_STREQ(error.what(), "tensor archive is not one this engine writes");
    }
}

// The sizes a file states decide the graph's plan and the reader's allocations: they are
// refused before anything is allocated unless the archive can hold that many elements.
TEST_F(SavedTensorFile, StatedSizesTheArchiveCannotHoldAreRefused) {
    const std::string file = path("t").string();
    save_tensor_file(sample(), DataTypeEnum::FLOAT_32, file, kHash);
    const basic_types::QueltTensor saved = read_tensor_file(file, kHash);
    const std::size_t archive = saved.torch_tensor().size();
    const std::string holds = std::to_string(archive);
    const struct Case {
        std::vector<std::int32_t> sizes;
        basic_types::DataTypeMessage type;
        std::string text;  // empty: read
    } cases[] = {
        {{1, -2, 3, 4}, basic_types::FLOAT_32, "saved tensor states a negative size in [1, -2, 3, 4]"},
        {{0, -1}, basic_types::FLOAT_32, "saved tensor states a negative size in [0, -1]"},
        {{1 << 30, 1 << 30, 1 << 30},
         basic_types::FLOAT_32,
         "saved tensor sizes [1073741824, 1073741824, 1073741824] of FLOAT_32 overflow 64 bits"},
        {{65536, 65536},
         basic_types::FLOAT_32,
         "saved tensor sizes [65536, 65536] of FLOAT_32 take 17179869184 bytes, its archive holds " + holds},
        {{static_cast<std::int32_t>(archive / 8 + 1)},
         basic_types::FLOAT_64,
         "saved tensor sizes [" + std::to_string(archive / 8 + 1) + "] of FLOAT_64 take " +
             std::to_string((archive / 8 + 1) * 8) + " bytes, its archive holds " + holds},
        {{2147483647, 0}, basic_types::FLOAT_32, ""},  // no elements
        {{1, 2, 3, 4}, basic_types::FLOAT_32, ""},
    };
    for (const auto& c : cases) {
        basic_types::QueltTensor stated = saved;
        stated.clear_sizes();
        for (const std::int32_t size : c.sizes) stated.add_sizes(size);
        stated.set_data_type(c.type);
        write_tensor_message(stated, file, kHash);
        if (c.text.empty()) {
            EXPECT_NO_THROW(read_tensor_file(file, kHash)) << c.text;
            continue;
        }
        quelt_test::expect_refusal<QueltError>([&] { read_tensor_file(file, kHash); }, c.text);
    }
}

// A tensor unlike the one its file states would reach the nodes below as something else than
// their descriptors say; a tensor whose strides repeat its stored elements would let a small file
// stand for a huge tensor.
TEST_F(SavedTensorFile, TensorUnlikeItsStatedSizesAndTypeIsRefused) {
    const std::string file = path("t").string();
    save_tensor_file(sample(), DataTypeEnum::FLOAT_32, file, kHash);
    const basic_types::QueltTensor saved = read_tensor_file(file, kHash);
    EXPECT_NO_THROW(tensor_from_message(saved));

    basic_types::QueltTensor other_sizes = saved;
    other_sizes.clear_sizes();
    other_sizes.add_sizes(2);
    other_sizes.add_sizes(12);
    basic_types::QueltTensor other_type = saved;
    other_type.set_data_type(basic_types::INT_32);
    // The writer's own archive of a tensor that repeats one stored value 100 times.
    torch::serialize::OutputArchive archive(std::make_shared<torch::jit::CompilationUnit>());
    archive.write("0", at::ones({1}).expand({100}), /*is_buffer=*/false);
    std::ostringstream stream;
    archive.save_to(stream);
    basic_types::QueltTensor repeated = saved;
    repeated.set_torch_tensor(stream.str());
    repeated.clear_sizes();
    repeated.add_sizes(100);

    const struct Case {
        const char* what;
        const basic_types::QueltTensor& message;
        const char* text;
    } cases[] = {
        {"sizes", other_sizes, "saved tensor holds sizes [1, 2, 3, 4], its file states [2, 12]"},
        {"type", other_type, "saved tensor holds FLOAT_32 elements, its file states INT_32"},
        {"strides", repeated, "saved tensor with sizes [100] and strides [0] does not hold each element once"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        quelt_test::expect_refusal<QueltError>([&] { tensor_from_message(c.message); }, c.text);
    }
}

TEST(SavedTensorKey, IsTheHashHexText) {
    EXPECT_EQ(saved_tensor_key(kHash), kHash.to_hex(32));
    EXPECT_EQ(saved_tensor_key(kHash).size(), 32u);
}

}  // namespace
