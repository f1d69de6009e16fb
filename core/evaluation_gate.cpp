#include "core/evaluation_gate.hpp"

#include <atomic>

#include "quelt/core/error.hpp"

#if QUELT_WITH_EVALUATION
namespace quelt {

namespace {

std::atomic<std::uint64_t> gates_made{0};

}  // namespace

EvaluationGate::EvaluationGate(Made) : age_(gates_made.fetch_add(1)) {}

std::shared_ptr<EvaluationGate> EvaluationGate::make() { return std::make_shared<EvaluationGate>(Made{}); }

// Every gate on the way is pointed at the root found, which is older than each of them, so the
// next search from there takes one step.
std::shared_ptr<EvaluationGate> EvaluationGate::root_of(std::shared_ptr<EvaluationGate> gate) {
    if (!gate->joined_.load(std::memory_order_acquire)) return gate;
    std::vector<std::shared_ptr<EvaluationGate>> path;
    for (std::shared_ptr<EvaluationGate> up = std::atomic_load(&gate->parent_); up;
         up = std::atomic_load(&gate->parent_)) {
        path.push_back(gate);
        gate = std::move(up);
    }
    if (path.size() > 1)
        for (std::size_t i = 0; i + 1 < path.size(); ++i) std::atomic_store(&path[i]->parent_, gate);
    return gate;
}

// The younger root is joined into the older one, holding the younger's lock so that no
// evaluation runs under it meanwhile: one that held it has ended, and one that takes it next
// finds it joined and moves on to the older root.
std::shared_ptr<EvaluationGate> EvaluationGate::unite(const std::shared_ptr<EvaluationGate>& a,
                                                      const std::shared_ptr<EvaluationGate>& b) {
    for (;;) {
        std::shared_ptr<EvaluationGate> first = root_of(a), second = root_of(b);
        if (first == second) return first;
        if (first->age_ > second->age_) std::swap(first, second);
        const std::lock_guard<std::recursive_mutex> lock(second->mutex_);
        if (std::atomic_load(&second->parent_)) continue;  // joined meanwhile: find the roots again
        // Taking the lock succeeded, so a hold on it can only be this thread's own.
        if (second->holds_ > 0)
            ml_core::raise_logged(
                "a node over two graphs cannot be built while one of them is evaluated on the same thread");
        std::atomic_store(&second->parent_, first);
        second->joined_.store(true, std::memory_order_release);
        return first;
    }
}

// The gate that the children share, their gates joined when they differ; empty when none has one.
template <typename Children, typename GateOf>
std::shared_ptr<EvaluationGate> EvaluationGate::join_children(const Children& children, GateOf gate_of) {
    std::shared_ptr<EvaluationGate> gate;
    for (const auto& child : children) {
        const std::shared_ptr<EvaluationGate>* child_gate = child ? gate_of(*child) : nullptr;
        if (child_gate == nullptr || !*child_gate || *child_gate == gate) continue;
        gate = gate ? unite(gate, *child_gate) : *child_gate;
    }
    return gate ? root_of(std::move(gate)) : make();
}

std::shared_ptr<EvaluationGate> EvaluationGate::join(const NodeList& children) {
    return join_children(children, [](NodeOp& child) { return &child.evaluation_gate; });
}

// Every child of an evaluable node is one: the node parameters hold evaluable nodes.
std::shared_ptr<EvaluationGate> EvaluationGate::join(const std::vector<BaseNodeOp*>& children) {
    return join_children(children, [](BaseNodeOp& child) { return &static_cast<NodeOp&>(child).evaluation_gate; });
}

EvaluationGate::Turn EvaluationGate::take(const std::shared_ptr<EvaluationGate>& gate) {
    if (!gate) return Turn();
    for (;;) {
        std::shared_ptr<EvaluationGate> root = root_of(gate);
        root->mutex_.lock();
        if (!std::atomic_load(&root->parent_)) {
            ++root->holds_;
            return Turn(std::move(root));
        }
        root->mutex_.unlock();  // joined into another while this thread waited
    }
}

EvaluationGate::Turn::~Turn() {
    if (!gate_) return;
    --gate_->holds_;
    gate_->mutex_.unlock();
}

EvaluationGate::Turn::Turn(Turn&& other) noexcept : gate_(std::move(other.gate_)) { other.gate_.reset(); }

EvaluationGate::Stamp EvaluationGate::Turn::stamp() const { return gate_ ? Stamp{gate_, gate_->changes_} : Stamp{}; }

EvaluationGate::Stamp EvaluationGate::Turn::change() {
    if (gate_) ++gate_->changes_;
    return stamp();
}

}  // namespace quelt
#endif
