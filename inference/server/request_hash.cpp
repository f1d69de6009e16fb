#include "inference/server/request_hash.hpp"

#include <cstdint>
#include <filesystem>

#include <fmt/format.h>

#include "quelt/core/error.hpp"
#include "quelt/ops/nodes.hpp"

namespace quelt {

namespace ml_core {

std::string model_key(const std::string& name, const std::vector<char>& record_bytes,
                      const std::filesystem::path& payload_folder) {
    QueltHash identity;
    mixDataIntoHash(record_bytes.data(), record_bytes.size(), identity);
    QueltHash::mix_string_into_hash(identity, payload_folder.string());
    return fmt::format("{}@{:016x}{:016x}{:016x}{:016x}", name, static_cast<std::uint64_t>(identity.a),
                       static_cast<std::uint64_t>(identity.b), static_cast<std::uint64_t>(identity.c),
                       static_cast<std::uint64_t>(identity.d));
}

}  // namespace ml_core

ml_core::QueltHash inference_request_hash(const std::string& model_ident,
                                          const std::vector<std::shared_ptr<NodeOp>>& inputs,
                                          const ml_core::InferenceArgsCollection& arguments) {
    ml_core::QueltHash hash;
    ml_core::QueltHash::mix_string_into_hash(hash, model_ident);
    bool identified = true;
    for (const std::shared_ptr<NodeOp>& input : inputs) {
        if (!input) ml_core::raise_logged("cannot calculate hash on null node");
        const ml_core::QueltHash input_hash = input->hash();
        identified = identified && input_hash != ml_core::QueltHash();
        input_hash.mix_into_hash(hash);
    }
    arguments.get_hash().mix_into_hash(hash);
    return identified ? hash : ml_core::QueltHash();
}

std::string model_key_of(const InferenceOp& node) {
    return ml_core::model_key(node.params.model_ident.value, node.params.model_bytes.value,
                              std::filesystem::path(node.params.payload_folder.value));
}

ml_core::QueltHash inference_request_hash(const InferenceOp& node) {
    return inference_request_hash(model_key_of(node), node.params.inputs.value, node.params.inference_args.value);
}

}  // namespace quelt
