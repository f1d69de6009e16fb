// Parameter values of the operation nodes that are not plain numbers: interpolation and
// padding modes, Lab constants, inference arguments and tensor indices, and the builders of
// output descriptors that the descriptor rules share.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "ai-schemas/basic_types.pb.h"
#include "ai-schemas/model_metadata.pb.h"
#include "quelt/core/enums.hpp"
#include "quelt/core/hash.hpp"
#include "quelt/core/progress.hpp"
#include "quelt/ops/base_op.hpp"
#include "quelt/core/export.hpp"

namespace quelt {
namespace ml_core {

// Resizing mode of the interpolation operations; values outside the table mean no resizing.
enum class Interpolation : std::int32_t {
    NEAREST = 0,
    LINEAR = 1,
    BILINEAR = 2,
    BICUBIC = 3,
    TRILINEAR = 4,
    AREA = 5,
    PIL_BICUBIC = 6,
};

// Padding mode of the padding and jitter operations.
enum class PADDING_MODE : std::int32_t { REPLICATE = 0, REFLECT = 1, ZEROS = 2 };

// Constants of a colour conversion into Lab.
struct QUELT_API LAB_NORMS {
    double l_norm = 100.0;
    double l_cent = 50.0;
    double ab_norm = 110.0;

    // Each double equal as an IEEE number (a NaN equals nothing).
    bool operator==(const LAB_NORMS& other) const {
        return l_norm == other.l_norm && l_cent == other.l_cent && ab_norm == other.ab_norm;
    }
    bool operator!=(const LAB_NORMS& other) const { return !(*this == other); }
};

// The 32-bit settings of the inference-argument groups, each written once here and used by the
// structs, the hash, == and the wire form: S(name, default, hash slot, compared).
//   name       the member, and the int64 field of the same name in the group's message of
//              graph.proto (the wire form sign-extends it and reads back the low 32 bits)
//   hash slot  where the setting's four bytes enter its group's hash; a group hashes its slots in
//              order into one accumulator (the model group after its backends' codes, with the
//              collection's mode in its last slot). The slots keep the hash values of the result
//              cache and of saved graphs stable; a new setting takes the next free slot.
//   compared   whether == compares it (the autocast flag and mirroring take no part)
#define QUELT_MODEL_INFERENCE_SETTINGS(S)      \
    S(use_half, 1, 0, true)                    \
    S(seed, 0, 1, true)                        \
    S(run_threaded, 0, 2, true)                \
    S(plot_inputs, 0, 3, true)                 \
    S(gpu_mem_opti, 0, 4, true)                \
    S(empty_cache_after_inference, 0, 5, true) \
    S(experimental_torchscript_autocast, 0, 6, false)
// The collection's own settings, hashed in the model group's slots.
#define QUELT_COLLECTION_INFERENCE_SETTINGS(S) S(mode, 0, 7, true)
#define QUELT_MULTISAMPLE_INFERENCE_SETTINGS(S) \
    S(parallel, 1, 0, true)                     \
    S(samples, 1, 1, true)                      \
    S(allow_mirroring, 0, 8, false)             \
    S(jitter_interpolation, 2, 2, true)         \
    S(jitter_keep_size, 0, 3, true)             \
    S(max_extension, 32, 4, true)               \
    S(padding_mode, 1, 5, true)                 \
    S(result_to_input_num, 1, 6, true)          \
    S(result_to_input_denum, 1, 7, true)
#define QUELT_SLICED_INFERENCE_SETTINGS(S) \
    S(parallel, 1, 0, true)                \
    S(slices, 1, 1, true)                  \
    S(overlap, 32, 2, true)                \
    S(result_to_input_num, 1, 3, true)     \
    S(result_to_input_denum, 1, 4, true)

#define QUELT_SETTING_MEMBER(name, value, slot, compared) std::int32_t name = value;

// The backends in order of preference, then the model settings.
struct QUELT_API ModelInferenceArgs {
    std::vector<basic_types::Backend> backends;
    QUELT_MODEL_INFERENCE_SETTINGS(QUELT_SETTING_MEMBER)
};

// A multisampled run; the member defaults are the values an absent group compares as.
struct QUELT_API MultisampleInferenceArgs {
    QUELT_MULTISAMPLE_INFERENCE_SETTINGS(QUELT_SETTING_MEMBER)
};

// A sliced run; the member defaults are the values an absent group compares as.
struct QUELT_API SlicedInferenceArgs {
    QUELT_SLICED_INFERENCE_SETTINGS(QUELT_SETTING_MEMBER)
};

struct QUELT_API InferenceArgsCollection {
    ModelInferenceArgs inference_args;
    QUELT_COLLECTION_INFERENCE_SETTINGS(QUELT_SETTING_MEMBER)
    std::optional<MultisampleInferenceArgs> multi_args;
    std::optional<SlicedInferenceArgs> sliced_args;

