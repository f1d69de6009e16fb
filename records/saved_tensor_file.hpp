// Saved tensor files, at the level of the stored message: one payload container keyed by the
// 32-character hex text of the operation's hash, holding one serialised basic_types::QueltTensor.
// This part needs no tensor library, so graph building (also in the slim library) can read a
// file's sizes and types; saved_tensor.hpp adds the tensor itself.
#pragma once

#include <string>

#include "ai-schemas/basic_types.pb.h"
#include "quelt/core/hash.hpp"

namespace quelt {
namespace ml_core {

// The key text of a saved tensor file: hash.to_hex(32).
std::string saved_tensor_key(const QueltHash& hash);

// Wraps the message with the hash's key and writes it to the file. Raises on every failure:
// "tensor saving failed" when the container cannot be made, "tensor writing failed" when the
// file cannot be written (the reason logged before).
void write_tensor_message(const basic_types::QueltTensor& message, const std::string& file_name, const QueltHash& hash);

// The message saved in the file. Raises std::bad_optional_access when the file cannot be read
// (logged by the reader), "tensor reading failed" when it does not decode with the hash's key,
// "tensor loading failed" when the content is not a tensor message, and before anything is
// allocated for them when its sizes are not those of a tensor the archive can hold ("saved tensor
// states a negative size in [...]", "saved tensor sizes [...] of <type> overflow 64 bits",
// "saved tensor sizes [...] of <type> take <n> bytes, its archive holds <m>"). When `content_hash` is
// given it receives the hash of the file's bytes as read.
basic_types::QueltTensor read_tensor_file(std::string file_name, const QueltHash& hash,
                                          QueltHash* content_hash = nullptr);

// The message from the bytes of a saved tensor file already in memory (same failures).
basic_types::QueltTensor decode_tensor_file(std::vector<char> bytes, const QueltHash& hash);

}  // namespace ml_core
}  // namespace quelt
