/*
 * Evaluates a graph of nodes from its inputs up to its root and hands out the root's value as raw
 * memory, a matrix, an integer list or a string. The constructor walks the graph into a queue in
 * which a node stands behind the children it needs. run_steps then takes the front node again and
 * again through evaluate_next, which checks the size cap, runs the node and frees children that no
 * parent waits for. Slots, links and queue positions refer to each other by index. A run of
 * conversion nodes may be planned as one chain, computed at its top's turn. The root's gate is
 * held during an evaluation, and a changed stamp makes the queue be built again.
 */
#include "quelt/evaluation/graph_evaluator.hpp"

#include <optional>

#include "core/graph_walk.hpp"
#include "core/block_pool.hpp"
#include "core/size_cap.hpp"
#include "evaluation/cancellation.hpp"
#include "evaluation/runs/run_support.hpp"
#include "inference/runners/model_runner.hpp"
#include "tensor/compute_threads.hpp"
#include "tensor/cv_mat.hpp"
#include "evaluation/graph_evaluator_impl.hpp"
#include "quelt/core/error.hpp"
#include "quelt/core/raw_memory_impl.hpp"
#include "quelt/core/size_cap.hpp"
#include "quelt/logging.hpp"

namespace quelt {
namespace computation_graph {

namespace {

// A library's failure (libtorch, OpenCV, the standard library) leaves the evaluator as the
// engine's failure: one text naming the operation and the library's reason, without the C++
// backtrace libtorch puts in its texts, which only the debug level shows.
[[noreturn]] void raise_library_failure(const char* doing, NodeOp& node, const std::exception& error) {
    const std::string reason = ml_core::failure_text(error);
    // The library's full text gets a debug line when failure_text shortened it; when both are the
    // same, the raise below already says it all.
    if (reason != error.what() && Logging::logger.logging_at(Logging::kDebug))
        Logging::logger.log(Logging::kDebug, "{} {} failed: {}", doing, node.get_name_with_id(), error.what());
    ml_core::raise_logged("{} {} failed: {}", doing, operation_name(node), reason);
}

// Lets a failure leave the evaluator with what it was doing said once in the log. A failure the
// engine raised is in the log already, and only the node is added; a text meant for the end user
// and a cancel go on unchanged; a library's failure is raised again as raise_library_failure says.
template <typename F>
auto logging_failure(const char* doing, NodeOp& node, F&& f) -> decltype(f()) {
    try {
        return f();
    } catch (const ml_core::InterruptCancelException&) {
        // This clause stands before the general one so that a cancel passes through without being
        // logged as a failure.
        throw;
    } catch (const std::exception& error) {
        if (ml_core::is_logged(error)) {
            Logging::logger.log(Logging::kInfo, "{} {} failed", doing, node.get_name_with_id());
            throw;
        }
        // raise_library_failure does not return, so the lines below it are reached just by a text
        // meant for the end user that is not in the log yet.
        if (dynamic_cast<const ml_core::MessageToUserException*>(&error) == nullptr)
            raise_library_failure(doing, node, error);
        Logging::logger.log(Logging::kError, "{} {} failed: {}", doing, node.get_name_with_id(), error.what());
        throw;
    }
}

// The hash and the value are placeholders here, so a caller has to look at the code before it uses
// either.
EvaluationResult stopped(ml_core::ReturnCode code) {
    return EvaluationResult{ml_core::QueltHash(), ml_core::QueltIValue(nullptr), code};
}

}  // namespace

// ---- GraphEvaluatorImpl ----

GraphEvaluatorImpl::GraphEvaluatorImpl(std::shared_ptr<NodeOp> root_node, bool worker)
    : root(std::move(root_node)), worker_mode(worker) {
    // The turn lasts until the constructor ends, so the nodes' results do not change under the
    // walk through another evaluation that takes the same gate. An empty root takes a turn on no
    // gate and leaves the queue empty.
    const EvaluationGate::Turn turn = EvaluationGate::take(root ? root->evaluation_gate : nullptr);
    build_processing_queue(root);
    // The stamp marks the state of the nodes that the queue was built on; take_turn compares it
    // later to see whether that state still holds.
    stamp = turn.stamp();
    nodes_total = static_cast<std::int64_t>(processing_queue.size());
    Logging::logger.log(Logging::kTrace, "1Nodes total: {}", nodes_total);
}

EvaluationGate::Turn GraphEvaluatorImpl::take_turn() {
    EvaluationGate::Turn turn = EvaluationGate::take(root ? root->evaluation_gate : nullptr);
    // The rebuild runs the constructor, which takes the same gate while this turn is held, so it
    // relies on the gate letting its holder in again.
    if (turn.stamp() != stamp) {
        Logging::logger.log(Logging::kDebug, "{} was evaluated meanwhile; its queue is built again",
                            root->get_name_with_id());
        // The assignment below replaces every member, so the caller's settings are kept aside and
        // put back. A new setting on the struct has to be carried over here too, or a rebuild
        // silently resets it. The counts, the slots and the planned chains are meant to start
        // afresh.
        const std::int64_t cap = size_cap;
        const int copies = root_copies;
        const bool to_raw_memory = copy_root_to_raw_memory;
        *this = GraphEvaluatorImpl(root, worker_mode);
        size_cap = cap;
        root_copies = copies;
        copy_root_to_raw_memory = to_raw_memory;
    }
    // Moving the stamp tells the other evaluations under this gate that their queues may be out of
    // date, while this one keeps the new stamp and finds its own queue valid at its next turn.
    stamp = turn.change();
    return turn;
}

// A root R with children A and B that both use C, none holding a result, gets the slots R 0, A 1,
// B 2, C 3. B is taken first and leads to C, so C and B are queued; A then finds C already arrived
// and is queued, and R comes last: C, B, A, R. The explicit stack keeps deep graphs off the call
// stack.
void GraphEvaluatorImpl::build_processing_queue(const std::shared_ptr<NodeOp>& start) {
    if (!start) return;
    const bool trace = Logging::logger.logging_at(Logging::kTrace);
    NodeIndex index;  // slots by node address
    // The children of the nodes on the walk's path, repeats included, as slots: each frame's
    // children are walked from last to first and popped when the frame is done.
    std::vector<std::int32_t> walk;
    struct Frame {
        std::int32_t slot;
        std::size_t begin;  // its children: walk[begin, next)
        std::size_t next;   // walk[next - 1] is taken next; begin when all are placed
    };
    std::vector<Frame> stack;
    // Room for a small graph from the start: one allocation per list instead of a few as each grows.
    constexpr std::size_t kSmallGraph = 8;
    walk.reserve(kSmallGraph);
    stack.reserve(kSmallGraph);
    slots.reserve(kSmallGraph);
    child_slots.reserve(kSmallGraph);
    links.reserve(kSmallGraph);
    queue_slots.reserve(kSmallGraph);

    // The slot of a node, made when the node is new.
    const auto slot_of = [&](std::shared_ptr<NodeOp>&& node) {
        // The next free slot number is offered for the address; getting that number back means the
        // node is new, and its slot must be appended before the next lookup. The slot keeps the
        // node alive, so its address cannot come to stand for another node during the walk.
        const std::int32_t slot = index.find_or_add(node.get(), static_cast<std::int32_t>(slots.size()));
        if (slot == static_cast<std::int32_t>(slots.size())) {
            slots.emplace_back();
            slots.back().node = std::move(node);
        }
        return slot;
    };
    // Looks at a node for the first time: pushes a frame when it has to run.
    const auto arrive = [&](std::int32_t slot) {
        slots[slot].arrived = true;
        // This reference is to the node itself and stays valid when slot_of makes the slot list
        // grow below; the slot is looked up by index each time for the same reason.
        NodeOp& node = *slots[slot].node;
        node.load_from_cache();
        if (node.has_result()) {
            if (trace)
                Logging::logger.log(Logging::kTrace, "already evaluated {}, don't add to processing queue",
                                    node.get_name_with_id());
            return;
        }
        if (trace) Logging::logger.log(Logging::kTrace, "add to processing queue {}", node.get_name_with_id());
        slots[slot].queued = true;
        std::vector<std::shared_ptr<NodeOp>> children = node.get_eval_children();
        const std::size_t begin = walk.size();
        // All children are entered in this one call, before the walk goes into any of them, so a
        // begin and an end are enough to describe them in the shared list.
        slots[slot].children_begin = static_cast<std::int32_t>(child_slots.size());
        // For the children A, B, A the walk gets three entries but child_slots two, and A counts
        // this parent once. That matters at the parent's turn, which lowers A's waiting count a
        // single time.
        for (std::shared_ptr<NodeOp>& child : children) {
            if (!child) continue;
            const std::int32_t child_slot = slot_of(std::move(child));
            walk.push_back(child_slot);
            // A repeated child was linked at its first entry; that entry was the last link made.
            if (slots[child_slot].last_link >= 0 && links[slots[child_slot].last_link].parent == slot) continue;
            add_parent(child_slot, slot);
            child_slots.push_back(child_slot);
        }
        slots[slot].children_end = static_cast<std::int32_t>(child_slots.size());
        // A node without children gets a frame too, with begin equal to next, and is queued at the
        // loop's next round.
        stack.push_back(Frame{slot, begin, walk.size()});
    };

    slot_of(std::shared_ptr<NodeOp>(start));
    // The root is the first node entered, so its slot is 0. If it already holds a result no frame
    // is pushed, and the queue stays empty.
    arrive(0);
    while (!stack.empty()) {
        Frame& frame = stack.back();
        if (frame.next == frame.begin) {
            processing_queue.push_back(slots[frame.slot].node);
            queue_slots.push_back(frame.slot);
            // Dropping this node's entries makes the entries of the frame below it the end of the
            // list again.
            walk.resize(frame.begin);
            stack.pop_back();
            continue;
        }
        const std::int32_t child = walk[--frame.next];
        if (slots[child].arrived) {
            if (trace && slots[child].queued)
                Logging::logger.log(Logging::kTrace, "already added {}", slots[child].node->get_name_with_id());
            continue;
        }
        arrive(child);  // may reallocate the stack: `frame` is not used after this
    }
}

// Appends the link at the end of the child's list, so that parents() gives them in the order they
// were made. parent_count stays as it is afterwards, while waiting falls with each parent's turn.
void GraphEvaluatorImpl::add_parent(std::int32_t child, std::int32_t parent) {
    Slot& slot = slots[child];
    const std::int32_t link = static_cast<std::int32_t>(links.size());
    links.push_back(Link{parent, -1});
    if (slot.last_link < 0)
        slot.first_link = link;
    else
        links[slot.last_link].next = link;
    slot.last_link = link;
    ++slot.parent_count;
    ++slot.waiting;
}

bool GraphEvaluatorImpl::all_parents_evaluated(std::int32_t child) const {
    const Slot& slot = slots[child];
    // The walk over the parents serves the trace alone; the answer comes from the count.
    if (Logging::logger.logging_at(Logging::kTrace)) {
        Logging::logger.log(Logging::kTrace, "found {} parent(s)", slot.parent_count);
        for (std::int32_t link = slot.first_link; link >= 0; link = links[link].next) {
            const Slot& parent = slots[links[link].parent];
            if (!parent.evaluated && parent.queued)
                Logging::logger.log(Logging::kTrace, "parent {} not evaluated", parent.node->get_type_name());
            else
                Logging::logger.log(Logging::kTrace, "parent {} evaluated", parent.node->get_type_name());
        }
    }
    return slot.waiting == 0;
}

// Needs the waiting counts lowered for this slot's turn beforehand, as evaluate_next does. A child
// that another parent still waits for keeps its result. The root has no parent and so is not freed
// here, which lets get_result read it after the run.
void GraphEvaluatorImpl::release_children_results(std::int32_t slot, std::int32_t also) {
    const bool trace = Logging::logger.logging_at(Logging::kTrace);
    const NodeOp& node = *slots[slot].node;
    // The children to free, noted before any is freed.
    std::int32_t noted[8];
    // The first eight children are noted in the array and further ones here, so a node with few
    // children costs no allocation.
    std::vector<std::int32_t> more;
    std::size_t count = 0;
    const auto check = [&](std::int32_t child) {
        const NodeOp& child_node = *slots[child].node;
        if (trace) Logging::logger.log(Logging::kTrace, "check to delete child {}", child_node.get_name_with_id());
        if (all_parents_evaluated(child)) {
            if (trace)
                Logging::logger.log(Logging::kTrace, "{} -> {} all parents evaluated", node.get_type_name(),
                                    child_node.get_type_name());
            if (count < 8)
                noted[count++] = child;
            else
                more.push_back(child);
        } else if (trace) {
            Logging::logger.log(Logging::kTrace, "{} -> {} not all parents evaluated", node.get_type_name(),
                                child_node.get_type_name());
        }
    };
    for (std::int32_t i = slots[slot].children_begin; i < slots[slot].children_end; ++i) check(child_slots[i]);
    if (also >= 0) check(also);
    for (std::size_t i = 0; i < count; ++i) slots[noted[i]].node->release_result();
    for (const std::int32_t child : more) slots[child].node->release_result();
}

std::map<int, std::vector<std::weak_ptr<NodeOp>>> GraphEvaluatorImpl::parents() const {
    std::map<int, std::vector<std::weak_ptr<NodeOp>>> out;
    for (const Slot& slot : slots) {
        // A node without a linked parent, such as the root, gets no entry. The lists hold weak
        // pointers, so the map keeps no parent alive.
        if (slot.first_link < 0) continue;
        std::vector<std::weak_ptr<NodeOp>>& list = out[slot.node->node_id];
        for (std::int32_t link = slot.first_link; link >= 0; link = links[link].next)
            list.push_back(slots[links[link].parent].node);
    }
    return out;
}

StepStatus GraphEvaluatorImpl::run_steps(const StepHooks& hooks) {
    // The threads its kernels and models compute on fit the CPUs the process may use now.
    ml_core::fit_compute_threads();
    // An empty queue gives STEP_DONE at once and calls neither hook. This is what a second
    // evaluation finds when nothing else ran under the gate since the first one finished.
    while (!processing_queue.empty()) {
        if (hooks.cancel != nullptr && hooks.cancel->should_cancel()) return STEP_STOPPED;
        int step;
        {
            // The scope covers just this one step, so the progress hook below runs outside it.
            const ml_core::CancelScope scope(hooks.cancel);
            step = evaluate_next();
        }
        // A step that stops leaves its node at the front of the queue, so the caller can name that
        // node and a later run begins with it again.
        if (step != STEP_DONE && step != STEP_MORE) return static_cast<StepStatus>(step);
        if (hooks.progress) hooks.progress(nodes_processed, nodes_total);
    }
    return STEP_DONE;
}

EvaluationResult GraphEvaluatorImpl::evaluate(const std::shared_ptr<ml_core::ProgressCallback>& callback) {
    // The turn is held until the function returns, so the root's result is copied out before
    // another evaluation under the gate can free it.
    const EvaluationGate::Turn turn = take_turn();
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
    // The stop cases may read the front of the queue because a stopped run still has its node
    // there.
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
        // Here the front node itself reported the cancel when it ran, whereas STEP_STOPPED comes
        // from the cancel hook before the node was started.
        case STEP_CANCELLED: break;
    }
    Logging::logger.log(Logging::kInfo, "evaluation cancelled by {}", processing_queue.front()->get_name_with_id());
    return stopped(ml_core::ReturnCode::CANCELLED);
}

int GraphEvaluatorImpl::evaluate_next() {
    const std::int32_t slot = queue_slots[queue_front];
    NodeOp& node = *slots[slot].node;
    // Returning before anything has changed lets the caller give the fetcher its data and take the
    // same step again.
    if (worker_mode && node.is_fetcher() && !node.has_result()) return STEP_NEEDS_DATA;
    std::int32_t also = -1;
    bool folded = false;
    const ml_core::ReturnCode code = logging_failure("evaluation of", node, [&] {
        // A positive cap of this evaluator goes before the process's cap. The further copies count
        // for the root alone: evaluateToRawMemory sets one, so the root is checked with one copy
        // more than the other nodes. A node that already holds its result is not checked.
        if (!node.has_result())
            check_size_cap(node, size_cap > 0 ? size_cap : result_size_cap(),
                           slots[slot].node == root ? root_copies : 0);
        return run_front(slot, also, folded);
    });
    // Both returns come before the bookkeeping below, so the counts, the links and the queue stay
    // as they were before the step.
    if (code == ml_core::ReturnCode::ERROR) return STEP_ERROR;
    if (code == ml_core::ReturnCode::CANCELLED) return STEP_CANCELLED;
    slots[slot].evaluated = true;
    ++nodes_processed;
    // The counts fall before the release, which frees a child once its count is zero. A child C
    // with the parents B and A starts at 2; after B's turn it is at 1 and keeps its result, after
    // A's it is at 0 and is freed. Folded nodes lower their children's counts as well.
    for (std::int32_t i = slots[slot].children_begin; i < slots[slot].children_end; ++i) {
        Slot& child = slots[child_slots[i]];
        if (child.waiting > 0) --child.waiting;
    }
    // A folded node's inputs are freed at its top's turn.
    if (!folded) release_children_results(slot, also);
    processing_queue.pop_front();
    // Moves together with the pop above: queue_slots[queue_front] has to be the slot of the
    // queue's front node.
    ++queue_front;
    return processing_queue.empty() ? STEP_DONE : STEP_MORE;
}

void GraphEvaluatorImpl::plan_one_pass_chain(std::int32_t bottom) {
    std::optional<ml_core::ConversionStep> step = runs::conversion_step(*slots[bottom].node);
    if (!step) return;
    const std::vector<std::shared_ptr<NodeOp>> inputs = slots[bottom].node->get_eval_children();
    // Whether one pass gives the exact result is decided on the actual input value, so the single
    // input must hold a tensor by now.
    if (inputs.size() != 1 || !inputs[0] || !inputs[0]->result || !inputs[0]->result->is_tensor()) return;
    std::vector<std::int32_t> chain{bottom};
    std::vector<ml_core::ConversionStep> steps{*step};
    // The climb ends at the root or at a node tagged for caching, since their results are needed.
    // Such a node may be the top of a chain, but it is not folded.
    for (std::int32_t at = bottom; slots[at].node != root && !slots[at].node->use_result_cache;) {
        // A second parent would need this node's own result, which a folded node does not have.
        // With one parent, the first link is that parent.
        if (slots[at].parent_count != 1) break;
        const std::int32_t parent = links[slots[at].first_link].parent;
        if (!(step = runs::conversion_step(*slots[parent].node))) break;
        const std::vector<std::shared_ptr<NodeOp>> children = slots[parent].node->get_eval_children();
        if (children.size() != 1 || children[0] != slots[at].node) break;
        chain.push_back(parent);
        steps.push_back(*step);
        at = parent;
    }
    if (chain.size() < 2) return;
    const ml_core::QueltTensor input = inputs[0]->result->get_tensor();
    // The longest part is tried first and shortened from the top. If four nodes were found but
    // just the lowest three convert in one pass, the length ends at 3: the first two are folded,
    // the third is the top, and the fourth is planned anew at its own turn from the third's
    // result.
    std::size_t length = chain.size();
    while (length >= 2 && !ml_core::converts_in_one_pass(input, {steps.begin(), steps.begin() + length})) --length;
    if (length < 2) return;
    steps.resize(length);
    for (std::size_t i = 0; i + 1 < length; ++i) slots[chain[i]].folded = true;
    const std::int32_t top = chain[length - 1];
    slots[top].chain_top = true;
    // The bottom has one input, so its range in child_slots has one entry and begin points at it.
    const std::int32_t input_slot = child_slots[slots[bottom].children_begin];
    // Stored under the top's slot, because the plan is next needed when the top reaches the front.
    one_pass_chains[top] = OnePassChain{input_slot, *inputs[0]->result, std::move(steps)};
    if (Logging::logger.logging_at(Logging::kDebug))
        Logging::logger.log(Logging::kDebug, "{} conversions from {} up to {} run in one pass", length,
                            slots[bottom].node->get_name_with_id(), slots[top].node->get_name_with_id());
}

ml_core::ReturnCode GraphEvaluatorImpl::run_front(std::int32_t slot, std::int32_t& also, bool& folded) {
    Slot& front = slots[slot];
    // A node with neither mark may be the bottom of a new chain. Planning can mark this very node
    // as folded, so the marks are tested afterwards; it adds no slots, so `front` stays valid.
    if (!front.folded && !front.chain_top) plan_one_pass_chain(slot);
    if (front.folded) {
        // The node counts as evaluated but gets no result. With `folded` set, evaluate_next does
        // not release its children, and the chain's input stays held until the top has run.
        front.folded = false;
        folded = true;
        ++nodes_folded;
        return ml_core::ReturnCode::OK;
    }
    if (!front.chain_top) return front.node->evaluate_held();
    const auto planned = one_pass_chains.find(slot);
    const OnePassChain chain = std::move(planned->second);
    one_pass_chains.erase(planned);
    front.chain_top = false;
    also = chain.input_slot;
    if (Logging::logger.logging_at(Logging::kInfo))
        Logging::logger.log(Logging::kInfo, "        -> {}", front.node->get_name_with_id());
    const ml_core::QueltTensor& input = chain.input.get_tensor();
    PreparedCopy copy;
    if (copy_root_to_raw_memory && front.node == root) {
        // The result holds as many floats as the input has elements.
        copy.bytes = static_cast<std::size_t>(input.tensor.numel()) * sizeof(float);
        // An input of {1, 3, 4, 5} has 60 elements, which makes a block of 240 bytes with
        // four-byte floats. Without a wanted copy the block stays null.
        copy.block.reset(ml_core::allocate_block(copy.bytes));
    }
    std::optional<ml_core::QueltTensor> value =
        ml_core::convert_in_one_pass(input, chain.steps, ml_core::OnePassForm::BEST, copy.block.get());
    if (!value) ml_core::raise_logged("a planned one-pass conversion does not apply");  // planned on the same value
    if (copy.block) {
        // The address of the result's data ties the copy to this one tensor; raw_memory_copy_of
        // compares it before it uses the block.
        copy.of = value->tensor.data_ptr();
        prepared_copy = std::move(copy);
    }
    return front.node->keep_held({ml_core::ReturnCode::OK, ml_core::QueltIValue(*std::move(value))});
}

EvaluationResult GraphEvaluatorImpl::get_result() {
    return EvaluationResult{root->hash(), root->get_result(), ml_core::ReturnCode::OK};
}

std::shared_ptr<NodeOp> GraphEvaluatorImpl::get_pending_fetcher() {
    // The search runs from the front, so it finds the fetcher at which a run in worker mode would
    // stop first.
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
    // The deleter holds its own handle on the dense tensor, so the memory the object reads is
    // still there when the object is deleted.
    return std::shared_ptr<RawMemoryObject>(new RawMemoryObject(dense.data_ptr(), metadata, false),
                                            [dense](RawMemoryObject* object) { delete object; });
}

// The block comes from allocate_block and has to go back through release_block, not through
// delete.
void GraphEvaluatorImpl::PreparedCopy::Release::operator()(unsigned char* block) const {
    ml_core::release_block(block);
}

std::shared_ptr<RawMemoryObject> raw_memory_copy_of(const ml_core::QueltTensor& tensor, const ml_core::QueltHash& hash,
                                                    GraphEvaluatorImpl::PreparedCopy prepared) {
    const at::Tensor& t = tensor.tensor;
    // The block is taken over only if it was written for exactly these bytes. A root evaluated in
    // the ordinary way left no block, and another address means another tensor. A size that
    // differs rules it out too: 60 elements of a two-byte type are 120 bytes, not the 240 of a
    // float copy. An unused block is freed with `prepared` on return.
    if (!prepared.block || !t.defined() || !t.is_contiguous() || !t.device().is_cpu() || t.data_ptr() != prepared.of ||
        t.nbytes() != prepared.bytes)
        return raw_memory_of(tensor, hash, true);
    const RawMemoryMetadata metadata(tensor.order, ml_core::get_data_type(t), tensor.color_format, tensor.value_range,
                                     ml_core::get_sizes(t), hash, ml_core::get_device(t));
    // The object is created without ownership first, so that the block is still freed by
    // `prepared` if the creation raises. Ownership passes over in the two lines below.
    auto object = std::make_shared<RawMemoryObject>(prepared.block.get(), metadata, false);
    object->get_impl()->owns = true;  // the block is the object's now, released with it
    prepared.block.release();
    return object;
}

// ---- GraphEvaluator ----

namespace {

// An empty handle, a handle without a node and a node that is not a NodeOp all raise here, so an
// evaluator built from a handle has a root.
std::shared_ptr<NodeOp> evaluable_root(const std::shared_ptr<ops::BaseOp>& op) {
    std::shared_ptr<NodeOp> root = op ? std::dynamic_pointer_cast<NodeOp>(op->node) : nullptr;
    if (!root) ml_core::raise_logged("the graph evaluator needs the handle of an evaluable node");
    return root;
}

// A tensor value without data is refused like a value of another kind, before anything reads its
// memory.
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
    // The code is tested before the kind, since a stopped evaluation carries the none value and
    // would otherwise be logged as a wrong result.
    if (result.code != ml_core::ReturnCode::OK) return {result.code, T()};
    if (!accepts(result.value)) {
        Logging::logger.log(Logging::kError, "the graph's result is {}, not {}", result.value.type_name(), wanted);
        return {ml_core::ReturnCode::ERROR, T()};
    }
    // The evaluation's turn on the gate has ended by now, so `take` works on the copy of the value
    // in `result`, not on the node.
    return {ml_core::ReturnCode::OK, take(result)};
}

}  // namespace

