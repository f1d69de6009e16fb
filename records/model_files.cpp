/*
 * Reads and writes whole files, and turns the bytes of a model record into a parsed message. File
 * reading goes through read_regular_file, which reports a refusal kind that read_binary_file turns
 * into a log line and an empty result. Record reading goes through read_exported_model: it looks
 * in a process-wide store of recent records, otherwise decodes the container with model_key,
 * parses the message and stores it. Parsed records are shared between callers, so they are handed
 * out as const and copied where a caller needs its own.
 */
#include "records/model_files.hpp"

#include <array>
#include <cerrno>
#include <cstdint>
#include <fstream>
#include <limits>
#include <random>
#include <system_error>

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/recent_entries.hpp"
#include "records/payload_container.hpp"
#include "quelt/core/error.hpp"
#include "quelt/logging.hpp"

namespace quelt {
namespace util {

RegularFile read_regular_file(const std::filesystem::path& path) {
    RegularFile file;
    // O_NONBLOCK keeps the open from waiting on a FIFO that has no writer, O_NOCTTY keeps a
    // terminal from becoming the controlling one, and O_CLOEXEC keeps the descriptor out of
    // programs started meanwhile.
    const int descriptor = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (descriptor < 0) {
        // A FIFO without a writer opens at once for reading; ENXIO comes from a socket and from
        // devices without a driver.
        file.refusal = errno == ENOENT || errno == ENOTDIR ? RegularFile::Refusal::MISSING
                       : errno == ENXIO                    ? RegularFile::Refusal::NOT_REGULAR
                                                           : RegularFile::Refusal::UNREADABLE;
        return file;
    }
    // Closes the descriptor on every way out from here on, including the exception raised when the
    // buffer cannot be allocated.
    struct Closer {
        int descriptor;
        ~Closer() { ::close(descriptor); }
    } closer{descriptor};
    struct stat status {};
    // Asks about the open descriptor rather than the path, so the checks apply to the very file
    // that is read even if the path is replaced meanwhile.
    if (::fstat(descriptor, &status) != 0) {
        file.refusal = RegularFile::Refusal::UNREADABLE;
        return file;
    }
    if (!S_ISREG(status.st_mode)) {
        file.refusal = RegularFile::Refusal::NOT_REGULAR;
        return file;
    }
    // Set before the limit is tested, because read_binary_file prints it when it reports a file as
    // too large.
    file.size = static_cast<std::uint64_t>(status.st_size);
    if (file.size > kMaxReadFileBytes) {
        file.refusal = RegularFile::Refusal::TOO_LARGE;
        return file;
    }
    try {
        file.bytes.resize(static_cast<std::size_t>(file.size));
    } catch (const std::bad_alloc&) {
        ml_core::raise_logged("failed to allocated buffer");
    }
    // A file that shrinks while it is read gives what it still holds; one that grows, its size
    // when it was opened.
    std::size_t done = 0;
    // One read may deliver less than was asked for: a 10-byte file may arrive as 6 and then 4
    // bytes, with `done` marking where the next part goes. A read interrupted by a signal is
    // repeated.
    while (done < file.bytes.size()) {
        const ssize_t n = ::read(descriptor, file.bytes.data() + done, file.bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // Drops what was already read, so a refused file does not come with part of its
            // content.
            file.bytes.clear();
            file.refusal = RegularFile::Refusal::UNREADABLE;
            return file;
        }
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    file.bytes.resize(done);
    return file;
}

std::optional<std::vector<char>> read_binary_file(const std::filesystem::path& path, int multiple) {
    RegularFile file = read_regular_file(path);
    switch (file.refusal) {
        case RegularFile::Refusal::NONE: break;
        case RegularFile::Refusal::MISSING:
            Logging::logger.log(Logging::kError, "{} does not exist", path.string());
            return std::nullopt;
        case RegularFile::Refusal::TOO_LARGE:
            Logging::logger.log(Logging::kError, "{} holds {} bytes, more than the {} a file read whole may hold",
                                path.string(), file.size, kMaxReadFileBytes);
            return std::nullopt;
        case RegularFile::Refusal::NOT_REGULAR:
        case RegularFile::Refusal::UNREADABLE:
            Logging::logger.log(Logging::kError, "{} could not be opened", path.string());
            return std::nullopt;
    }
    // `multiple` affects only the logged buffer size, not the returned bytes. With 16, a file of
    // 100 bytes logs 16 * (6 + 1) = 112, and one of 96 bytes logs 112 as well. Values below 1
    // count as 1, which avoids dividing by zero.
    const std::size_t block = multiple < 1 ? 1 : static_cast<std::size_t>(multiple);
    Logging::logger.log(Logging::kTrace, "size {}", file.bytes.size());
    Logging::logger.log(Logging::kTrace, "buffer size {}", block * (file.bytes.size() / block + 1));
    // The move is needed to avoid a copy, since a member of a local object is not moved out by a
    // plain return.
    return std::move(file.bytes);
}

// Returns 0 on success and 1 on failure. The content goes to a temporary file that is renamed over
// the target at the end, so a failure before that leaves an existing target as it was.
int write_file(const std::string& file_name, const char* bytes, std::size_t length) {
    namespace fs = std::filesystem;
    const fs::path path(file_name);
    const fs::path folder = path.parent_path();
    if (!folder.empty()) {
        std::error_code error;
        // The return value is false when the folder already existed, so failure is read from
        // `error` instead.
        const bool created = fs::create_directories(folder, error);
        if (error) {
            Logging::logger.log(Logging::kError, "error creating directories {}", folder.string());
            return 1;
        }
        if (created) Logging::logger.log(Logging::kInfo, "Directories created successfully.");
    }
    // A name of our own beside the target; the random part keeps two writers apart.
    std::random_device random;
    // Staying in the target's folder keeps both names on one file system, which the rename needs.
    const fs::path temporary = path.string() + ".tmp" + std::to_string(random() % 1000000u);
    {
        std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
        if (!file) {
            Logging::logger.log(Logging::kError, "could not open file");
            return 1;
        }
        file.write(bytes, static_cast<std::streamsize>(length));
        // Closing flushes what is still buffered, so the stream is tested after it; a full disk
        // may show up only at this point.
        file.close();
        if (!file) {
            Logging::logger.log(Logging::kError, "could not write file {}", file_name);
            std::error_code ignored;
            fs::remove(temporary, ignored);
            return 1;
        }
    }
    std::error_code error;
    fs::rename(temporary, path, error);
    if (error) {
        Logging::logger.log(Logging::kError, "could not write file {}", file_name);
        std::error_code ignored;
        fs::remove(temporary, ignored);
        return 1;
    }
    return 0;
}

std::optional<ml_core::QueltHash> hash_file_content(const std::filesystem::path& path) {
    std::error_code error;
    // Tested first so that a missing path or a folder gives an empty result without the error line
    // read_binary_file would log.
    if (!std::filesystem::is_regular_file(path, error)) return std::nullopt;
    const auto bytes = read_binary_file(path, 1);
    if (!bytes) return std::nullopt;
    ml_core::QueltHash hash;
    ml_core::mixDataIntoHash(bytes->data(), bytes->size(), hash);
    return hash;
}

}  // namespace util

namespace ml_core {

namespace {

// scrambled_key and model_key must use the same pattern and the same byte order, or the key text
// does not come back.
constexpr std::uint64_t kKeyPattern = 0x9E3779B97F4A7C15ull;

// The stored form: the key text and its terminator, each byte XORed with byte (i mod 8) of
// the pattern, so the text does not appear as such in the library.
constexpr std::array<char, 33> scrambled_key(const char (&text)[33]) {
    std::array<char, 33> out{};
    for (std::size_t i = 0; i < 33; ++i) {
        out[i] = static_cast<char>(static_cast<unsigned char>(text[i]) ^ ((kKeyPattern >> (8 * (i % 8))) & 0xffu));
    }
    return out;
}

constexpr auto kStoredKey = scrambled_key("q7Vd2#Lm9xTk4sWp@8zNc1Hf$Rb3Je6Y");

}  // namespace

// Applying XOR with the same pattern byte a second time restores each character. The terminator is
// left out, and the text is built once, on the first call.
const std::string& model_key() {
    static const std::string key = [] {
        std::string text(32, '\0');
        for (std::size_t i = 0; i < 32; ++i) {
            text[i] =
                static_cast<char>(static_cast<unsigned char>(kStoredKey[i]) ^ ((kKeyPattern >> (8 * (i % 8))) & 0xffu));
        }
        return text;
    }();
    return key;
}

// Uses the same key that read_exported_model decodes with; the two have to change together.
bool encode_model_record(std::vector<char>& record_bytes) {
    return payload::encode_with_key(record_bytes, model_key(), false);
}

namespace {

// The records read last, by their bytes as given. A program builds an inference node for every
// frame from the same record bytes; unwrapping and parsing them each time costs more than
// finding them here. The records are shared and never changed once kept.
struct ReadRecord {
    // Kept in the form the caller passed, before decoding, so a lookup needs neither decoding nor
    // parsing.
    std::vector<char> bytes;
    std::shared_ptr<const model_metadata::ExportedModel> record;
};

RecentEntries<ReadRecord>& read_records() {
    // Never destroyed: records may be read while the process ends.
    static auto* records = new RecentEntries<ReadRecord>();
    return *records;
}

}  // namespace

// Returns null only when parsing fails. An empty vector is not refused here, so callers for whom
// that is an error, such as bind_model_record, test for it themselves.
std::shared_ptr<const model_metadata::ExportedModel> read_exported_model(const std::vector<char>& record_bytes) {
    std::shared_ptr<const model_metadata::ExportedModel> kept;
    if (read_records().find([&](const ReadRecord& entry) { return entry.bytes == record_bytes; },
                            [&](const ReadRecord& entry) { kept = entry.record; }))
        return kept;
    // Decoding changes the bytes in place, while the original ones are still needed as the key of
    // the stored entry.
    std::vector<char> bytes = record_bytes;
    // A failed decode leaves the bytes as they were: a record stored without the container.
    payload::decode_with_key(bytes, model_key());
    auto record = std::make_shared<model_metadata::ExportedModel>();
    // ParseFromArray takes its length as an int, so larger sizes are turned away before the cast.
    if (bytes.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()) ||
        !record->ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
        Logging::logger.log(Logging::kError, "could not read protobuf file");
        return nullptr;
    }
    // Failures are not stored, and a record above the limit is returned without being stored, so
    // it is parsed again on each call.
    if (record_bytes.size() <= kLargestKeptBytes) read_records().keep(ReadRecord{record_bytes, record});
    return record;
}

bool parse_exported_model(std::vector<char> record_bytes, model_metadata::ExportedModel& out) {
    const std::shared_ptr<const model_metadata::ExportedModel> record = read_exported_model(record_bytes);
    if (!record) return false;
    // Copies because the stored record is shared with other callers. After a failure `out` keeps
    // its former content.
    out.CopyFrom(*record);
    return true;
}

std::string unreadable_record_reason(const std::vector<char>& record_bytes) {
    if (record_bytes.empty()) return "the model record is empty (0 bytes)";
    constexpr std::size_t kMagicBytes = 16;
    // The length is tested first, since the range below reads 16 bytes. A match means the
    // container is recognised but its content was not readable as a record, which gives a
    // different hint than unknown bytes.
    if (record_bytes.size() >= kMagicBytes && payload::check_magic_numbers(payload::to_int32_vector(std::vector<char>(
                                                  record_bytes.begin(), record_bytes.begin() + kMagicBytes))))
        return fmt::format(
            "the model record ({} bytes) is wrapped as an engine file, but not with the model key around a "
            "model_metadata.ExportedModel message (a payload file or saved tensor given as a record?)",
            record_bytes.size());
    return fmt::format(
        "the model record ({} bytes) is neither a record written by quelt-export-model nor a bare "
        "model_metadata.ExportedModel message",
        record_bytes.size());
}

}  // namespace ml_core

namespace payload {

// An empty result stands for a failed read as well as a failed decode. Without `decode` the file's
// bytes are returned as they are and the key is ignored.
std::optional<std::vector<char>> load_from_path(const std::filesystem::path& path, bool decode,
                                                const std::string& key_text) {
    Logging::logger.log(Logging::kDebug, "load from path: {}", path.string());
    auto bytes = util::read_binary_file(path, 16);
    if (!bytes || !decode) return bytes;
    if (!decode_with_key_prefix(*bytes, key_text)) return std::nullopt;
    return bytes;
}

bool decode_with_key_prefix(std::vector<char>& data, const std::string& key_text) {
    PayloadKey key{};
    // A text longer than the key is cut and a shorter one is padded: 5 characters fill the first 5
    // bytes and the rest stay zero.
    for (std::size_t i = 0; i < key.size() && i < key_text.size(); ++i)
        key[i] = static_cast<unsigned char>(key_text[i]);
    return decode_container(data, key);
}

}  // namespace payload
}  // namespace quelt
