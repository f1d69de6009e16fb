// The graph below an evaluator's root in the dot language of Graphviz.
#include <fstream>
#include <sstream>
#include <unordered_set>

#include "evaluation/graph_evaluator_impl.hpp"
#include "quelt/core/error.hpp"
#include "quelt/logging.hpp"

namespace quelt {
namespace computation_graph {

std::vector<std::pair<std::string, std::string>> collect_dot_edges(const std::shared_ptr<NodeOp>& root) {
    std::vector<std::pair<std::string, std::string>> edges;
    std::unordered_set<const NodeOp*> visited;
    std::vector<std::shared_ptr<NodeOp>> work;  // the back is taken next
    if (root) work.push_back(root);
    while (!work.empty()) {
        const std::shared_ptr<NodeOp> node = std::move(work.back());
        work.pop_back();
        if (!visited.insert(node.get()).second) continue;
        const std::vector<std::shared_ptr<NodeOp>> children = node->get_eval_children();
        const std::string parent = node->get_name_with_id();
        for (const std::shared_ptr<NodeOp>& child : children)
            if (child) edges.emplace_back(parent, child->get_name_with_id());
        // The first child is expanded next.
        for (auto child = children.rbegin(); child != children.rend(); ++child)
            if (*child) work.push_back(*child);
    }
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
