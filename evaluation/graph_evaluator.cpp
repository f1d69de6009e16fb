#include "quelt/evaluation/graph_evaluator.hpp"

#include <optional>
#include <unordered_set>

#include "core/size_cap.hpp"
#include "evaluation/cancellation.hpp"
#include "evaluation/runs/run_support.hpp"
#include "tensor/cv_mat.hpp"
#include "evaluation/graph_evaluator_impl.hpp"
#include "quelt/core/error.hpp"
#include "quelt/core/size_cap.hpp"
#include "quelt/logging.hpp"

namespace quelt {
namespace computation_graph {

namespace {

// Logs a failure that leaves the evaluator with what it was doing, then lets the exception go on
// unchanged. A library failure carries its text only in what(), so it is logged here at error
// level; a failure the engine raised is in the log already, and only the node is added.
template <typename F>
auto logging_failure(const char* doing, const NodeOp& node, F&& f) -> decltype(f()) {
    try {
        return f();
    } catch (const std::exception& error) {
        if (ml_core::is_logged(error))
            Logging::logger.log(Logging::kInfo, "{} {} failed", doing, node.get_name_with_id());
        else
            Logging::logger.log(Logging::kError, "{} {} failed: {}", doing, node.get_name_with_id(), error.what());
        throw;
    }
}

// The nodes without repeats and empty entries, in first-seen order.
std::vector<std::shared_ptr<NodeOp>> distinct(std::vector<std::shared_ptr<NodeOp>> children) {
    std::size_t kept = 0;
    if (children.size() <= 16) {
        for (std::size_t i = 0; i < children.size(); ++i) {
            if (!children[i]) continue;
            bool repeat = false;
            for (std::size_t j = 0; j < kept && !repeat; ++j) repeat = children[j] == children[i];
            if (!repeat) children[kept++] = children[i];
        }
    } else {
        std::unordered_set<const NodeOp*> seen;
        for (std::size_t i = 0; i < children.size(); ++i)
            if (children[i] && seen.insert(children[i].get()).second) children[kept++] = children[i];
    }
    children.resize(kept);
    return children;
}

EvaluationResult stopped(ml_core::ReturnCode code) {
    return EvaluationResult{ml_core::QueltHash(), ml_core::QueltIValue(nullptr), code};
}

}  // namespace

// ---- GraphEvaluatorImpl ----

GraphEvaluatorImpl::GraphEvaluatorImpl(std::shared_ptr<NodeOp> root_node, bool worker)
    : root(std::move(root_node)), worker_mode(worker) {
    build_processing_queue(root);
    nodes_total = static_cast<std::int64_t>(processing_queue.size());
    Logging::logger.log(Logging::kTrace, "1Nodes total: {}", nodes_total);
}

void GraphEvaluatorImpl::build_processing_queue(const std::shared_ptr<NodeOp>& start) {
    const bool trace = Logging::logger.logging_at(Logging::kTrace);
    std::unordered_set<const NodeOp*> reached;

    struct Frame {
        std::shared_ptr<NodeOp> node;
        std::vector<std::shared_ptr<NodeOp>> children;
        std::size_t next;  // children[next - 1] is taken next; 0 when all are placed
    };
    std::vector<Frame> stack;

    // Looks at a node for the first time: pushes a frame when it has to run.
    auto arrive = [&](const std::shared_ptr<NodeOp>& node) {
        node->load_from_cache();
        if (node->has_result()) {
            if (trace)
                Logging::logger.log(Logging::kTrace, "already evaluated {}, don't add to processing queue",
                                    node->get_name_with_id());
            return;
        }
        if (trace) Logging::logger.log(Logging::kTrace, "add to processing queue {}", node->get_name_with_id());
        queued_ids.insert(node->node_id);
        std::vector<std::shared_ptr<NodeOp>> children = node->get_eval_children();
        for (const std::shared_ptr<NodeOp>& child : distinct(children)) add_parent(child, node);
        const std::size_t count = children.size();
        stack.push_back(Frame{node, std::move(children), count});
    };

    if (!start) return;
    reached.insert(start.get());
    arrive(start);
    while (!stack.empty()) {
        Frame& frame = stack.back();
        if (frame.next == 0) {
            processing_queue.push_back(std::move(frame.node));
            stack.pop_back();
            continue;
        }
        std::shared_ptr<NodeOp> child = frame.children[--frame.next];
        if (!child) continue;
        if (!reached.insert(child.get()).second) {
            if (trace && queued_ids.count(child->node_id) != 0)
                Logging::logger.log(Logging::kTrace, "already added {}", child->get_name_with_id());
            continue;
        }
        arrive(child);  // may reallocate the stack: `frame` is not used after this
    }
}

void GraphEvaluatorImpl::add_parent(const std::shared_ptr<NodeOp>& child, const std::shared_ptr<NodeOp>& parent) {
    parents[child->node_id].push_back(parent);
    ++waiting_parents[child->node_id];
}

bool GraphEvaluatorImpl::all_parents_evaluated(const std::shared_ptr<NodeOp>& child) {
    if (Logging::logger.logging_at(Logging::kTrace)) {
        const auto found = parents.find(child->node_id);
        const std::size_t count = found == parents.end() ? 0 : found->second.size();
        Logging::logger.log(Logging::kTrace, "found {} parent(s)", count);
        for (std::size_t i = 0; i < count; ++i) {
            const std::shared_ptr<NodeOp> parent = found->second[i].lock();
            if (!parent)
                Logging::logger.log(Logging::kTrace, "parent already destroyed");
            else if (evaluated_ids.count(parent->node_id) == 0)
                Logging::logger.log(Logging::kTrace, "parent {} not evaluated", parent->get_type_name());
            else
                Logging::logger.log(Logging::kTrace, "parent {} evaluated", parent->get_type_name());
        }
    }
    const auto waiting = waiting_parents.find(child->node_id);
    return waiting == waiting_parents.end() || waiting->second == 0;
}

void GraphEvaluatorImpl::release_children_results(const std::shared_ptr<NodeOp>& node) {
    release_results_of(*node, distinct(node->get_eval_children()));
}

void GraphEvaluatorImpl::release_results_of(const NodeOp& node, std::vector<std::shared_ptr<NodeOp>> children) {
    const bool trace = Logging::logger.logging_at(Logging::kTrace);
    std::size_t noted = 0;  // the children to free are moved to the front of the list
    for (std::size_t i = 0; i < children.size(); ++i) {
        if (trace) Logging::logger.log(Logging::kTrace, "check to delete child {}", children[i]->get_name_with_id());
        if (all_parents_evaluated(children[i])) {
            if (trace)
                Logging::logger.log(Logging::kTrace, "{} -> {} all parents evaluated", node.get_type_name(),
                                    children[i]->get_type_name());
            children[noted++] = children[i];
        } else if (trace) {
            Logging::logger.log(Logging::kTrace, "{} -> {} not all parents evaluated", node.get_type_name(),
                                children[i]->get_type_name());
        }
    }
    for (std::size_t i = 0; i < noted; ++i) children[i]->release_result();
}

StepStatus GraphEvaluatorImpl::run_steps(const StepHooks& hooks) {
    while (!processing_queue.empty()) {
        if (hooks.cancel != nullptr && hooks.cancel->should_cancel()) return STEP_STOPPED;
        int step;
        {
            const ml_core::CancelScope scope(hooks.cancel);
            step = evaluate_next();
        }
        if (step != STEP_DONE && step != STEP_MORE) return static_cast<StepStatus>(step);
        if (hooks.progress) hooks.progress(nodes_processed, nodes_total);
    }
    return STEP_DONE;
}

EvaluationResult GraphEvaluatorImpl::evaluate(const std::shared_ptr<ml_core::ProgressCallback>& callback) {
    nodes_total = static_cast<std::int64_t>(processing_queue.size());
    Logging::logger.log(Logging::kTrace, "2Nodes total: {}", nodes_total);
    StepHooks hooks;
    hooks.cancel = callback.get();
    hooks.progress = [&callback](std::int64_t processed, std::int64_t total) {
        if (callback) {
            Logging::logger.log(Logging::kTrace, "Setting nodes total in evaluator: {}", total);
            callback->set_nodes_processed(static_cast<int>(processed), static_cast<int>(total));
            callback->on_progress();
        }
        Logging::logger.log(Logging::kTrace, "Nodes not set in evaluator: {}", total);
    };
    switch (run_steps(hooks)) {
        case STEP_DONE:
        case STEP_MORE: return get_result();
        case STEP_STOPPED:
            Logging::logger.log(Logging::kInfo, "evaluation cancelled before {}, {} of {} nodes evaluated",
                                processing_queue.front()->get_name_with_id(), nodes_processed, nodes_total);
            return stopped(ml_core::ReturnCode::CANCELLED);
        case STEP_NEEDS_DATA:
            Logging::logger.log(Logging::kError, "evaluation stopped: {} has no data in worker mode",
                                processing_queue.front()->get_name_with_id());
            return stopped(ml_core::ReturnCode::ERROR);
        case STEP_ERROR:
            Logging::logger.log(Logging::kError, "evaluation stopped: {} reported an error",
                                processing_queue.front()->get_name_with_id());
            return stopped(ml_core::ReturnCode::ERROR);
        case STEP_CANCELLED: break;
    }
    Logging::logger.log(Logging::kInfo, "evaluation cancelled by {}", processing_queue.front()->get_name_with_id());
    return stopped(ml_core::ReturnCode::CANCELLED);
}

int GraphEvaluatorImpl::evaluate_next() {
    const std::shared_ptr<NodeOp> node = processing_queue.front();
    if (worker_mode && node->is_fetcher() && !node->has_result()) return STEP_NEEDS_DATA;
    std::vector<std::shared_ptr<NodeOp>> released;
    const ml_core::ReturnCode code = logging_failure("evaluation of", *node, [&] {
        if (!node->has_result())
            check_size_cap(*node, size_cap > 0 ? size_cap : result_size_cap(), node == root ? root_copies : 0);
        return run_front(node, released).first;
    });
    if (code == ml_core::ReturnCode::ERROR) return STEP_ERROR;
    if (code == ml_core::ReturnCode::CANCELLED) return STEP_CANCELLED;
    evaluated_ids.insert(node->node_id);
    ++nodes_processed;
    for (const std::shared_ptr<NodeOp>& child : distinct(node->get_eval_children())) {
        const auto waiting = waiting_parents.find(child->node_id);
        if (waiting != waiting_parents.end() && waiting->second > 0) --waiting->second;
    }
    release_results_of(*node, distinct(std::move(released)));
    processing_queue.pop_front();
    return processing_queue.empty() ? STEP_DONE : STEP_MORE;
}

void GraphEvaluatorImpl::plan_one_pass_chain(const std::shared_ptr<NodeOp>& bottom) {
    std::optional<ml_core::ConversionStep> step = runs::conversion_step(*bottom);
    if (!step) return;
    const std::vector<std::shared_ptr<NodeOp>> inputs = bottom->get_eval_children();
    if (inputs.size() != 1 || !inputs[0] || !inputs[0]->result || !inputs[0]->result->is_tensor()) return;
    std::vector<std::shared_ptr<NodeOp>> chain{bottom};
    std::vector<ml_core::ConversionStep> steps{*step};
    for (std::shared_ptr<NodeOp> node = bottom; node != root && !node->use_result_cache;) {
        const auto found = parents.find(node->node_id);
        if (found == parents.end() || found->second.size() != 1) break;
        const std::shared_ptr<NodeOp> parent = found->second.front().lock();
        if (!parent || !(step = runs::conversion_step(*parent))) break;
        const std::vector<std::shared_ptr<NodeOp>> children = parent->get_eval_children();
        if (children.size() != 1 || children[0] != node) break;
        chain.push_back(parent);
        steps.push_back(*step);
        node = parent;
    }
    if (chain.size() < 2) return;
    const ml_core::QueltTensor input = inputs[0]->result->get_tensor();
    std::size_t length = chain.size();
    while (length >= 2 && !ml_core::converts_in_one_pass(input, {steps.begin(), steps.begin() + length})) --length;
    if (length < 2) return;
    steps.resize(length);
    for (std::size_t i = 0; i + 1 < length; ++i) folded_ids.insert(chain[i]->node_id);
    one_pass_chains[chain[length - 1]->node_id] = OnePassChain{inputs[0], *inputs[0]->result, std::move(steps)};
    if (Logging::logger.logging_at(Logging::kDebug))
        Logging::logger.log(Logging::kDebug, "{} conversions from {} up to {} run in one pass", length,
                            bottom->get_name_with_id(), chain[length - 1]->get_name_with_id());
}

NodeOp::RunResult GraphEvaluatorImpl::run_front(const std::shared_ptr<NodeOp>& node,
                                                std::vector<std::shared_ptr<NodeOp>>& released) {
    if (folded_ids.count(node->node_id) == 0 && one_pass_chains.count(node->node_id) == 0) plan_one_pass_chain(node);
    if (folded_ids.erase(node->node_id) != 0) {
        ++nodes_folded;
        return {ml_core::ReturnCode::OK, ml_core::QueltIValue(nullptr)};
    }
    released = node->get_eval_children();
    const auto planned = one_pass_chains.find(node->node_id);
    if (planned == one_pass_chains.end()) return node->evaluate();
    const OnePassChain chain = std::move(planned->second);
    one_pass_chains.erase(planned);
    released.push_back(chain.input_node);
    if (Logging::logger.logging_at(Logging::kInfo))
        Logging::logger.log(Logging::kInfo, "        -> {}", node->get_name_with_id());
    std::optional<ml_core::QueltTensor> value = ml_core::convert_in_one_pass(chain.input.get_tensor(), chain.steps);
    if (!value) ml_core::raise_logged("a planned one-pass conversion does not apply");  // planned on the same value
    return node->keep_outcome({ml_core::ReturnCode::OK, ml_core::QueltIValue(*std::move(value))});
}

EvaluationResult GraphEvaluatorImpl::get_result() {
    return EvaluationResult{root->hash(), root->get_result(), ml_core::ReturnCode::OK};
}

std::shared_ptr<NodeOp> GraphEvaluatorImpl::get_pending_fetcher() {
    for (const std::shared_ptr<NodeOp>& node : processing_queue)
        if (node->is_fetcher() && !node->has_result()) return node;
    return nullptr;
}

std::shared_ptr<RawMemoryObject> raw_memory_of(const ml_core::QueltTensor& tensor, const ml_core::QueltHash& hash,
                                               bool copy) {
    // Dense row-major data in the order of the tensor's sizes, which is the order its label
    // names, whatever strides the value had (a permuted BHWC view, for example).
    const at::Tensor dense = tensor.tensor.contiguous();
    const RawMemoryMetadata metadata(tensor.order, ml_core::get_data_type(dense), tensor.color_format,
                                     tensor.value_range, ml_core::get_sizes(dense), hash, ml_core::get_device(dense));
    if (copy) return std::make_shared<RawMemoryObject>(dense.data_ptr(), metadata, true);
    return std::shared_ptr<RawMemoryObject>(new RawMemoryObject(dense.data_ptr(), metadata, false),
                                            [dense](RawMemoryObject* object) { delete object; });
}

// ---- GraphEvaluator ----

namespace {

std::shared_ptr<NodeOp> evaluable_root(const std::shared_ptr<ops::BaseOp>& op) {
    std::shared_ptr<NodeOp> root = op ? std::dynamic_pointer_cast<NodeOp>(op->node) : nullptr;
    if (!root) ml_core::raise_logged("the graph evaluator needs the handle of an evaluable node");
    return root;
}

bool is_defined_tensor(const ml_core::QueltIValue& value) {
    return value.is_tensor() && value.get_tensor().tensor.defined();
}

// Evaluates the graph and hands out the root's value through `take` when `accepts` takes its
// kind. A stopped evaluation gives its code; a value of another kind logs what it is and gives
// ERROR.
template <typename T, typename Accepts, typename Take>
std::pair<ml_core::ReturnCode, T> evaluate_as(GraphEvaluatorImpl& impl,
                                              const std::shared_ptr<ml_core::ProgressCallback>& callback,
                                              const char* wanted, Accepts accepts, Take take) {
    const EvaluationResult result = impl.evaluate(callback);
    if (result.code != ml_core::ReturnCode::OK) return {result.code, T()};
    if (!accepts(result.value)) {
        Logging::logger.log(Logging::kError, "the graph's result is {}, not {}", result.value.type_name(), wanted);
        return {ml_core::ReturnCode::ERROR, T()};
    }
    return {ml_core::ReturnCode::OK, take(result)};
}

}  // namespace

GraphEvaluator::GraphEvaluator(std::shared_ptr<ops::BaseOp> op, bool worker_mode)
    : impl(std::make_unique<GraphEvaluatorImpl>(evaluable_root(op), worker_mode)) {}

GraphEvaluator::~GraphEvaluator() = default;

std::pair<ml_core::ReturnCode, std::shared_ptr<RawMemoryObject>> GraphEvaluator::evaluateToRawMemory(
    std::shared_ptr<ml_core::ProgressCallback> callback) {
    impl->root_copies = 1;  // the raw memory owns a copy of the root's tensor
    return evaluate_as<std::shared_ptr<RawMemoryObject>>(
        *impl, callback, "a tensor", is_defined_tensor, [&](const EvaluationResult& result) {
            return logging_failure("raw memory of", *impl->root,
                                   [&] { return raw_memory_of(result.value.get_tensor(), result.hash, true); });
        });
}

std::pair<ml_core::ReturnCode, cv::Mat> GraphEvaluator::evaluateToCVMat() {
    // to_cv_mat copies the data: the matrix shares nothing with the graph.
    impl->root_copies = 1;
    return evaluate_as<cv::Mat>(*impl, nullptr, "a tensor", is_defined_tensor, [&](const EvaluationResult& result) {
        return logging_failure("matrix of", *impl->root, [&] { return ml_core::to_cv_mat(result.value.get_tensor()); });
    });
}

std::pair<ml_core::ReturnCode, std::vector<std::int64_t>> GraphEvaluator::evaluateToIntList() {
    impl->root_copies = 0;
    return evaluate_as<std::vector<std::int64_t>>(
        *impl, nullptr, "an integer list", [](const ml_core::QueltIValue& value) { return value.is_int_list(); },
        [](const EvaluationResult& result) { return result.value.get_int_list(); });
}

std::pair<ml_core::ReturnCode, std::string> GraphEvaluator::evaluateToString() {
    impl->root_copies = 0;
    return evaluate_as<std::string>(
        *impl, nullptr, "a string", [](const ml_core::QueltIValue& value) { return value.is_string(); },
        [](const EvaluationResult& result) { return result.value.get_string(); });
}

std::string GraphEvaluator::to_dot_string() { return make_dot_string(impl->root); }

void GraphEvaluator::to_dot_file(const std::filesystem::path& path) { write_dot_file(path, impl->root); }

}  // namespace computation_graph
}  // namespace quelt
