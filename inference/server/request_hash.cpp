#include "inference/server/request_hash.hpp"

#include <cstdint>
#include <filesystem>

#include <fmt/format.h>

#include "core/recent_entries.hpp"
#include "quelt/core/error.hpp"
#include "quelt/ops/nodes.hpp"

namespace quelt {

namespace ml_core {

namespace {

// A model's key and the hash of the key's text, as a run's request hash starts.
struct KnownKey {
    std::string key;
    QueltHash key_hash;
};

// The keys of the models asked for last. Every frame of an inference node asks for its model's
// key and request hash twice (the cache lookup, the run), and hashing the record's bytes and the
// key's text each time costs more than comparing the bytes with those of a known record. A
// record above kLargestKeptBytes (its payload inline) gets its key made anew every time.
class KnownKeys {
public:
    // The folder as its text (the path's native form): comparing texts costs no parse of the
    // path into its parts for every frame.
    KnownKey get(const std::string& name, const std::vector<char>& record_bytes, const std::string& payload_folder) {
        KnownKey known;
        const bool keeps = record_bytes.size() <= kLargestKeptBytes;
        if (keeps && entries_.find(
                         [&](const Entry& entry) {
                             return entry.name == name && entry.folder == payload_folder && entry.bytes == record_bytes;
                         },
                         [&](const Entry& entry) { known = entry.known; }))
            return known;
        known.key = make_key(name, record_bytes, std::filesystem::path(payload_folder));
        QueltHash::mix_string_into_hash(known.key_hash, known.key);
        if (keeps) entries_.keep(Entry{name, record_bytes, payload_folder, known});
        return known;
    }

private:
    struct Entry {
        std::string name;
        std::vector<char> bytes;
        std::string folder;
        KnownKey known;
    };

    static std::string make_key(const std::string& name, const std::vector<char>& record_bytes,
                                const std::filesystem::path& payload_folder) {
        QueltHash identity;
        mixDataIntoHash(record_bytes.data(), record_bytes.size(), identity);
        QueltHash::mix_string_into_hash(identity, payload_folder.string());
        return fmt::format("{}@{:016x}{:016x}{:016x}{:016x}", name, static_cast<std::uint64_t>(identity.a),
                           static_cast<std::uint64_t>(identity.b), static_cast<std::uint64_t>(identity.c),
                           static_cast<std::uint64_t>(identity.d));
    }

    RecentEntries<Entry> entries_;
};

KnownKeys& known_keys() {
    static auto* keys = new KnownKeys();  // never destroyed: nodes may ask while the process ends
    return *keys;
}

// The request hash of a run of the model of `key_hash` (the hash of its key's text).
QueltHash request_hash_from(QueltHash hash, const std::vector<std::shared_ptr<NodeOp>>& inputs,
                            const InferenceArgsCollection& arguments) {
    bool identified = true;
    for (const std::shared_ptr<NodeOp>& input : inputs) {
        if (!input) raise_logged("cannot calculate hash on null node");
        const QueltHash input_hash = input->hash();
        identified = identified && input_hash != QueltHash();
        input_hash.mix_into_hash(hash);
    }
    arguments.get_hash().mix_into_hash(hash);
    return identified ? hash : QueltHash();
}

}  // namespace

std::string model_key(const std::string& name, const std::vector<char>& record_bytes,
                      const std::filesystem::path& payload_folder) {
    return known_keys().get(name, record_bytes, payload_folder.native()).key;
}

}  // namespace ml_core

ml_core::QueltHash inference_request_hash(const std::string& model_ident,
                                          const std::vector<std::shared_ptr<NodeOp>>& inputs,
                                          const ml_core::InferenceArgsCollection& arguments) {
    ml_core::QueltHash hash;
    ml_core::QueltHash::mix_string_into_hash(hash, model_ident);
    return ml_core::request_hash_from(hash, inputs, arguments);
}

namespace {

ml_core::KnownKey known_key_of(const InferenceOp& node) {
    return ml_core::known_keys().get(node.params.model_ident.value, node.params.model_bytes.value,
                                     node.params.payload_folder.value);
}

}  // namespace

std::string model_key_of(const InferenceOp& node) { return known_key_of(node).key; }

ml_core::QueltHash inference_request_hash(const InferenceOp& node) { return inference_request(node).hash; }

InferenceRequest inference_request(const InferenceOp& node) {
    ml_core::KnownKey known = known_key_of(node);
    const ml_core::QueltHash hash =
        ml_core::request_hash_from(known.key_hash, node.params.inputs.value, node.params.inference_args.value);
    return InferenceRequest{std::move(known.key), hash};
}

}  // namespace quelt