    // The identity of the arguments for the result cache. Every setting that changes a run's
    // result takes part (the mode, the autocast flag and mirroring included), so two runs that
    // differ only there never share a cached result. A present group differs from an absent
    // one even when it holds the default values.
    QueltHash get_hash() const;
    // Backends and the compared settings of each group (an absent group compares as its
    // defaults).
    bool operator==(const InferenceArgsCollection& other) const;
    bool operator!=(const InferenceArgsCollection& other) const { return !(*this == other); }
};

// Kind of one tensor index (numbered differently from the serialised index type).
enum class QueltIndexKind : std::int32_t { NONE = 0, SLICE = 1, NODEOP = 2, INT = 3 };

// One index of IndexOp and IndexPutOp: the whole dimension, a slice, an integer, or the value
// of another node (held through its handle).
struct QUELT_API QueltIndex {
    std::int64_t integer = 0;
    Slice slice;
    std::shared_ptr<ops::BaseOp> node;
    QueltIndexKind type = QueltIndexKind::NONE;

    QueltIndex() = default;
    static QueltIndex none() { return QueltIndex(); }
    static QueltIndex from_int(std::int64_t value);
    static QueltIndex from_slice(Slice value);
    static QueltIndex from_node(std::shared_ptr<ops::BaseOp> handle);

    QueltIndexKind get_type() const { return type; }
    bool is_none() const { return type == QueltIndexKind::NONE; }
    bool is_slice() const { return type == QueltIndexKind::SLICE; }
    bool is_node_op() const { return type == QueltIndexKind::NODEOP; }
    bool is_int() const { return type == QueltIndexKind::INT; }
    Slice get_slice() const { return slice; }
    std::shared_ptr<ops::BaseOp> get_node() const { return node; }

    // Same kind and equal value; node indices are never equal, not even to themselves. A
    // kind outside the four logs "not implemented" and raises.
    bool operator==(const QueltIndex& other) const;
    bool operator!=(const QueltIndex& other) const { return !(*this == other); }
};

#undef QUELT_SETTING_MEMBER

}  // namespace ml_core

// A meta tensor with these sizes, order, device, element type, colour format and value range
// (allow_overflow false). A size outside 32 bits is refused (descriptor_size).
QUELT_API std::shared_ptr<model_metadata::MetaTensorDescriptorMessage> make_meta_tensor_descriptor(
    const std::vector<std::int64_t>& sizes, ml_core::OrderEnum order, ml_core::DeviceEnum device,
    ml_core::DataTypeEnum data_type, ml_core::ColorFormatEnum color_format, ml_core::ValueRangeEnum value_range);

// Makes the node's descriptor hold exactly this meta tensor.
QUELT_API void install_meta_tensor(BaseNodeOp& node, const model_metadata::MetaTensorDescriptorMessage& meta);

// The most samples a vector blur takes: each sample is a pass over the whole image, and more
// samples than this add nothing visible to any vector an image holds.
inline constexpr std::int32_t kMaxVectorBlurSamples = 1024;

}  // namespace quelt
