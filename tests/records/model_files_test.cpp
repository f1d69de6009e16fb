// Whole-file reads and writes, model records with and without the container, payload files.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "ai-schemas/model_metadata.pb.h"
#include "tests/records/files_test_support.hpp"
#include "records/model_files.hpp"
#include "records/payload_container.hpp"
#include "quelt/logging.hpp"
#include "tests/log_level.hpp"

namespace {

using quelt_test::TempFolder;
using namespace quelt;

// A literal given here ends at its first zero byte, because it becomes a std::string on the way;
// build the string with an explicit length if zeros are needed.
std::vector<char> bytes_of(const std::string& text) { return std::vector<char>(text.begin(), text.end()); }

// The tests compare this record in serialized form, so any field set here is checked for surviving
// the round trip. The payload is only named; no test opens a file called depth_payload.
model_metadata::ExportedModel sample_record() {
    model_metadata::ExportedModel record;
    record.set_name("depth");
    record.set_pretty_name("Depth");
    record.add_backends(basic_types::ONNX_CPU_FP32);
    record.mutable_onnx_payload()->set_id("k");
    record.mutable_onnx_payload()->mutable_payload()->set_filename("depth_payload");
    return record;
}

using ReadFile = TempFolder;

// The lengths lie on both sides of 16, one of the multiples tried, to show that the multiple never
// shows in the result: 15 bytes read with multiple 16 come back as 15. A multiple of 0 has to work
// as well, and an empty file gives an empty vector, not an empty optional.
TEST_F(ReadFile, ReturnsExactlyTheBytes) {
    for (std::size_t n : {0u, 1u, 15u, 16u, 17u, 5000u}) {
        std::vector<char> bytes(n);
        // Multiplying by 7 and cutting to a byte runs through all 256 values before repeating, so
        // the 5,000-byte file holds zeros, newlines and bytes above 127.
        for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<char>(i * 7);
        write(path("f"), bytes);
        for (int multiple : {1, 16, 0}) {
            const auto read = util::read_binary_file(path("f"), multiple);
            ASSERT_TRUE(read) << n;
            EXPECT_EQ(*read, bytes) << n;
        }
    }
}

TEST_F(ReadFile, MissingFileIsEmpty) {
    // The capture has to exist before the read, or the error line would be missed.
    Logging::CaptureLog capture;
    EXPECT_FALSE(util::read_binary_file(path("missing"), 1));
    EXPECT_TRUE(capture.contains(path("missing").string() + " does not exist", spdlog::level::err));
}

// A folder exists, so the error is that it could not be opened, not that it does not exist.
TEST_F(ReadFile, FolderCannotBeRead) {
    Logging::CaptureLog capture;
    EXPECT_FALSE(util::read_binary_file(folder_, 1));
    EXPECT_TRUE(capture.contains(" could not be opened", spdlog::level::err));
}

// The size is taken from the file system before anything is allocated (a sparse file stands
// for a huge one without taking the disk space).
TEST_F(ReadFile, FileLargerThanTheCapIsRefusedBeforeReading) {
    write(path("huge"), {'x'});
    // One byte over the cap, the smallest size that must be refused: 4294967296 + 1 = 4294967297,
    // the number expected in the message. Only the first byte was ever written.
    std::filesystem::resize_file(path("huge"), util::kMaxReadFileBytes + 1);
    Logging::CaptureLog capture;
    EXPECT_FALSE(util::read_binary_file(path("huge"), 1));
    EXPECT_TRUE(capture.contains(
        path("huge").string() + " holds 4294967297 bytes, more than the 4294967296 a file read whole may hold",
        spdlog::level::err));
}

// What is not a regular file is refused on the open file, without waiting: a FIFO that nothing
// writes to would otherwise hold the reader for good.
TEST_F(ReadFile, OnlyRegularFilesAreReadAndNothingWaits) {
    using Refusal = util::RegularFile::Refusal;
    write(path("regular"), {'a', 'b'});
    // If the FIFO could not be made, its cases would find a missing path and test something else,
    // so the test stops here.
    ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
    // The check has to look at what the link leads to: the link is refused because its target is a
    // FIFO.
    std::filesystem::create_symlink(path("fifo"), path("link_to_fifo"));
    const struct {
        std::string name;
        std::filesystem::path path;
        Refusal refusal;
        // Bytes expected back; a refused file has to come back with none.
        std::size_t bytes;
    } cases[] = {
        {"regular file", path("regular"), Refusal::NONE, 2},
        {"missing", path("missing"), Refusal::MISSING, 0},
        {"under a missing folder", path("missing/file"), Refusal::MISSING, 0},
        {"folder", folder_, Refusal::NOT_REGULAR, 0},
        {"FIFO", path("fifo"), Refusal::NOT_REGULAR, 0},
        {"link to a FIFO", path("link_to_fifo"), Refusal::NOT_REGULAR, 0},
        {"character device", "/dev/zero", Refusal::NOT_REGULAR, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Reaching the next line at all is part of the test: waiting for a writer on the FIFO, or
        // reading /dev/zero to its end, would never return.
        const util::RegularFile file = util::read_regular_file(c.path);
        EXPECT_EQ(file.refusal, c.refusal);
        EXPECT_EQ(file.bytes.size(), c.bytes);
    }
    Logging::CaptureLog capture;
    // read_binary_file gives no reason to its caller: the FIFO gets an empty result and the same
    // "could not be opened" line as a folder.
    EXPECT_FALSE(util::read_binary_file(path("fifo"), 1));
    EXPECT_TRUE(capture.contains(path("fifo").string() + " could not be opened", spdlog::level::err));
}

using WriteFile = TempFolder;

TEST_F(WriteFile, MakesMissingFoldersOnceAndReplaces) {
    const auto target = path("a/b/out.bin");
    // The line about created folders is logged at info level, so that level has to be on before
    // the first write.
    quelt_test::LogLevel info;
    {
        Logging::CaptureLog capture(0);
        // Standard output is captured too, to show that the message goes to the log and is not
        // printed.
        testing::internal::CaptureStdout();
        EXPECT_EQ(util::write_file(target.string(), "abc", 3), 0);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        EXPECT_TRUE(capture.contains("Directories created successfully.", spdlog::level::info));
    }
    EXPECT_EQ(read(target), bytes_of("abc"));
    {
        Logging::CaptureLog capture(0);
        // The folders now exist, so no creation line may appear. The new content is shorter on
        // purpose: writing over "abc" without cutting the file would leave "xyc".
        EXPECT_EQ(util::write_file(target.string(), "xy", 2), 0);
        EXPECT_FALSE(capture.contains("Directories created successfully."));
    }
    EXPECT_EQ(read(target), bytes_of("xy"));
    // Only the target may remain in the folder, with no helper file left beside it by either
    // write.
    EXPECT_EQ(listing(path("a/b")), std::vector<std::string>{"out.bin"});
}

TEST_F(WriteFile, FailuresAreReported) {
    // A regular file where the path needs a folder, so plain/below cannot be created and the write
    // returns 1.
    write(path("plain"), bytes_of("x"));
    {
        Logging::CaptureLog capture;
        EXPECT_EQ(util::write_file(path("plain/below/f").string(), "a", 1), 1);
        EXPECT_TRUE(capture.contains("error creating directories", spdlog::level::err));
    }
    {
        // The target is a folder: the file cannot take its place.
        std::filesystem::create_directories(path("dir/inside"));
        Logging::CaptureLog capture;
        EXPECT_EQ(util::write_file(path("dir").string(), "a", 1), 1);
        EXPECT_TRUE(capture.contains("could not write file", spdlog::level::err));
        // The failed write must leave nothing behind: only the two entries made by this test are
        // there.
        EXPECT_EQ(listing(folder_), (std::vector<std::string>{"dir", "plain"}));
    }
}

// "one" and "two" have the same length, so a hash that looked only at path and size could not tell
// them apart. The second file, g, shows the opposite: equal content gives an equal hash under
// another name.
TEST_F(WriteFile, ContentHashFollowsTheContent) {
    write(path("f"), bytes_of("one"));
    const auto first = util::hash_file_content(path("f"));
    write(path("f"), bytes_of("two"));
    const auto second = util::hash_file_content(path("f"));
    // Both results have to be present before they are dereferenced below.
    ASSERT_TRUE(first && second);
    EXPECT_NE(*first, *second);
    write(path("g"), bytes_of("two"));
    EXPECT_EQ(*util::hash_file_content(path("g")), *second);
    EXPECT_FALSE(util::hash_file_content(path("missing")));
}

TEST(ModelKey, IsThirtyTwoBytesAndStable) {
    EXPECT_EQ(ml_core::model_key().size(), 32u);
    // Equal addresses mean that each call returns a reference to one and the same object, so
    // callers may hold on to it.
    EXPECT_EQ(&ml_core::model_key(), &ml_core::model_key());
}

TEST(ModelRecord, WrappedAndBareRecordsParse) {
    const std::string serialized = sample_record().SerializeAsString();
    auto wrapped = bytes_of(serialized);
    // Encoding changes `wrapped` in place while `serialized` stays bare, which gives the loop one
    // record of each kind.
    ASSERT_TRUE(ml_core::encode_model_record(wrapped));
    for (const auto& bytes : {wrapped, bytes_of(serialized)}) {
        model_metadata::ExportedModel record;
        ASSERT_TRUE(ml_core::parse_exported_model(bytes, record));
        EXPECT_EQ(record.SerializeAsString(), serialized);
    }
}

// Records read in turns and again, more of them than are kept read, into one message that held
// another record: each reads as itself, and a refused one in between changes none of them.
TEST(ModelRecord, RecordsReadInTurnsAreEachReadAsThemselves) {
    std::vector<std::string> serialized;
    std::vector<std::vector<char>> wrapped;
    for (int i = 0; i < 12; ++i) {
        model_metadata::ExportedModel record = sample_record();
        // Twelve different names: model_0 to model_9, then model_0x and model_1x. The last two
        // extend the names of records 0 and 1, so they are close to them but one byte longer.
        record.set_name("model_" + std::to_string(i % 10) + (i < 10 ? "" : "x"));
        serialized.push_back(record.SerializeAsString());
        wrapped.push_back(bytes_of(serialized.back()));
        ASSERT_TRUE(ml_core::encode_model_record(wrapped.back()));
    }
    // One message serves all the reads, so a field left over from the record before would show in
    // the comparison.
    model_metadata::ExportedModel record;
    for (int round = 0; round < 3; ++round) {
        for (std::size_t i = 0; i < wrapped.size(); ++i) {
            ASSERT_TRUE(ml_core::parse_exported_model(wrapped[i], record));
            EXPECT_EQ(record.SerializeAsString(), serialized[i]) << "record " << i << ", round " << round;
        }
        model_metadata::ExportedModel refused;
        // The refused bytes come after each full round and go into a message of their own; the
        // next round then shows that the failure spoiled none of the records read earlier.
        EXPECT_FALSE(ml_core::parse_exported_model(bytes_of("\xff\xff\xff\xff"), refused));
    }
}

TEST(ModelRecord, OtherKeyOrGarbageDoesNotParse) {
    auto other_key = bytes_of(sample_record().SerializeAsString());
    // The message itself is valid and only the key differs from the model key, so a failure here
    // is due to the key alone.
    payload::encode_with_key(other_key, "ZYXWVUTSRQPONMLKJIHGFEDCBA987654", false);
    const std::vector<std::vector<char>> cases = {other_key, bytes_of("\xff\xff\xff\xff"),
                                                  bytes_of("\x12\x03\xc3\x28x")};
    for (const auto& bytes : cases) {
        // A new capture for each case, so the error line of an earlier case cannot satisfy the
        // check of a later one.
        Logging::CaptureLog capture;
        model_metadata::ExportedModel record;
        EXPECT_FALSE(ml_core::parse_exported_model(bytes, record));
        EXPECT_TRUE(capture.contains("could not read protobuf file", spdlog::level::err));
    }
}

using PayloadFile = TempFolder;

// The key in use is 32 bytes long. A shorter text is filled up with zero bytes (20 + 12), and of a
// longer one only the first 32 count, so the 39 characters of long_key open what its first 32
// wrapped.
TEST_F(PayloadFile, KeyTextIsPaddedOrCut) {
    const std::string short_key = "twenty-byte-key-text";
    const std::string long_key = "0123456789abcdefABCDEF!#$%&()*+,EXTRA+8";
    struct Case {
        // Written out to exactly 32 bytes, so the padding or cutting is left to the reading side.
        std::string writer_key;
        std::string reader_key;
    } cases[] = {
        {short_key + std::string(12, '\0'), short_key},
        {long_key.substr(0, 32), long_key},
    };
    for (const auto& c : cases) {
        auto bytes = bytes_of("payload bytes");
        ASSERT_TRUE(payload::encode_with_key(bytes, c.writer_key, false));
        write(path("p.bin"), bytes);
        const auto loaded = payload::load_from_path(path("p.bin"), true, c.reader_key);
        ASSERT_TRUE(loaded);
        EXPECT_EQ(*loaded, bytes_of("payload bytes"));
        // With false the file comes back as it is stored, still wrapped, even though a fitting key
        // is given.
        EXPECT_EQ(*payload::load_from_path(path("p.bin"), false, c.reader_key), bytes);
    }
}

TEST_F(PayloadFile, UnreadableOrForeignFilesAreEmpty) {
    EXPECT_FALSE(payload::load_from_path(path("missing.bin"), true, "k"));
    write(path("foreign.bin"), bytes_of("this is not a container of the engine"));
    // Made after the missing file was tried, so the line found below can only come from the
    // foreign one, which exists and can be read but is no container.
    Logging::CaptureLog capture;
    EXPECT_FALSE(payload::load_from_path(path("foreign.bin"), true, "k"));
    EXPECT_TRUE(capture.contains("cannot deobfuscate", spdlog::level::err));
}

}  // namespace
