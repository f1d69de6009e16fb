// The graph reader on arbitrary bytes: it either refuses them with an error or returns a graph
// whose hash can be taken and which writes and reads back to a graph of the same hash. It never
// crashes, loops or reads past a buffer. Graphs naming the two file sources are skipped: their
// constructors read the files the input names.
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

#include "fuzz_support.hpp"
#include "quelt/serialization/graph_io.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    quelt_fuzz::silence_logging();
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    for (const char* reads_files : {"FromImageFileOp", "FromSavedFileOp"})
        if (bytes.find(reads_files) != std::string::npos) return 0;
    quelt::NodePtr root;
    try {
        root = quelt::graph_from_message(bytes);
    } catch (const std::exception&) {
        return 0;
    }
    if (!root) std::abort();
    try {
        const quelt::ml_core::QueltHash hash = root->hash();
        const quelt::NodePtr again = quelt::graph_from_message(quelt::serialize_graph(root));
        if (!again || !(again->hash() == hash)) std::abort();
    } catch (const std::exception&) {
        // A node list or index entry the reader accepted but the writer cannot write back is a
        // finding too.
        std::abort();
    }
    return 0;
}
