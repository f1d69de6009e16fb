// Small graph pieces shared by the node tests.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "quelt/core/hash.hpp"
#include "quelt/logging.hpp"
#include "quelt/ops/factory.hpp"
#include "quelt/ops/nodes.hpp"

namespace quelt {
namespace test {

using ml_core::QueltHash;

inline std::shared_ptr<FromIntOp> leaf(std::int32_t value) { return std::make_shared<FromIntOp>(value); }

// The accumulator a node hash starts from after its type name.
inline QueltHash type_name_start(const std::string& class_name) {
    QueltHash hash(0, 0, 0, 0);
    QueltHash::mix_string_into_hash(hash, "class quelt::" + class_name);
    return hash;
}

// Mixes the bytes of a plain value, least significant first.
template <typename T>
void mix_value(QueltHash& hash, T value) {
    unsigned char bytes[sizeof(T)];
    std::memcpy(bytes, &value, sizeof(T));
    ml_core::mixDataIntoHash(bytes, sizeof bytes, hash);
}

inline void mix_node(QueltHash& hash, const NodePtr& node) { node->hash().mix_into_hash(hash); }

// Lets trace lines through while it lives.
class TraceLevel {
public:
    TraceLevel() : previous_(Logging::logger.getLoggingLevel()) { Logging::logger.setLoggingLevel(spdlog::level::trace); }
    ~TraceLevel() { Logging::logger.setLoggingLevel(previous_); }

private:
    spdlog::level::level_enum previous_;
};

inline std::shared_ptr<ops::BaseOp> handle(const NodePtr& node) { return std::make_shared<ops::BaseOp>(node); }

}  // namespace test
}  // namespace quelt
