// The evaluator taken step by step, as the worker takes it: an evaluation that waits for the data
// of an input node, gets it, and gives the same bytes as evaluate; the hooks between the steps.
#include "evaluation/stepped_evaluation.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <numeric>

#include "evaluation/cancellation.hpp"
#include "quelt/core/error.hpp"
#include "quelt/evaluation/graph_evaluator.hpp"
#include "quelt/ops/handles.hpp"
#include "tests/evaluation/graph_test_support.hpp"

namespace quelt_test {
namespace {

using quelt::RawMemoryObject;
using quelt::computation_graph::GraphEvaluator;
using quelt::computation_graph::StepHooks;
using quelt::computation_graph::SteppedEvaluation;
using quelt::computation_graph::StepStatus;
namespace ml_core = quelt::ml_core;
namespace ops = quelt::ops;

// A BCHW float image of 1x3x2x2 with the values 0, 1, ..., 11.
std::shared_ptr<RawMemoryObject> image() {
    // Twelve values fill 1 x 3 x 2 x 2. As each equals its flat index, channel c at row y, column
    // x holds 4c + 2y + x, so a wrong layout shows up in the bytes.
    std::vector<float> values(12);
    std::iota(values.begin(), values.end(), 0.0f);
    return std::make_shared<RawMemoryObject>(values.data(), ml_core::DataTypeEnum::FLOAT_32,
                                             ml_core::ColorFormatEnum::RGB, std::vector<std::int64_t>{1, 3, 2, 2},
                                             ml_core::OrderEnum::BCHW, ml_core::ValueRangeEnum::UNKNOWN_VALUE_RANGE,
                                             ml_core::DeviceEnum::CPU, std::nullopt, true);
}

// Hands out its block when the evaluation in this process fetches it.
class Fetcher : public quelt::RawMemoryFetcher {
public:
    explicit Fetcher(std::shared_ptr<RawMemoryObject> memory) : memory_(std::move(memory)) {}
    // Gives out the same block on repeated calls, with shared ownership, so a caller may keep it
    // after the fetcher is gone.
    std::pair<ReturnCode, std::shared_ptr<RawMemoryObject>> fetch() override { return {ReturnCode::OK, memory_}; }
    // Builds the metadata from the held block, so what the node declares agrees with what fetch
    // gives. Supplied data is compared with this declaration.
    std::shared_ptr<quelt::RawMemoryMetadata> get_meta_data() override {
        return std::make_shared<quelt::RawMemoryMetadata>(memory_->get_meta_data());
    }
    std::string describe() override { return "fetcher"; }
    bool is_deserialized() override { return false; }
    void* get_source() override { return nullptr; }

private:
    std::shared_ptr<RawMemoryObject> memory_;
};

struct GraphCase {
    const char* name;
    // The root over the input node.
    std::function<ops::OpHandle(const ops::OpHandle& input)> root;
};

// Copies the contents out as bytes, so that two results compare by value and not by address. The
// size is in bytes: 48 for the twelve floats of image().
std::vector<std::uint8_t> bytes_of(const RawMemoryObject& memory) {
    const auto* data = static_cast<const std::uint8_t*>(memory.get_data_ptr());
    return std::vector<std::uint8_t>(data, data + memory.get_memory_size());
}

// Builds the graph twice per case: one is evaluated in a single call as the reference, the other
// is stepped up to its input, supplied by hand and resumed. Both inputs come from image(), so the
// results must match byte for byte.
TEST(SteppedEvaluation, AnInputSuppliedWhenAskedForGivesTheBytesAndMetadataOfEvaluate) {
    const std::vector<GraphCase> cases = {
        {"the input is the root", [](const ops::OpHandle& input) { return input; }},
        {"the input under two parents",
         [](const ops::OpHandle& input) {
             // Computes 2x + x, so 11 becomes 33. The input is reached by two paths but is one
             // node, which is why one input is expected to wait below, not two.
             return std::make_shared<ops::AddOp>(std::make_shared<ops::MulOp>(input, 2.0), input);
         }},
        // The result is a permuted view: its raw memory is laid out densely in BHWC.
        {"a result in another order",
         [](const ops::OpHandle& input) {
             // The sizes become 1 x 2 x 2 x 3. After the addition the dense BHWC values start 1,
             // 5, 9 (one pixel's three channels), where BCHW would start 1, 2, 3.
             return std::make_shared<ops::EnsureOrderOp>(std::make_shared<ops::AddOp>(input, 1.0),
                                                         ml_core::OrderEnum::BHWC);
         }},
    };
    // Supplied as a copy, and read where it lies (the worker's last input, in its data block).
    for (const bool in_place : {false, true})
        for (const GraphCase& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (in_place ? ", read in place" : ", copied"));
            // Makes new nodes and a new fetcher on each call. Nodes hold their results, so a
            // shared graph could let the stepped run reuse what the reference run computed.
            const auto graph = [&c] {
                return c.root(std::make_shared<ops::FromRawMemoryFetcherOp>(std::make_shared<Fetcher>(image()),
                                                                            ml_core::DeviceEnum::CPU));
            };
            const auto [code, expected] = GraphEvaluator(graph()).evaluateToRawMemory();
            ASSERT_EQ(code, ReturnCode::OK);
            ASSERT_TRUE(expected);

            ops::OpHandle root = graph();
            std::shared_ptr<RawMemoryObject> stepped;
            // Watches the supplied block without keeping it alive. It stays empty in the copied
            // runs, and an empty weak pointer counts as expired, so the checks below work for both
            // modes.
            std::weak_ptr<RawMemoryObject> supplied;
            {
                // The inner scope destroys the evaluation before the result is read.
                SteppedEvaluation evaluation(std::dynamic_pointer_cast<NodeOp>(root->node));
                // The first run stops at the input and does not fail. The same object is resumed
                // later by a second run.
                ASSERT_EQ(evaluation.run({}), quelt::computation_graph::STEP_NEEDS_DATA);
                const std::shared_ptr<NodeOp> waiting = evaluation.waiting_for();
                ASSERT_TRUE(waiting);
                EXPECT_TRUE(waiting->is_fetcher());
                EXPECT_EQ(evaluation.next_node(), waiting->get_name_with_id());
                EXPECT_EQ(evaluation.inputs_waiting(), 1);
                if (in_place) {
                    // This local owner ends with the branch, so afterwards the block lives only if
                    // the evaluation or its graph holds it.
                    const std::shared_ptr<RawMemoryObject> data = image();
                    supplied = data;
                    evaluation.supply_in_place(data);
                } else {
                    // The image is a temporary that dies at the end of this statement, so its
                    // values must have been taken by the time supply returns.
                    evaluation.supply(*image());
                }
                // Supplying the data ends the wait at once, before the next run.
                EXPECT_EQ(evaluation.inputs_waiting(), 0);
                EXPECT_EQ(evaluation.waiting_for(), nullptr);
                // Memory read in place is held for as long as the evaluation reads it.
                EXPECT_EQ(supplied.expired(), !in_place);
                ASSERT_EQ(evaluation.run({}), quelt::computation_graph::STEP_DONE);
                EXPECT_EQ(evaluation.nodes_processed(), evaluation.nodes_total());
                stepped = evaluation.result();
            }
            // The result outlives the evaluation that made it.
            ASSERT_TRUE(stepped);
            EXPECT_EQ(stepped->get_meta_data(), expected->get_meta_data());
            EXPECT_EQ(bytes_of(*stepped), bytes_of(*expected));
            // ... and let go with the graph and the last value that read it.
            root.reset();
            // When the input is itself the root, the result may read the supplied block directly,
            // so it has to go as well as the graph.
            stepped.reset();
            EXPECT_TRUE(supplied.expired());
        }
}

// A refused supply must leave the evaluation as it was: the input still waits, the right data is
// then accepted, and the run finishes.
TEST(SteppedEvaluation, RefusesDataOtherThanDeclaredAndDataNoInputWaitsFor) {
    const ops::OpHandle input =
        std::make_shared<ops::FromRawMemoryFetcherOp>(std::make_shared<Fetcher>(image()), ml_core::DeviceEnum::CPU);
    SteppedEvaluation evaluation(std::dynamic_pointer_cast<NodeOp>(std::make_shared<ops::AddOp>(input, 1.0)->node));
    // One float of sizes [1] in order W. Type, colour format and value range match the
    // declaration, so order and sizes alone cause the refusal.
    std::vector<float> one{1.0f};
    const RawMemoryObject other(one.data(), ml_core::DataTypeEnum::FLOAT_32, ml_core::ColorFormatEnum::RGB,
                                std::vector<std::int64_t>{1}, ml_core::OrderEnum::W,
                                ml_core::ValueRangeEnum::UNKNOWN_VALUE_RANGE, ml_core::DeviceEnum::CPU, std::nullopt,
                                true);
    // The input comes first in the order, so a single step reaches the wait.
    ASSERT_EQ(evaluation.step(), quelt::computation_graph::STEP_NEEDS_DATA);
    try {
        evaluation.supply(other);
        ADD_FAILURE() << "data of other sizes was taken";
    } catch (const std::exception& error) {
        // The text gives the fetched description first, then the declared one. The id is read from
        // the node, since the test does not choose it.
        EXPECT_EQ(std::string(error.what()),
                  "the data fetched for class quelt::FromRawMemoryFetcherOp " + std::to_string(input->node->graph_id) +
                      " is FLOAT_32 W RGB UNKNOWN_VALUE_RANGE [1], the node declared FLOAT_32 BCHW RGB "
                      "UNKNOWN_VALUE_RANGE [1, 3, 2, 2]");
    }
    EXPECT_EQ(evaluation.waiting_for(), std::dynamic_pointer_cast<NodeOp>(input->node));
    evaluation.supply(*image());
    try {
        // The same data that was just accepted is refused here, because no input waits any more.
        evaluation.supply(*image());
        ADD_FAILURE() << "data was taken twice";
    } catch (const std::exception& error) {
        EXPECT_STREQ(error.what(), "no input node waits for data");
    }
    EXPECT_EQ(evaluation.run({}), quelt::computation_graph::STEP_DONE);
}

// Cancels at the check numbered `at`; counts the checks.
class CancelAt : public ml_core::ProgressCallback {
public:
    explicit CancelAt(int at) : at_(at) {}
    // Counts before comparing, so the first check is number 1 and an `at` of 0 never matches. It
    // answers true at that one check, not at later ones.
    bool should_cancel() override { return ++checks == at_; }
    void on_progress() override {}
    int checks = 0;

private:
    int at_;
};

// Runs a chain of three nodes with a cancel hook that fires at a chosen check, and compares the
// status, the progress reports and the number of checks.
TEST(SteppedEvaluation, TheHooksAreAskedBeforeEachNodeAndByARunningNodeAndToldAfterEach) {
    struct HookCase {
        const char* name;
        int cancel_at;  // 0: never
        StepStatus status;
        std::vector<std::int64_t> processed;  // the counts the progress hook was told
        // An undisturbed run makes four checks: before a, before b, inside b, before the root.
        // Cancelling at check 3 thus lands inside b, with a alone processed, and gives
        // STEP_CANCELLED; cancelling at 1 or 4 lands between nodes and gives STEP_STOPPED.
        int checks;
    };
    // Three nodes a, b, root; b asks the hook while it runs, as a long kernel does.
    const std::vector<HookCase> cases = {
        {"no cancel", 0, quelt::computation_graph::STEP_DONE, {1, 2, 3}, 4},
        {"before the first node", 1, quelt::computation_graph::STEP_STOPPED, {}, 1},
        {"while b runs", 3, quelt::computation_graph::STEP_CANCELLED, {1}, 3},
        {"before the root", 4, quelt::computation_graph::STEP_STOPPED, {1, 2}, 4},
    };
    for (const HookCase& c : cases) {
        SCOPED_TRACE(c.name);
        const auto a = source("a", 1.0);
        const auto b = sum("b", {a});
        b->body = [](FakeNode&) {
            // The node is handed no hook: cancel_requested takes no argument, so the evaluation
            // has to make its cancel hook reachable while the body runs. This call is check 3.
            if (ml_core::cancel_requested()) return NodeOp::RunResult{ReturnCode::CANCELLED, QueltIValue(nullptr)};
            return NodeOp::RunResult{ReturnCode::OK, QueltIValue(float_tensor(2.0))};
        };
        const auto root = sum("root", {b});
        SteppedEvaluation evaluation(root);
        CancelAt cancel(c.cancel_at);
        std::vector<std::int64_t> processed;
        StepHooks hooks;
        // The hooks hold a plain pointer to cancel and a reference to processed, so both locals
        // must outlive the run.
        hooks.cancel = &cancel;
        hooks.progress = [&processed](std::int64_t done, std::int64_t total) {
            // The total stays at 3 in every report, also when the run ends early.
            EXPECT_EQ(total, 3);
            processed.push_back(done);
        };
        EXPECT_EQ(evaluation.run(hooks), c.status);
        EXPECT_EQ(processed, c.processed);
        EXPECT_EQ(cancel.checks, c.checks);
        // A node that was cancelled while running does not count: when b is cancelled the count
        // stays at 1.
        EXPECT_EQ(evaluation.nodes_processed(), static_cast<std::int64_t>(c.processed.size()));
    }
}

}  // namespace
}  // namespace quelt_test
