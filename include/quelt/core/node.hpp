// The node base classes of a computation graph.
//
// BaseNodeOp is what every node has whether or not it can be evaluated: its identity (node
// id, graph id, constructor variant), its cached content hash, its result-cache flag, its
// output descriptor and the virtual identity operations. NodeOp adds the evaluation part and
// exists only in the engine build (QUELT_WITH_EVALUATION 1); in the slim build the operation
// classes derive from BaseNodeOp directly. The operation classes themselves, with the bodies
// of the identity operations derived from their parameter tables, are in <quelt/ops/nodes.hpp>.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ai-schemas/model_metadata.pb.h"
#include "quelt/core/enums.hpp"
#include "quelt/core/hash.hpp"
#include "quelt/core/export.hpp"

#ifndef QUELT_WITH_EVALUATION  // set by the exported targets: quelt::engine 1, quelt::slim 0
#error "QUELT_WITH_EVALUATION is not defined: link quelt::engine (it is 1) or quelt::slim (it is 0), or define it"
#endif

namespace quelt {

class RawMemoryObject;
class BaseNodeOp;
class NodeOp;
class EvaluationGate;

namespace ml_core {
// The value a node evaluates to; defined by the evaluation subsystem.
class QueltIValue;
}  // namespace ml_core

// The node type that node-valued parameters hold: the evaluable node in the engine build, the
// plain node in the slim build.
#if QUELT_WITH_EVALUATION
using OpNodeBase = NodeOp;
#else
using OpNodeBase = BaseNodeOp;
#endif
using NodePtr = std::shared_ptr<OpNodeBase>;
using NodeList = std::vector<NodePtr>;

class QUELT_API BaseNodeOp {
public:
    // Draws the node id from the process-wide counter; everything else starts empty.
    BaseNodeOp();
    BaseNodeOp(const BaseNodeOp&) = default;
    BaseNodeOp& operator=(const BaseNodeOp&) = default;
    // A handle builds its node as a temporary and moves it into place: the descriptor's parts
    // move with it instead of being copied.
    BaseNodeOp(BaseNodeOp&&) = default;
    BaseNodeOp& operator=(BaseNodeOp&&) = default;
    // Keeps the descriptor's parts for the next node built on this thread (copy_descriptor).
    virtual ~BaseNodeOp();

    // The content hash: the all-zero hash here; every operation class computes its own.
    virtual ml_core::QueltHash hash();
    // The bytes of the class's parameter message; empty here.
    virtual std::string serialize_params();
    // The operation name ("AddOp"); empty here.
    virtual std::string get_op_name();
    virtual bool is_fetcher();
    // Structural equality; here only the type names are compared.
    virtual bool equals(BaseNodeOp* other);
    // Runs after the inherited descriptor is installed; does nothing here.
    virtual void check_descriptor();
    virtual std::string describe_data();
    // Adds the number of distinct nodes reachable from this node (itself included) to
    // `counter`. Asking twice gives the same answer.
    virtual void count_nodes(int& counter);
    virtual std::pair<ml_core::ReturnCode, std::shared_ptr<RawMemoryObject>> fetch();
    // inherit_descriptor, then check_descriptor.
    virtual void update_descriptor();
    // Replaces the descriptor by a copy of the first child's; "No children." without one.
    virtual void inherit_descriptor();
    // The direct inputs in parameter order, one entry per reference.
    virtual std::vector<std::shared_ptr<BaseNodeOp>> get_children();
    // The same entries appended to `out` as plain pointers (empty entries as null), for walks
    // that hold the graph's root while they run.
    virtual void append_children(std::vector<BaseNodeOp*>& out);
    // Appends serialize_params() to `out`.
    virtual void append_params(std::string& out);
    virtual std::vector<std::shared_ptr<BaseNodeOp>> get_extra_children();
    // The sizes of the descriptor's meta tensor (get_descriptor_sizes).
    virtual std::vector<std::int64_t> get_sizes();
    // Bytes the node's run needs beyond its result where they grow with its parameters (a
    // blur's taps, a canvas drawn before it is converted, an interpolation done in floats),
    // estimated from the parameters and the descriptors; 0 here. Operation classes that need
    // such memory derive it beside their descriptor rule. The evaluator counts it against the
    // size cap (<quelt/core/size_cap.hpp>) before the node runs.
    virtual std::int64_t working_bytes();
    // The default descriptor rule: update_descriptor. Operation classes with their own rule
    // (or none) override it; every constructor runs it as its last step.
    virtual void infer_output_descriptor();

