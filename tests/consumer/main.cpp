// Uses the installed generated classes and the logger the way an outside project would.
#include "ai-schemas/basic_types.pb.h"
#include "ai-schemas/model_metadata.pb.h"
#include "binary_file_header.pb.h"
#include "source/computation_graph/schema/graph.pb.h"
#include "source/computation_graph/schema/slim/generated/all_proto.pb.h"
#include "quelt/logging.hpp"
#include <quelt/quelt.hpp>

#include <cstdio>
#include <string>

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
    if (!add_back.ParseFromString(add.SerializeAsString()) || add_back.input().id() != 3 ||
        add_back.add_d() != 0.5 || model_graph_nodes::AddOp::descriptor()->field_count() != 12)
        return 4;

    quelt::Logging::logger.log(2, "consumer: {} bytes, backend {}", bytes.size(),
                               basic_types::Backend_Name(back.backends(0)));
    // The engine's public values through its umbrella header.
    const quelt::ml_core::QueltHash seeded(0);
    if (seeded.a != 2357136044LL) return 3;

    std::printf("ok\n");
    return 0;
}
