// The graph below an evaluator's root in the dot language of Graphviz.
#include <fstream>
#include <sstream>

#include "core/graph_walk.hpp"
#include "evaluation/graph_evaluator_impl.hpp"
#include "quelt/core/error.hpp"
#include "quelt/logging.hpp"

namespace quelt {
namespace computation_graph {

// Depth first, each node's edges in the order of its children, repeats included.
std::vector<std::pair<std::string, std::string>> collect_dot_edges(const std::shared_ptr<NodeOp>& root) {
    std::vector<std::pair<std::string, std::string>> edges;
    for_each_node_once_depth_first(
        root, [](NodeOp& node) { return node.get_eval_children(); },
        [&edges](const std::shared_ptr<NodeOp>& node, const std::vector<std::shared_ptr<NodeOp>>& children) {
            const std::string parent = node->get_name_with_id();
            for (const std::shared_ptr<NodeOp>& child : children)
                if (child) edges.emplace_back(parent, child->get_name_with_id());
        });
    return edges;
}

std::string make_dot_string(const std::shared_ptr<NodeOp>& root) {
    std::ostringstream text;
    text << "digraph G {\n";
    for (const auto& [parent, child] : collect_dot_edges(root))
        text << "    \"" << parent << "\" -> \"" << child << "\";\n";
    text << "}\n";
    return text.str();
}

void write_dot_file(const std::filesystem::path& path, const std::shared_ptr<NodeOp>& root) {
    const std::string text = make_dot_string(root);
    std::ofstream file(path, std::ios::out | std::ios::trunc | std::ios::binary);
    if (file) file.write(text.data(), static_cast<std::streamsize>(text.size()));
    if (file) file.close();
    if (!file) ml_core::raise_logged("cannot write graph to {}", path.string());
    // Logged at error level so that the path shows whatever level is set.
    Logging::logger.log(Logging::kError, "wrote graph to {}", path.string());
}

}  // namespace computation_graph
}  // namespace quelt