    // First entry of get_children; "No children." when there is none (or it is empty).
    std::shared_ptr<BaseNodeOp> get_first_child();
    model_metadata::ElementOptionsMessage get_descriptor() const { return descriptor; }
    // "class quelt::" followed by the class name ("class quelt::AddOp").
    std::string get_type_name() const;
    // Stores the lanes as the cached hash; hash_cached is left as it is.
    void set_hash(ml_core::QueltHash hash) { cached_hash = hash; }
    void tag_for_caching(bool use) { use_result_cache = use; }
    // Makes the descriptor a meta tensor when it is not one, creates its normalization and
    // sets its norm; returns the normalization message.
    basic_types::TensorNormalizationMessage& set_value_range(ml_core::ValueRangeEnum range);
    ml_core::ColorFormatEnum get_color_format() const;
    ml_core::DataTypeEnum get_type() const;
    ml_core::DeviceEnum get_device() const;
    ml_core::OrderEnum get_order() const;
    int get_height();
    int get_width();

    bool visited = false;
    bool hash_cached = false;
    std::int32_t constructor_id = 0;
    std::int64_t graph_id = 0;
    std::int32_t node_id;
    bool use_result_cache = false;
    ml_core::QueltHash cached_hash;
    model_metadata::ElementOptionsMessage descriptor;

protected:
    // The class name of an operation class; the base classes answer with their own names.
    virtual const std::string& type_name_ref() const;
    // The nodes that counting walks from this node: those of the node parameters and node
    // lists whose has-flag is set (index nodes are not walked).
    virtual void counted_children(std::vector<BaseNodeOp*>& out);
};

#if QUELT_WITH_EVALUATION
class QUELT_API NodeOp : public BaseNodeOp {
public:
    NodeOp() = default;
    NodeOp(const NodeOp&) = default;
    NodeOp& operator=(const NodeOp&) = default;
    NodeOp(NodeOp&&) = default;
    NodeOp& operator=(NodeOp&&) = default;

    // What a run gives: OK with the node's value, or the code that stopped it (only a fetcher
    // stops; every other run returns OK or raises).
    using RunResult = std::pair<ml_core::ReturnCode, ml_core::QueltIValue>;

    // ---- virtual slots 14 to 18 ----

    // Takes the value lookup_cache finds as the held result (replacing one already held).
    virtual void load_from_cache();
    // The operation itself, on the held results of the evaluation children. Every operation
    // class defines its own (evaluation/runs/); the base's logs and raises.
    virtual RunResult run();
    // The nodes whose results the run reads, in the order the run uses them: the node
    // parameters and node lists, and the nodes inside index entries, in parameter order.
    virtual std::vector<std::shared_ptr<NodeOp>> get_eval_children();
    virtual std::vector<std::shared_ptr<NodeOp>> get_extra_eval_children();
    // For a node tagged for caching, the value the result cache holds under its hash (output
    // index 0); otherwise, or on a miss, empty.
    virtual std::shared_ptr<ml_core::QueltIValue> lookup_cache();

    // ---- evaluation ----

