// Reading and writing the engine's files: whole-file reads, model records, payload files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ai-schemas/model_metadata.pb.h"
#include "quelt/core/hash.hpp"

namespace quelt {
namespace util {

// The largest file the engine reads whole (records, payload files, saved tensors): each holds
// one message of at most 2 GiB, or a model payload; a larger file is refused before its bytes
// are allocated.
inline constexpr std::uint64_t kMaxReadFileBytes = std::uint64_t{4} << 30;

// A whole file as read_regular_file reads it, or why it was not read.
struct RegularFile {
    enum class Refusal { NONE, MISSING, NOT_REGULAR, TOO_LARGE, UNREADABLE };
    Refusal refusal = Refusal::NONE;
    std::uint64_t size = 0;  // the file's size, also when it is refused as too large
    std::vector<char> bytes;
};

// Reads a regular file whole. The path is opened without waiting (a FIFO opens at once instead
// of waiting for a writer) and the open file itself is checked, so a FIFO, device, socket or
// folder is refused without a byte being read, also when the name is swapped for one between a
// test and the read. A file of more than kMaxReadFileBytes is refused before its bytes are
// allocated.
RegularFile read_regular_file(const std::filesystem::path& path);

// The whole file, exactly its bytes; none when it does not exist ("{} does not exist"), holds
// more than kMaxReadFileBytes ("{} holds {} bytes, more than the {} a file read whole may hold")
// or is not a regular file or cannot be read ("{} could not be opened"). `multiple` is the block
// size of the read buffer (values below 1 count as 1).
std::optional<std::vector<char>> read_binary_file(const std::filesystem::path& path, int multiple);

// Writes `length` bytes to the file, creating missing folders ("Directories created
// successfully." logged at info level when it made some). The bytes go to a temporary file
// beside the target that is renamed over it, so the target is either the old file or the
// complete new one. 0 written; 1 failed (logged: "error creating directories {}",
// "could not open file" or "could not write file {}").
int write_file(const std::string& file_name, const char* bytes, std::size_t length);

// The content hash of a file's bytes (each byte mixed into an all-zero hash); none when the
// file cannot be read. Nodes that read a file at build time mix this into their hash, so a
// changed file never shares a cached result with the old one.
std::optional<ml_core::QueltHash> hash_file_content(const std::filesystem::path& path);

}  // namespace util

namespace ml_core {

// The built-in 32-byte model key with which model records are wrapped. Built once, from a
// scrambled stored form, on first use (thread-safe).
const std::string& model_key();

// Wraps serialised record bytes in the payload container with the model key.
bool encode_model_record(std::vector<char>& record_bytes);

// Decodes record bytes with the model key (bytes that are not a container of that key are
// taken as they are, so a record stored without the container still reads) and parses them
// into `out`. False with "could not read protobuf file" when they do not parse.
bool parse_exported_model(std::vector<char> record_bytes, model_metadata::ExportedModel& out);

// The record parse_exported_model reads from the bytes, shared and never changed afterwards
// (the same object for the same bytes read lately); null when they do not parse.
std::shared_ptr<const model_metadata::ExportedModel> read_exported_model(const std::vector<char>& record_bytes);

// Why bytes that parse_exported_model refused (or that are empty) are no model record, for
// refusal texts: "the model record is empty (0 bytes)", or what its N bytes are not.
std::string unreadable_record_reason(const std::vector<char>& record_bytes);

}  // namespace ml_core

namespace payload {

// Reads a payload file; with `decode` it unwraps the container with a key made from the first
// 32 bytes of `key_text` (zero-filled when shorter). None when the file cannot be read or
// does not decode.
std::optional<std::vector<char>> load_from_path(const std::filesystem::path& path, bool decode,
                                                const std::string& key_text);

// Unwraps `data` in place with the key that load_from_path makes from `key_text` (its first 32
// bytes, zero-filled when shorter), so a payload inline in a record and one in a payload file
// take the same key. False (data unchanged) when it does not decode.
bool decode_with_key_prefix(std::vector<char>& data, const std::string& key_text);

}  // namespace payload
}  // namespace quelt
