// Uses the installed generated classes and the logger the way an outside project would.
#include "ai-schemas/basic_types.pb.h"
#include "ai-schemas/model_metadata.pb.h"
#include "binary_file_header.pb.h"
#include "source/computation_graph/schema/graph.pb.h"
#include "source/computation_graph/schema/slim/generated/all_proto.pb.h"
#include "quelt/logging.hpp"
#include <quelt/quelt.hpp>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

int main() {
    model_metadata::ExportedModel record;
    record.set_name("consumer");
    record.add_backends(basic_types::ONNX_CPU_FP32);
    std::string bytes;
    if (!record.SerializeToString(&bytes)) return 1;
    model_metadata::ExportedModel back;
    if (!back.ParseFromString(bytes) || back.name() != "consumer" || back.backends_size() != 1) return 2;

    model_graph::Graph graph;
    graph.set_last_node_id(7);
    PayloadHeaderMessage header;
    header.set_payload_size(1000);

    // An operation parameter message: a node reference and a number, through the wire and back.
    model_graph_nodes::AddOp add;
    add.mutable_input()->set_id(3);
    add.mutable_input()->set_is_set(true);
    add.set_add_d(0.5);
    model_graph_nodes::AddOp add_back;
    if (!add_back.ParseFromString(add.SerializeAsString()) || add_back.input().id() != 3 || add_back.add_d() != 0.5 ||
        model_graph_nodes::AddOp::descriptor()->field_count() != 12)
        return 4;

    quelt::Logging::logger.log(quelt::Logging::kInfo, "consumer: {} bytes, backend {}", bytes.size(),
                               basic_types::Backend_Name(back.backends(0)));
    // The engine's public values through its umbrella header.
    const quelt::ml_core::QueltHash seeded(0);
    if (seeded.a != 2357136044LL) return 3;

    // A tiny graph evaluated by the installed engine: (2 + 0.5) as raw memory.
    const auto two = std::make_shared<quelt::ops::FromNumberOp>(2.0, quelt::ml_core::DeviceEnum::CPU);
    const auto sum = std::make_shared<quelt::ops::AddOp>(two, 0.5);
    quelt::computation_graph::GraphEvaluator evaluator(sum);
    const auto [code, memory] = evaluator.evaluateToRawMemory();
    if (code != quelt::ml_core::ReturnCode::OK || !memory || memory->get_memory_sizes() != std::vector<std::int64_t>{1})
        return 4;
    if (*static_cast<const float*>(memory->get_data_ptr()) != 2.5f) return 5;
    if (evaluator.to_dot_string().rfind("digraph G {\n", 0) != 0) return 6;

    std::printf("ok\n");
    return 0;
}
