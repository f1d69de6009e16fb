// Turns for evaluations of nodes that are linked to each other.
//
// An evaluation keeps its state in the nodes it reaches (each node's held result, freed once the
// node's parents have run), so two evaluations that reach one node must not run at once. Each
// node holds the gate of its graph: a node built over children takes their gate, joining their
// gates into one when they had several, and a node without children gets a new one. Every node
// linked to another through child links, in either direction, thus ends under one gate, while
// graphs that share no node keep gates of their own and are evaluated side by side. An
// evaluation takes its root's gate for each of its calls: one lock per call, nothing per node.
//
// Gates joined form a forest in which a gate points at the gate it was joined into, always an
// older one (so no cycle can form); the root of a tree stands for all of it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "quelt/core/node.hpp"

#if QUELT_WITH_EVALUATION
namespace quelt {

class EvaluationGate : public std::enable_shared_from_this<EvaluationGate> {
public:
    // What an evaluation sees when it takes a gate: the gate that stands for its graph and how
    // often evaluations changed the graph's nodes under it. Equal stamps mean that no other
    // evaluation ran in between, so the nodes hold the results the evaluation left them with.
    struct Stamp {
        std::shared_ptr<EvaluationGate> gate;
        std::uint64_t changes = 0;
        bool operator==(const Stamp& other) const { return gate == other.gate && changes == other.changes; }
        bool operator!=(const Stamp& other) const { return !(*this == other); }
    };

    // A turn holds the gate from `take` until it ends; the thread that holds it may take it
    // again (a progress callback that evaluates the same graph). A turn without a gate holds
    // nothing.
    class Turn {
    public:
        Turn() = default;
        ~Turn();
        Turn(Turn&& other) noexcept;
        Turn& operator=(Turn&&) = delete;
        Turn(const Turn&) = delete;
        Turn& operator=(const Turn&) = delete;

        Stamp stamp() const;
        // Notes that this turn changes the nodes' results; returns the stamp that the turn leaves.
        Stamp change();

    private:
        friend class EvaluationGate;
        explicit Turn(std::shared_ptr<EvaluationGate> gate) : gate_(std::move(gate)) {}
        std::shared_ptr<EvaluationGate> gate_;
    };

    // A gate of its own, for a node without children.
    static std::shared_ptr<EvaluationGate> make();
    // The gate of a node built over `children` (empty entries and children without a gate are
    // skipped): the gate they share, their gates joined into one when they differ, a new one when
    // none has a gate. Joining waits while another thread evaluates under the gate being joined
    // into the other. Refused when the calling thread itself evaluates under that gate (a
    // progress callback building over the graph it is called for).
    static std::shared_ptr<EvaluationGate> join(const NodeList& children);
    // The same for children given as plain pointers (all of them evaluable nodes).
    static std::shared_ptr<EvaluationGate> join(const std::vector<BaseNodeOp*>& children);
    // Waits until no other thread holds the gate that stands for `gate`'s graph, then holds it.
    // An empty `gate` gives a turn that holds nothing.
    static Turn take(const std::shared_ptr<EvaluationGate>& gate);

    EvaluationGate(const EvaluationGate&) = delete;
    EvaluationGate& operator=(const EvaluationGate&) = delete;

private:
    struct Made {};

public:
    explicit EvaluationGate(Made);

private:
    // The gate that stands for this one's graph now.
    static std::shared_ptr<EvaluationGate> root_of(std::shared_ptr<EvaluationGate> gate);
    template <typename Children, typename GateOf>
    static std::shared_ptr<EvaluationGate> join_children(const Children& children, GateOf gate_of);
    // Joins the graphs of two gates; returns a gate of the joined graph.
    static std::shared_ptr<EvaluationGate> unite(const std::shared_ptr<EvaluationGate>& a,
                                                 const std::shared_ptr<EvaluationGate>& b);

    const std::uint64_t age_;  // order of making: a gate is only ever joined into an older one
    // The gate this one was joined into; empty while it stands for its graph. Read and written
    // with the atomic shared-pointer functions, as finding a root shortens the paths it walks.
    std::shared_ptr<EvaluationGate> parent_;
    // Set once parent_ is set (it is never emptied again): a gate that was never joined is its own
    // root, found without reading parent_.
    std::atomic<bool> joined_{false};
    std::recursive_mutex mutex_;
    int holds_ = 0;              // turns held on it, all by one thread; under mutex_
    std::uint64_t changes_ = 0;  // under mutex_
};

}  // namespace quelt
#endif