GraphEvaluator::GraphEvaluator(std::shared_ptr<ops::BaseOp> op, bool worker_mode)
    : impl(std::make_unique<GraphEvaluatorImpl>(evaluable_root(op), worker_mode)) {}

// Defined here, where GraphEvaluatorImpl is a complete type, as the unique_ptr needs that to
// delete it.
GraphEvaluator::~GraphEvaluator() = default;

std::pair<ml_core::ReturnCode, std::shared_ptr<RawMemoryObject>> GraphEvaluator::evaluateToRawMemory(
    std::shared_ptr<ml_core::ProgressCallback> callback) {
    impl->root_copies = 1;  // the raw memory owns a copy of the root's tensor
    impl->copy_root_to_raw_memory = true;
    // Clears the request on every way out, a raise included, so that a later call for another kind
    // of result does not prepare a copy.
    struct Done {
        GraphEvaluatorImpl& impl;
        ~Done() {
            impl.copy_root_to_raw_memory = false;
            impl.prepared_copy = {};  // a copy nobody took (a stop, a result of another kind) goes back
        }
    } done{*impl};
    return evaluate_as<std::shared_ptr<RawMemoryObject>>(
        *impl, callback, "a tensor", is_defined_tensor, [&](const EvaluationResult& result) {
            // A failure while the raw memory is made is logged with the root's name, like a
            // failure of the evaluation itself.
            return logging_failure("raw memory of", *impl->root, [&] {
                return raw_memory_copy_of(result.value.get_tensor(), result.hash, std::move(impl->prepared_copy));
            });
        });
}

std::pair<ml_core::ReturnCode, cv::Mat> GraphEvaluator::evaluateToCVMat() {
    // to_cv_mat copies the data: the matrix shares nothing with the graph.
    impl->root_copies = 1;
    // Without a callback the run has no cancel hook, and the progress hook just writes its trace
    // line.
    return evaluate_as<cv::Mat>(*impl, nullptr, "a tensor", is_defined_tensor, [&](const EvaluationResult& result) {
        return logging_failure("matrix of", *impl->root, [&] { return ml_core::to_cv_mat(result.value.get_tensor()); });
    });
}

std::pair<ml_core::ReturnCode, std::vector<std::int64_t>> GraphEvaluator::evaluateToIntList() {
    // Set in each of these calls, because a count left by an earlier call on the same evaluator
    // would otherwise still apply to the root.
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
