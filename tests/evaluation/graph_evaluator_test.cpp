// The graph evaluator's mechanics on nodes with scripted runs: queue order, parent links and
// release, progress and cancellation, failures, worker mode and the result conversions.
#include <ATen/TensorOperators.h>
#include <ATen/ops/arange.h>
#include <ATen/ops/matmul.h>
#include <ATen/ops/tensor.h>
#include <ATen/ops/zeros.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <random>
#include <set>
#include <stdexcept>

#include "evaluation/graph_evaluator_impl.hpp"
#include "quelt/core/error.hpp"
#include "quelt/evaluation/graph_evaluator.hpp"
#include "quelt/logging.hpp"
#include "tests/evaluation/graph_test_support.hpp"
#include "tests/log_level.hpp"

namespace quelt_test {
namespace {

using quelt::computation_graph::GraphEvaluator;
using quelt::computation_graph::GraphEvaluatorImpl;
using quelt::ml_core::ColorFormatEnum;
using quelt::ml_core::DataTypeEnum;
using quelt::ml_core::OrderEnum;
using quelt::ml_core::ValueRangeEnum;
using Nodes = std::vector<std::shared_ptr<NodeOp>>;

// The cast is unchecked, so a queue passed here may hold only FakeNode objects. The labels come
// out front first, which is the order in which the nodes will run.
std::vector<std::string> labels(const std::deque<std::shared_ptr<NodeOp>>& queue) {
    std::vector<std::string> out;
    for (const auto& node : queue) out.push_back(static_cast<FakeNode&>(*node).label);
    return out;
}

// The queue as the literal walk builds it: depth first in pre-order, every node pushed at the
// front of the queue at each arrival (moved there when it stands in it already), shared
// sub-graphs walked again on every path; nodes holding a result are neither queued nor
// walked into. Exponential on shared sub-graphs: for small graphs only.
std::vector<std::string> literal_queue(const std::shared_ptr<NodeOp>& root) {
    // queue is the result and work is the stack of arrivals still to handle. A node may stand in
    // work several times, but in queue at most once.
    std::deque<std::shared_ptr<NodeOp>> queue;
    std::deque<std::shared_ptr<NodeOp>> work{root};
    while (!work.empty()) {
        const std::shared_ptr<NodeOp> node = work.front();
        work.pop_front();
        // Dropping the earlier entry before the push below turns a repeat arrival into a move to
        // the front. A shared child thereby ends up ahead of all its queued parents, also of one
        // reached later.
        queue.erase(std::remove(queue.begin(), queue.end(), node), queue.end());
        if (node->has_result()) continue;
        queue.push_front(node);
        const Nodes children = node->get_eval_children();
        // Children go to the front of work in their listed order, so the first child's whole
        // sub-graph is walked before the second child. Since each arrival is pushed at the queue's
        // front, later children run earlier: root {x, y} with both reading s gives s, y, x, root.
        work.insert(work.begin(), children.begin(), children.end());
    }
    return labels(queue);
}

TEST(QueueBuilding, MatchesTheLiteralWalkOnRandomGraphsAndLinksEachParentOnce) {
    // The fixed seed makes every run build the same 300 graphs, so a round number in a failure
    // message can be reproduced.
    std::mt19937 random(7);
    for (int round = 0; round < 300; ++round) {
        // Node i may use any node below i as a child, repeats included; some nodes already
        // hold a result.
        const int count = 2 + static_cast<int>(random() % 9);
        // Each node's value is 1 plus the sum of its children's values (as listed), so the
        // root's value shows that every child still held its result when a parent ran.
        std::vector<std::shared_ptr<FakeNode>> nodes;
        std::vector<double> expected_value;
        for (int i = 0; i < count; ++i) {
            // Created without children; they are appended below, once the random choice is made. A
            // node left without any yields 0 + 1 = 1.
            auto node = sum("n" + std::to_string(i), {});
            // The original body is copied out first because the next statement replaces node->body
            // with a wrapper that calls it.
            const auto sum_body = node->body;
            node->body = [sum_body](FakeNode& self) {
                return NodeOp::RunResult{ReturnCode::OK,
                                         QueltIValue(float_tensor(number_of(sum_body(self).second) + 1))};
            };
            // Node 0 has to be a leaf: it has no lower node to choose from, and random() % 0 would
            // be undefined. Choosing only lower indices also keeps the graph free of cycles.
            const int children = i == 0 ? 0 : static_cast<int>(random() % 4);
            double value = 1;
            for (int c = 0; c < children; ++c) {
                const std::size_t child = random() % i;
                // The same child may be drawn twice. It is then listed twice and its value is
                // added twice, so n1 with children {n0, n0} is worth 1 + 1 + 1 = 3.
                node->children.push_back(nodes[child]);
                value += expected_value[child];
            }
            // The last node is the root and is left out, because a root that holds a result would
            // leave the queue empty. A preset node counts as 1 whatever its children are worth,
            // since it never runs.
            if (i + 1 < count && random() % 6 == 0) {
                node->result = std::make_shared<QueltIValue>(float_tensor(1));
                value = 1;
            }
            nodes.push_back(node);
            expected_value.push_back(value);
        }
        const std::shared_ptr<NodeOp> root = nodes.back();
        // Taken before anything is evaluated: the walk skips nodes that hold a result, and
        // evaluation both sets and releases results.
        const std::vector<std::string> expected = literal_queue(root);

        GraphEvaluatorImpl impl(root, false);
        ASSERT_EQ(labels(impl.processing_queue), expected) << "round " << round;
        EXPECT_EQ(impl.nodes_total, static_cast<std::int64_t>(expected.size()));

        // One link per distinct (child, queued parent) pair.
        std::map<int, std::set<int>> wanted;
        // Only queued nodes count as parents, but their children count even when they already hold
        // a result and are not queued themselves. The inner set folds a child listed twice by one
        // parent into one link.
        for (const auto& parent : impl.processing_queue)
            for (const auto& child : parent->get_eval_children()) wanted[child->node_id].insert(parent->node_id);
        ASSERT_EQ(impl.parents().size(), wanted.size());
        // With equal sizes established above, a child that should not be there is still caught:
        // wanted[child] then creates an empty set, which differs from the ids found.
        for (const auto& [child, links] : impl.parents()) {
            std::set<int> ids;
            // The links do not own the parents, so each one is locked to reach its node. The nodes
            // vector keeps every node alive for the whole round.
            for (const auto& link : links) ids.insert(link.lock()->node_id);
            EXPECT_EQ(ids, wanted[child]);
            // The set drops repeats, so a duplicate link makes it smaller than the list of links.
            EXPECT_EQ(ids.size(), links.size()) << "a parent linked twice";
        }

        ASSERT_EQ(number_of(impl.evaluate(nullptr).value), expected_value.back()) << "round " << round;
        for (int i = 0; i + 1 < count; ++i) {
            // The parent links are still there after the evaluation. A node without a queued
            // parent was not reached from the root and may rightly keep its preset result, so only
            // linked nodes are checked for release.
            const bool below_root = impl.parents().count(nodes[i]->node_id) != 0;
            if (below_root) {
                EXPECT_FALSE(nodes[i]->has_result()) << "round " << round << " node " << i;
            }
            // Unreached and preset nodes run zero times; a queued node, however many parents share
            // it, runs once.
            EXPECT_LE(nodes[i]->runs, 1);
        }
    }
}

TEST(QueueBuilding, VisitsASharedSubgraphOnce) {
    // 60 levels, each node using the one below twice: 2^60 paths.
    std::shared_ptr<NodeOp> node = source("leaf");
    // Each new node owns the previous one through its child list, so reassigning node loses
    // nothing.
    for (int i = 0; i < 60; ++i) node = sum("level" + std::to_string(i), {node, node});
    quelt::Logging::CaptureLog log;
    GraphEvaluatorImpl impl(node, false);
    // 60 levels plus the leaf. Only the construction is tested here; a walk that followed every
    // path would not finish.
    EXPECT_EQ(impl.processing_queue.size(), 61u);
    EXPECT_EQ(static_cast<FakeNode&>(*impl.processing_queue.front()).label, "leaf");
}

TEST(Evaluation, ProgressIsReportedTwicePerNodeWithTheSameCounts) {
    const auto a = source("a", 2.0);
    const auto b = sum("b", {a});
    const auto c = sum("c", {b});
    auto callback = std::make_shared<RecordingCallback>();
    GraphEvaluator evaluator(handle_of(c));
    const auto [code, memory] = evaluator.evaluateToRawMemory(callback);
    ASSERT_EQ(code, ReturnCode::OK);
    EXPECT_EQ(*static_cast<const float*>(memory->get_data_ptr()), 2.0f);
    // Each pair is (nodes done, nodes in total), and the three nodes give two reports each.
    const std::vector<std::tuple<int, int>> expected{{1, 3}, {1, 3}, {2, 3}, {2, 3}, {3, 3}, {3, 3}};
    EXPECT_EQ(callback->reports, expected);
    // The callback is asked about cancellation once per node, not once per report.
    EXPECT_EQ(callback->checks, 3);

    // A finished evaluation hands out the root's result again without running or reporting.
    const auto again = evaluator.evaluateToRawMemory(callback);
    EXPECT_EQ(again.first, ReturnCode::OK);
    EXPECT_EQ(callback->reports.size(), 6u);
    // One run for each of the three nodes, so the second call added none.
    EXPECT_EQ(a->runs + b->runs + c->runs, 3);

    // A single source: one step, reported as 1 of 1, twice.
    const auto single = source("s", 5.0);
    GraphEvaluatorImpl impl(single, false);
    auto one = std::make_shared<RecordingCallback>();
    EXPECT_EQ(number_of(impl.evaluate(one).value), 5.0);
    EXPECT_EQ(one->reports, (std::vector<std::tuple<int, int>>{{1, 1}, {1, 1}}));
}

TEST(Evaluation, ARootThatHoldsAResultRunsNothingAndReportsNothing) {
    const auto a = source("a");
    const auto root = sum("root", {a});
    root->result = std::make_shared<QueltIValue>(float_tensor(9.0));
    auto callback = std::make_shared<RecordingCallback>();
    GraphEvaluatorImpl impl(root, false);
    // A root with a result is neither queued nor walked into, so its child a is left out as well.
    EXPECT_TRUE(impl.processing_queue.empty());
    const auto result = impl.evaluate(callback);
    EXPECT_EQ(result.code, ReturnCode::OK);
    EXPECT_EQ(number_of(result.value), 9.0);
    // Even with nothing run, the result carries the root's own hash.
    EXPECT_EQ(result.hash, root->hash());
    EXPECT_EQ(callback->checks, 0);
    EXPECT_EQ(a->runs, 0);
}

TEST(Evaluation, CancellingAtTheFirstCheckRunsNothing) {
    const auto a = source("a");
    const auto root = sum("root", {a});
    // The argument is the number of the check at which the callback cancels; 1 stops the
    // evaluation before its first node.
    auto callback = std::make_shared<RecordingCallback>(1);
    // Has to be in force before the evaluation, or the line searched for at the end would be
    // filtered out.
    const quelt_test::LogLevel info;  // the lines read here are diagnostics
    quelt::Logging::CaptureLog log;
    GraphEvaluator evaluator(handle_of(root));
    const auto [code, memory] = evaluator.evaluateToRawMemory(callback);
    EXPECT_EQ(code, ReturnCode::CANCELLED);
    EXPECT_EQ(memory, nullptr);
    EXPECT_EQ(a->runs, 0);
    EXPECT_TRUE(callback->reports.empty());
    EXPECT_TRUE(log.contains("evaluation cancelled before"));
}

TEST(Evaluation, ACancelledEvaluationResumesWithTheRemainingNodes) {
    std::shared_ptr<NodeOp> node = source("n0", 1.0);
    // The cast gives back the FakeNode type, which is needed to read runs further down.
    std::vector<std::shared_ptr<FakeNode>> chain{std::static_pointer_cast<FakeNode>(node)};
    for (int i = 1; i < 10; ++i) {
        chain.push_back(sum("n" + std::to_string(i), {chain.back()}));
    }
    GraphEvaluatorImpl impl(chain.back(), false);
    auto first = std::make_shared<RecordingCallback>(4);  // stops before the fourth node
    const auto stopped = impl.evaluate(first);
    EXPECT_EQ(stopped.code, ReturnCode::CANCELLED);
    // A cancelled evaluation returns a default hash and no value, so its partial state cannot be
    // taken for the root's result.
    EXPECT_EQ(stopped.hash, QueltHash());
    EXPECT_TRUE(stopped.value.is_none());
    // Three of the ten nodes have run. The fourth stays queued because the check comes before its
    // run, which is what lets the next call start with it.
    EXPECT_EQ(impl.processing_queue.size(), 7u);
    EXPECT_EQ(chain[3]->runs, 0);
    // n2 still holds its result because its only parent, n3, has not run; the resumed evaluation
    // reads it from there.
    EXPECT_TRUE(chain[2]->has_result());

    auto second = std::make_shared<RecordingCallback>();
    const auto finished = impl.evaluate(second);
    ASSERT_EQ(finished.code, ReturnCode::OK);
    EXPECT_EQ(number_of(finished.value), 1.0);
    std::vector<std::tuple<int, int>> expected;
    // The done count goes on from the first call while the total is the seven nodes queued at the
    // resume, so the pairs run from (4, 7) to (10, 7), two of each.
    for (int done = 4; done <= 10; ++done) expected.insert(expected.end(), 2, std::make_tuple(done, 7));
    EXPECT_EQ(second->reports, expected);
    // One run each over both calls: nodes finished before the cancellation are not repeated.
    for (const auto& node_of_chain : chain) EXPECT_EQ(node_of_chain->runs, 1);
}

TEST(Evaluation, AChildIsFreedAfterItsLastParentAndTheRootKeepsItsResult) {
    // S is read by X and Y; X's run would fail if S were freed before Y ran.
    const auto s = source("s", 3.0);
    const auto x = sum("x", {s});
    const auto y = sum("y", {s, s});  // lists S twice
    const auto root = sum("root", {x, y});
    GraphEvaluatorImpl impl(root, false);
    // y stands before x because the child listed last is pushed to the front last, and s is moved
    // ahead of y when it is reached again. So y is the first parent to run and x the one that
    // still needs s.
    EXPECT_EQ(labels(impl.processing_queue), (std::vector<std::string>{"s", "y", "x", "root"}));
    impl.evaluate_next();  // s
    impl.evaluate_next();  // y
    EXPECT_TRUE(s->has_result()) << "freed after the first of its parents";
    impl.evaluate_next();  // x
    // With x done, both distinct parents of s have run. That y lists s twice makes no difference
    // to the moment of release.
    EXPECT_FALSE(s->has_result());
    EXPECT_TRUE(y->has_result());
    // The root is last in the queue, so its step reports STEP_DONE.
    EXPECT_EQ(impl.evaluate_next(), quelt::computation_graph::STEP_DONE);
    EXPECT_FALSE(x->has_result());
    EXPECT_FALSE(y->has_result());
    // x is 3 and y is 3 + 3 = 6, which makes 9. The root has no parent whose run would release its
    // result.
    EXPECT_EQ(number_of(root->get_result()), 9.0);
}

TEST(Evaluation, ARunThatRaisesReachesTheCallerAndRunsAgainOnTheNextCall) {
    const auto a = source("a", 1.0);
    auto flaky = sum("flaky", {a});
    const auto sum_body = flaky->body;
    flaky->body = [sum_body](FakeNode& self) -> NodeOp::RunResult {
        // The run counter is already raised when the body starts, so it reads 1 in the first run:
        // that one throws and the second computes the sum.
        if (self.runs == 1) throw std::runtime_error("kernel out of memory");
        return sum_body(self);
    };
    const auto root = sum("root", {flaky});
    GraphEvaluator evaluator(handle_of(root));
    const std::string text = "evaluation of class quelt::NodeOp failed: kernel out of memory";
    // The comparison with a one-element list also checks that the failure was logged once, not
    // again on its way up to the caller.
    EXPECT_EQ(expect_refusal<quelt::ml_core::QueltError>([&] { evaluator.evaluateToRawMemory(); }, text),
              std::vector<std::string>{text});
    EXPECT_FALSE(flaky->has_result());
    // The second call can therefore start at flaky, which finds its input still in place.
    EXPECT_TRUE(a->has_result()) << "what was evaluated keeps its state";
    const auto [code, memory] = evaluator.evaluateToRawMemory();
    EXPECT_EQ(code, ReturnCode::OK);
    EXPECT_EQ(flaky->runs, 2);
    EXPECT_EQ(a->runs, 1);

    // A text for the end user arrives as it was raised.
    const auto polite = source("polite");
    // A lambda that only throws would deduce void, so the return type is written out.
    polite->body = [](FakeNode&) -> NodeOp::RunResult {
        throw quelt::ml_core::MessageToUserException("Please retry.");
    };
    GraphEvaluator second(handle_of(polite));
    try {
        second.evaluateToRawMemory();
        // Reached only when nothing was thrown. ADD_FAILURE records the failure without throwing,
        // so the handler below does not swallow it.
        ADD_FAILURE() << "no exception";
    } catch (const quelt::ml_core::MessageToUserException& error) {
        EXPECT_STREQ(error.message, "Please retry.");
        EXPECT_STREQ(error.what(), "Please retry.");
    }
}

// A failure reaches the caller as one text, logged once at error level: a library failure as the
// engine's failure naming the operation and the library's reason (libtorch's C++ backtrace only at
// debug level), one the engine raised (logged where it was raised) by its own text, the node
// added at info level.
TEST(Evaluation, AFailureIsLoggedOnceAtErrorLevel) {
    // raise has to throw. text is both what the caller catches and the single line expected at
    // error level; raised_by_engine tells whether the extra info line naming the node is expected.
    struct Case {
        const char* name;
        std::function<void()> raise;
        std::string text;
        bool raised_by_engine;
    };
    // The libtorch case multiplies 2x3 by 4x5, whose inner sizes 3 and 4 do not match, to get a
    // real library error with a backtrace. In the engine case the 0 fills the {} of the message.
    const Case cases[] = {
        {"library failure", [] { throw std::runtime_error("kernel out of memory"); },
         "evaluation of class quelt::NodeOp failed: kernel out of memory", false},
        {"libtorch failure",
         [] {
             (void)at::zeros({2, 3}).matmul(at::zeros({4, 5}));
         },
         "evaluation of class quelt::NodeOp failed: mat1 and mat2 shapes cannot be multiplied (2x3 and 4x5)", false},
        {"engine failure", [] { quelt::ml_core::raise_logged("slice count must be at least 1, got {}", 0); },
         "slice count must be at least 1, got 0", true},
        {"message for the user", [] { quelt::ml_core::raise_for_user("Not enough matches detected."); },
         "Not enough matches detected.", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto failing = source("failing");
        // c is captured by reference, which holds because the evaluation ends within this loop
        // pass. The empty return only satisfies the signature, since raise throws first.
        failing->body = [&c](FakeNode&) -> NodeOp::RunResult {
            c.raise();
            return {};
        };
        // The log line carries the node's id, while the text that reaches the caller names only
        // the class.
        const std::string node = "evaluation of class quelt::NodeOp " + std::to_string(failing->node_id) + " failed";
        // Lowered to debug so that both the info line and libtorch's backtrace get through to the
        // capture.
        const LogLevel debug(spdlog::level::debug);
        quelt::Logging::CaptureLog log;
        GraphEvaluator evaluator(handle_of(sum("root", {failing})));
        try {
            evaluator.evaluateToRawMemory();
            ADD_FAILURE() << "no exception";
        } catch (const std::exception& error) {
            EXPECT_EQ(error.what(), c.text);
        }
        std::vector<std::string> errors;
        bool node_at_info = false;
        std::size_t backtraces = 0;  // lines with libtorch's frames, at debug level
        for (const auto& entry : log.entries()) {
            if (entry.level == spdlog::level::err) errors.push_back(entry.text);
            if (entry.level == spdlog::level::info && entry.text == node) node_at_info = true;
            // Backtrace lines are recognised by libtorch's frame marker; one at any level other
            // than debug fails the test.
            if (entry.text.find("frame #") != std::string::npos) {
                EXPECT_EQ(entry.level, spdlog::level::debug);
                ++backtraces;
            }
        }
        // Comparing whole lists checks the text and that there is exactly one error entry.
        EXPECT_EQ(errors, std::vector<std::string>{c.text});
        EXPECT_EQ(node_at_info, c.raised_by_engine);
        // The count is of log entries, not frames: the whole backtrace arrives in one entry. The
        // name is wrapped in std::string because comparing two char pointers would compare
        // addresses.
        EXPECT_EQ(backtraces, std::string(c.name) == "libtorch failure" ? 1u : 0u);
    }
}

TEST(Evaluation, ACodeFromARunStopsTheEvaluationWithThatCode) {
    for (const ReturnCode reported : {ReturnCode::ERROR, ReturnCode::CANCELLED}) {
        const auto fetch = source("fetch");
        // The body returns a value along with the failing code, so the checks below show that this
        // value is dropped.
        fetch->body = [reported](FakeNode&) { return NodeOp::RunResult{reported, QueltIValue(5)}; };
        const auto root = sum("root", {fetch});
        const quelt_test::LogLevel info;  // the lines read here are diagnostics
        quelt::Logging::CaptureLog log;
        GraphEvaluatorImpl impl(root, false);
        EXPECT_EQ(impl.evaluate_next(), reported == ReturnCode::ERROR ? quelt::computation_graph::STEP_ERROR
                                                                      : quelt::computation_graph::STEP_CANCELLED);
        // The failed step left fetch at the front of the queue, so evaluate() runs it again and
        // meets the same code.
        const auto result = impl.evaluate(nullptr);
        EXPECT_EQ(result.code, reported);
        EXPECT_TRUE(result.value.is_none());
        EXPECT_FALSE(fetch->has_result());
        // Neither fetch nor root has left the queue.
        EXPECT_EQ(impl.processing_queue.size(), 2u);
        EXPECT_TRUE(log.contains(reported == ReturnCode::ERROR ? "reported an error" : "evaluation cancelled by"));
    }
}

TEST(Evaluation, WorkerModeStopsAtAFetcherWithoutData) {
    const auto fetch = source("fetch", 4.0);
    fetch->fetcher = true;
    const auto root = sum("root", {fetch});
    // The second argument turns on worker mode, in which a fetcher is not run but reported as
    // waiting for data.
    GraphEvaluatorImpl impl(root, true);
    EXPECT_EQ(impl.evaluate_next(), quelt::computation_graph::STEP_NEEDS_DATA);
    EXPECT_EQ(impl.get_pending_fetcher(), fetch);
    // evaluate() cannot supply the data either, so it ends with an error instead of running the
    // fetcher.
    EXPECT_EQ(impl.evaluate(nullptr).code, ReturnCode::ERROR);
    EXPECT_EQ(fetch->runs, 0);

    // Setting the result from outside stands for the delivery; the fetcher is no longer pending
    // from then on.
    fetch->result = std::make_shared<QueltIValue>(float_tensor(4.0));  // the data arrived
    EXPECT_EQ(impl.get_pending_fetcher(), nullptr);
    // The fetcher was already queued and still takes up a step of its own; the next step runs the
    // root.
    EXPECT_EQ(impl.evaluate_next(), quelt::computation_graph::STEP_MORE);
    EXPECT_EQ(impl.evaluate_next(), quelt::computation_graph::STEP_DONE);
    EXPECT_EQ(number_of(impl.get_result().value), 4.0);
}

TEST(Results, ARootOfAnotherKindGivesErrorAndAnEmptyResult) {
    const auto tensor = source("tensor");
    const auto text = source("text");
    text->body = [](FakeNode&) { return NodeOp::RunResult{ReturnCode::OK, QueltIValue(std::string("words"))}; };
    const auto list = source("list");
    list->body = [](FakeNode&) {
        return NodeOp::RunResult{ReturnCode::OK, QueltIValue(std::vector<std::int64_t>{1, 2})};
    };
    quelt::Logging::CaptureLog log;
    {
        GraphEvaluator evaluator(handle_of(tensor));
        const auto [code, values] = evaluator.evaluateToIntList();
        EXPECT_EQ(code, ReturnCode::ERROR);
        EXPECT_TRUE(values.empty());
        EXPECT_TRUE(log.contains("not an integer list", spdlog::level::err));
        // The same evaluator can be asked for another kind after a failed conversion.
        EXPECT_EQ(evaluator.evaluateToString().first, ReturnCode::ERROR);
    }
    {
        GraphEvaluator evaluator(handle_of(text));
        const auto [code, mat] = evaluator.evaluateToCVMat();
        EXPECT_EQ(code, ReturnCode::ERROR);
        EXPECT_TRUE(mat.empty());
        EXPECT_EQ(evaluator.evaluateToRawMemory().second, nullptr);
        // The two refused conversions before this left the root's value intact, so the matching
        // one still succeeds.
        EXPECT_EQ(evaluator.evaluateToString(), std::make_pair(ReturnCode::OK, std::string("words")));
    }
    {
        GraphEvaluator evaluator(handle_of(list));
        EXPECT_EQ(evaluator.evaluateToString(), std::make_pair(ReturnCode::ERROR, std::string()));
        EXPECT_EQ(evaluator.evaluateToIntList(), std::make_pair(ReturnCode::OK, std::vector<std::int64_t>{1, 2}));
    }
}

TEST(Results, AHandleWithoutAnEvaluableNodeIsRefused) {
    const auto lines = expect_refusal<quelt::ml_core::QueltError>(
        [] { GraphEvaluator evaluator(std::make_shared<quelt::ops::BaseOp>()); },
        "the graph evaluator needs the handle of an evaluable node");
    // The refusal is logged in a single line.
    EXPECT_EQ(lines.size(), 1u);
    // A null handle is refused with the same exception type instead of being dereferenced.
    expect_refusal<quelt::ml_core::QueltError>([] { GraphEvaluator evaluator(nullptr); }, "");
}

// A root whose value is `tensor` labelled with `order`.
std::shared_ptr<FakeNode> tensor_root(at::Tensor tensor, OrderEnum order) {
    auto node = source("image");
    // Captured by value because the body runs after this function has returned. Copying an
    // at::Tensor shares its storage, so strides and layout reach the evaluator unchanged.
    node->body = [tensor, order](FakeNode&) {
        return NodeOp::RunResult{
            ReturnCode::OK, QueltIValue(QueltTensor(tensor, order, ColorFormatEnum::RGB, ValueRangeEnum::ZERO_TO_ONE))};
    };
    return node;
}

TEST(Results, RawMemoryIsDenseInTheOrderItsMetadataStates) {
    // 1 x 3 x 2 x 4 in BCHW; element (c, h, w) holds 100c + 10h + w.
    const at::Tensor bchw = (at::arange(3).view({1, 3, 1, 1}) * 100 + at::arange(2).view({1, 1, 2, 1}) * 10 +
                             at::arange(4).view({1, 1, 1, 4}))
                                .to(at::kFloat);
    struct Case {
        at::Tensor tensor;
        OrderEnum order;
        std::vector<std::int64_t> sizes;
    };
    // The first tensor is dense as it stands. The second is a BHWC view over BCHW memory, and the
    // third a BCHW view over BHWC memory, so copying either one's storage straight through would
    // give the wrong element order.
    const Case cases[] = {
        {bchw, OrderEnum::BCHW, {1, 3, 2, 4}},
        {bchw.permute({0, 2, 3, 1}), OrderEnum::BHWC, {1, 2, 4, 3}},  // a permuted view, not contiguous
        {bchw.permute({0, 2, 3, 1}).contiguous().permute({0, 3, 1, 2}), OrderEnum::BCHW, {1, 3, 2, 4}},
    };
    for (const Case& c : cases) {
        const auto root = tensor_root(c.tensor, c.order);
        GraphEvaluator evaluator(handle_of(root));
        const auto [code, memory] = evaluator.evaluateToRawMemory();
        // ASSERT leaves the test on failure, before a null memory could be dereferenced below.
        ASSERT_EQ(code, ReturnCode::OK);
        EXPECT_EQ(memory->get_memory_sizes(), c.sizes);
        EXPECT_EQ(memory->get_order(), c.order);
        EXPECT_EQ(memory->get_type(), DataTypeEnum::FLOAT_32);
        EXPECT_EQ(memory->get_color_format(), ColorFormatEnum::RGB);
        EXPECT_EQ(memory->get_value_range(), ValueRangeEnum::ZERO_TO_ONE);
        EXPECT_EQ(memory->get_hash(), root->hash());
        EXPECT_TRUE(memory->has_ownership());
        // 1 x 3 x 2 x 4 = 24 elements of 4 bytes each, so no stride padding is carried over.
        ASSERT_EQ(memory->get_memory_size(), 24 * 4);
        const float* data = static_cast<const float*>(memory->get_data_ptr());
        const bool channels_last = c.order == OrderEnum::BHWC;
        for (int ch = 0; ch < 3; ++ch)
            for (int h = 0; h < 2; ++h)
                for (int w = 0; w < 4; ++w) {
                    // Position of (ch, h, w) in a dense buffer of the stated order. For ch 1, h 0,
                    // w 2, whose value is 102, that is (0 * 4 + 2) * 3 + 1 = 7 in BHWC and (1 * 2
                    // + 0) * 4 + 2 = 10 in BCHW.
                    const int at = channels_last ? (h * 4 + w) * 3 + ch : (ch * 2 + h) * 4 + w;
                    EXPECT_EQ(data[at], 100 * ch + 10 * h + w) << "c" << ch << " h" << h << " w" << w;
                }
        // The memory is a copy: the graph's value is not touched by writes into it.
        static_cast<float*>(memory->get_data_ptr())[0] = -1;
        // The first element is 0 in every case, so a buffer shared with the graph would show the
        // -1 here.
        EXPECT_EQ(root->get_result().get_tensor().tensor.flatten()[0].item<float>(), 0.0f);
    }
}

TEST(Results, RawMemoryOfEmptyAndBooleanTensors) {
    {
        // A height of 0 gives no elements. The evaluation still succeeds, and the sizes keep all
        // four dimensions while the byte count is 0.
        const auto root = tensor_root(at::zeros({1, 3, 0, 4}, at::kFloat), OrderEnum::BCHW);
        GraphEvaluator evaluator(handle_of(root));
        const auto [code, memory] = evaluator.evaluateToRawMemory();
        ASSERT_EQ(code, ReturnCode::OK);
        EXPECT_EQ(memory->get_memory_sizes(), (std::vector<std::int64_t>{1, 3, 0, 4}));
        EXPECT_EQ(memory->get_memory_size(), 0);
    }
    {
        // Built from integers, converted to bool, then viewed with four dimensions to fit the BCHW
        // label.
        const auto root = tensor_root(at::tensor({1, 0, 1}).to(at::kBool).view({1, 1, 1, 3}), OrderEnum::BCHW);
        GraphEvaluator evaluator(handle_of(root));
        const auto [code, memory] = evaluator.evaluateToRawMemory();
        ASSERT_EQ(code, ReturnCode::OK);
        EXPECT_EQ(memory->get_type(), DataTypeEnum::QUELT_BOOL);
        // Booleans are read back as one byte per element, with 1 for true and 0 for false.
        const auto* data = static_cast<const unsigned char*>(memory->get_data_ptr());
        EXPECT_EQ(std::vector<int>(data, data + 3), (std::vector<int>{1, 0, 1}));
    }
}

}  // namespace
}  // namespace quelt_test