    // The held result if there is one (nothing runs), else the run's: on OK the value is held
    // and, when the node is tagged for caching, added to the result cache under its hash. Any
    // other code comes back with the none value and nothing is held. A run that raises leaves
    // the node without a result.
    RunResult evaluate();
    // What evaluate does, handing out only the code: the value stays held, uncopied.
    ml_core::ReturnCode evaluate_held();
    // What evaluate does with the outcome of a run, for an outcome computed without the run:
    // the evaluator computes the top node of a conversion chain in one pass.
    RunResult keep_outcome(RunResult outcome);
    // The same, handing out only the code.
    ml_core::ReturnCode keep_held(RunResult outcome);
    // A copy of the held result; "trying to get a result from a non-evaluated node." without one.
    ml_core::QueltIValue get_result() const;
    bool has_result() const { return result != nullptr; }
    // Drops the held result (logs "deleted eval result {}" at trace level).
    void release_result();
    // Whether lookup_cache finds a value.
    bool has_cached_value();
    // Copies of the held results of `nodes`, in order; a node without one fails as get_result.
    static std::vector<ml_core::QueltIValue> collect_results(const std::vector<std::shared_ptr<NodeOp>>& nodes);

    // Logs "my {}" and "other {}" with the two type names at trace level, then equals(other).
    bool equals_logged(NodeOp* other);
    // The type name, a blank and the node id ("class quelt::AddOp 12").
    std::string get_name_with_id() const;

    // The held result; empty until the node is evaluated or found in the result cache, and
    // again once the evaluator frees it. The value type belongs to the evaluation subsystem,
    // so it is held by pointer here. Nothing writes into a held value's tensor data: the
    // result cache and other parents may share it.
    std::shared_ptr<ml_core::QueltIValue> result;
    // The gate of the node's graph, shared with every node linked to it through child links:
    // evaluations that reach the node take turns on it. Empty for a node made without one.
    std::shared_ptr<EvaluationGate> evaluation_gate;

    // Sets evaluation_gate from the gates of the node's children (their gate, theirs joined into
    // one, or a new one); the operation classes call it once their parameters are set.
    void join_gates(const std::vector<std::shared_ptr<NodeOp>>& children);
    // The same over the children append_children gives.
    void join_gates_of_children();

protected:
    const std::string& type_name_ref() const override;
    // The trace lines of a node's destruction, "deleted eval result {}" and "deleted {}" with
    // the node's description; the operation classes write them while their type is known.
    void log_destruction() const;
};
#endif

// A size as a descriptor holds it, in signed 32 bits. A size outside that range is refused
// with "tensor size <n> does not fit a tensor descriptor" instead of being wrapped.
QUELT_API std::int32_t descriptor_size(std::int64_t size);
// One dimension entry per size, for assigning a meta tensor's sizes. A size outside 32 bits is
// refused (descriptor_size).
QUELT_API google::protobuf::RepeatedPtrField<basic_types::TensorDimensionDescriptorMessage> make_dimension_descriptors(
    std::vector<std::int64_t> sizes);
// Clears the message's sizes and appends each value as descriptor_size gives it, logging
// "added size {}" with the full value at info level.
QUELT_API void set_descriptor_sizes(model_metadata::MetaTensorDescriptorMessage& message,
                                    std::vector<std::int64_t> sizes);
// Makes `to` equal to `from`. A meta tensor descriptor is copied into the parts `to` already
// has, or into those of a descriptor that a node destroyed on this thread left behind, so that
// building a node allocates no message of its own; any other descriptor is assigned.
QUELT_API void copy_descriptor(model_metadata::ElementOptionsMessage& to,
                               const model_metadata::ElementOptionsMessage& from);
// Makes `to` exactly the meta tensor of these fields (normalization with allow_overflow false),
// in the parts `to` has or those copy_descriptor would take. A size outside 32 bits is refused
// (descriptor_size) and `to` is then left as it was.
void set_meta_tensor_descriptor(model_metadata::ElementOptionsMessage& to, const std::vector<std::int64_t>& sizes,
                                basic_types::OrderMessage order, basic_types::Device device,
                                basic_types::DataTypeMessage data_type, basic_types::ColorFormatMessage color_format,
                                basic_types::NormalizationEnumMessage value_range);

// The meta tensor's sizes widened to 64 bits; another kind logs "cannot get sizes from
// descriptor: {}" and "error getting sizes" and raises.
QUELT_API std::vector<std::int64_t> get_descriptor_sizes(model_metadata::ElementOptionsMessage descriptor);

}  // namespace quelt
