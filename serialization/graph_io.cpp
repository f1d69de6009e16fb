#include "quelt/serialization/graph_io.hpp"

#include <google/protobuf/message.h>

#include <algorithm>
#include <array>
#include <limits>
#include <string_view>
#include <typeinfo>
#include <cstddef>
#include <cstring>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/flat_table.hpp"
#include "core/graph_walk.hpp"
#include "ops/wire_codec.hpp"
#include "quelt/core/error.hpp"
#include "quelt/ops/base_op.hpp"
#include "quelt/ops/factory.hpp"
#include "quelt/ops/nodes.hpp"
#include "source/computation_graph/schema/graph.pb.h"

namespace quelt {

using ml_core::raise_logged;

namespace {

std::string describe(const BaseNodeOp& node) {
    return fmt::format("node {} ({})", node.node_id, const_cast<BaseNodeOp&>(node).get_op_name());
}

}  // namespace

namespace {

using kinds::WireFields;

// The tags of the graph message's fields, from the schema's field numbers: the writer writes and
// the reader scans these, each one byte.
constexpr char tag_of(int number, WireFields::WireType type) { return static_cast<char>(number << 3 | type); }
constexpr char kNodeTag = tag_of(model_graph::Graph::kNodesFieldNumber, WireFields::kLengthDelimited);
constexpr char kRootIdTag = tag_of(model_graph::Graph::kLastNodeIdFieldNumber, WireFields::kVarint);
constexpr char kIdTag = tag_of(model_graph::Node::kIdFieldNumber, WireFields::kVarint);
constexpr char kNameTag = tag_of(model_graph::Node::kNameFieldNumber, WireFields::kLengthDelimited);
constexpr char kParamsTag = tag_of(model_graph::Node::kSerializedParamsFieldNumber, WireFields::kLengthDelimited);
constexpr char kPackedChildrenTag = tag_of(model_graph::Node::kChildrenIdsFieldNumber, WireFields::kLengthDelimited);
constexpr char kChildTag = tag_of(model_graph::Node::kChildrenIdsFieldNumber, WireFields::kVarint);
constexpr char kVariantTag = tag_of(model_graph::Node::kUsedConstructorIdFieldNumber, WireFields::kVarint);
static_assert(model_graph::Graph::kNodesFieldNumber < 16 && model_graph::Graph::kLastNodeIdFieldNumber < 16 &&
                  model_graph::Node::kIdFieldNumber < 16 && model_graph::Node::kNameFieldNumber < 16 &&
                  model_graph::Node::kSerializedParamsFieldNumber < 16 &&
                  model_graph::Node::kChildrenIdsFieldNumber < 16 &&
                  model_graph::Node::kUsedConstructorIdFieldNumber < 16,
              "the graph message's tags are one byte each");

// An int32 as the binary form carries it: sign-extended to 64 bits.
std::uint64_t int32_bits(std::int32_t value) { return static_cast<std::uint64_t>(static_cast<std::int64_t>(value)); }

// The length of a length-delimited field of `size` bytes with a one-byte tag, or 0 when empty.
std::size_t delimited_size(std::size_t size) { return size == 0 ? 0 : 1 + kinds::WireWriter::varint_size(size) + size; }

// The length of a varint field with a one-byte tag, or 0 for the value 0.
std::size_t int32_field_size(std::int32_t value) {
    return value == 0 ? 0 : 1 + kinds::WireWriter::varint_size(int32_bits(value));
}

// The operation name of a node by its class: the name is the class's, and asking the node for
// it makes a string (on the heap for names of more than 15 characters) for every entry.
class OpNames {
public:
    const std::string& of(BaseNodeOp& node) {
        const std::type_info* type = &typeid(node);
        for (const auto& [known, name] : recent_)
            if (known == type) return name;
        auto& slot = recent_[next_++ % recent_.size()];
        slot = {type, node.get_op_name()};
        return slot.second;
    }

private:
    std::array<std::pair<const std::type_info*, std::string>, 8> recent_{};
    std::size_t next_ = 0;
};

// Bytes written through a pointer: room for a whole entry is made once, and the entry's fields
// are stored without a size check each. The bytes lie in a string grown ahead of them.
class ByteBuffer {
public:
    // Room for at least `bytes` more bytes; commit tells where the writing ended.
    char* room(std::size_t bytes) {
        if (bytes_.size() - size_ < bytes)
            bytes_.resize(std::max(2 * bytes_.size(), std::max<std::size_t>(size_ + bytes, 4096)));
        return &bytes_[size_];
    }
    void commit(char* end) { size_ = static_cast<std::size_t>(end - bytes_.data()); }
    void clear() { size_ = 0; }
    const char* data() const { return bytes_.data(); }
    std::size_t size() const { return size_; }
    std::size_t capacity() const { return bytes_.size(); }
    // The bytes written, as a string of their own size: a copy where the buffer is kept for the
    // next write, else the buffer itself.
    std::string take(bool kept) {
        if (kept) return std::string(bytes_.data(), size_);
        bytes_.resize(size_);
        std::string taken = std::move(bytes_);
        release();
        return taken;
    }
    void release() {
        std::string().swap(bytes_);
        size_ = 0;
    }

private:
    std::string bytes_;
    std::size_t size_ = 0;
};

char* put_varint(char* at, std::uint64_t value) {
    while (value >= 0x80) {
        *at++ = static_cast<char>((value & 0x7F) | 0x80);
        value >>= 7;
    }
    *at++ = static_cast<char>(value);
    return at;
}

// A length-delimited field with a one-byte tag, left out when empty.
char* put_bytes(char* at, char tag, const char* data, std::size_t size) {
    if (size == 0) return at;
    *at++ = tag;
    at = put_varint(at, size);
    std::memcpy(at, data, size);
    return at + size;
}

// What one write works in, kept by the thread between writes: the walk's lists, its sets and
// the bytes, written here and copied once into a result of their exact size (a message too
// large to keep is handed over instead). A graph of thousands of nodes made all of these fresh
// (and most of them page by page) on every call.
struct WriterScratch {
    NodeWalk<BaseNodeOp*> walk;          // the nodes in entry order
    std::vector<std::size_t> child_end;  // per listed node, where its children end in `children`
    std::vector<BaseNodeOp*> children;   // the children of the listed nodes, in order
    FlatSet ids;                         // the ids of the nodes written so far
    OpNames names;
    std::string params;
    ByteBuffer out;
    bool busy = false;

    // Storage above these sizes is let go after the write instead of kept: a thread keeps what
    // graphs of some hundred thousand nodes need, and one node's parameters of up to a megabyte.
    static constexpr std::size_t kKeptBytes = std::size_t{8} << 20;
    static constexpr std::size_t kKeptParamBytes = std::size_t{1} << 20;
    static constexpr std::size_t kKeptNodes = std::size_t{1} << 18;
    static constexpr std::size_t kKeptTableBytes = std::size_t{4} << 20;

    void trim() {
        if (out.capacity() > kKeptBytes) out.release();
        if (params.capacity() > kKeptParamBytes) std::string().swap(params);
        walk.trim(kKeptNodes, kKeptTableBytes);
        if (child_end.capacity() > kKeptNodes) std::vector<std::size_t>().swap(child_end);
        if (children.capacity() > 4 * kKeptNodes) std::vector<BaseNodeOp*>().swap(children);
        if (ids.bytes() > kKeptTableBytes) ids.release();
    }
};

// Marks the thread's scratch in use for one write, and trims it afterwards.
class ScratchUse {
public:
    explicit ScratchUse(WriterScratch& scratch) : scratch_(scratch) { scratch_.busy = true; }
    ~ScratchUse() {
        scratch_.trim();
        scratch_.busy = false;
    }
    ScratchUse(const ScratchUse&) = delete;
    ScratchUse& operator=(const ScratchUse&) = delete;

private:
    WriterScratch& scratch_;
};

// The nodes of a large graph lie apart in memory, and the writer reads a few lines of each
// (its identity at the start, its parameters after the evaluation part) and the id of each
// child: asked for ahead of use, those reads overlap instead of waiting one after another.
constexpr std::size_t kNodeBytesAhead = sizeof(OpNodeBase) + 128;
constexpr std::size_t kListAhead = 16;  // nodes whose children are listed before their entry is written

inline void prefetch_node(const BaseNodeOp* node) {
    const char* const at = reinterpret_cast<const char*>(node);
    for (std::size_t offset = 0; offset < kNodeBytesAhead; offset += 64) __builtin_prefetch(at + offset);
}

std::string write_graph(BaseNodeOp& root, WriterScratch& s) {
    s.walk.start(&root);
    s.child_end.clear();
    s.children.clear();
    s.ids.clear();
    s.out.clear();
    ByteBuffer& out = s.out;

    // Lists the children of the nodes up to `last`, ahead of their entries, and takes each child
    // not yet reached into the walk. The order of the walk is that of listing one node after
    // the other, so listing ahead changes nothing but when the nodes are read.
    std::size_t listed = 0;
    const auto list_until = [&](std::size_t last) {
        for (; listed < s.walk.size() && listed <= last; ++listed) {
            if (listed + kListAhead < s.walk.size()) prefetch_node(s.walk[listed + kListAhead]);
            const std::size_t begin = s.children.size();
            s.walk[listed]->append_children(s.children);
            for (std::size_t at = begin; at < s.children.size(); ++at)
                if (s.walk.reach(s.children[at])) prefetch_node(s.children[at]);
            s.child_end.push_back(s.children.size());
        }
    };

    for (std::size_t next = 0;; ++next) {
        list_until(next + kListAhead);
        if (next >= s.walk.size()) break;
        BaseNodeOp& node = *s.walk[next];
        if (!s.ids.insert(static_cast<std::uint32_t>(node.node_id)))
            raise_logged("graph holds two different nodes with the id {}", node.node_id);
        const std::string& name = s.names.of(node);
        s.params.clear();
        node.append_params(s.params);
        BaseNodeOp* const* const children = s.children.data() + (next == 0 ? 0 : s.child_end[next - 1]);
        BaseNodeOp* const* const children_end = s.children.data() + s.child_end[next];
        std::size_t children_size = 0;
        for (BaseNodeOp* const* child = children; child != children_end; ++child) {
            if (*child == nullptr) raise_logged("graph " + describe(node) + " has a child that holds no node");
            children_size += kinds::WireWriter::varint_size(int32_bits((*child)->node_id));
        }
        const std::size_t entry_size = int32_field_size(node.node_id) + delimited_size(name.size()) +
                                       delimited_size(s.params.size()) + delimited_size(children_size) +
                                       int32_field_size(node.constructor_id);
        char* at = out.room(1 + 10 + entry_size);
        *at++ = kNodeTag;
        at = put_varint(at, entry_size);
        if (node.node_id != 0) {
            *at++ = kIdTag;
            at = put_varint(at, int32_bits(node.node_id));
        }
        at = put_bytes(at, kNameTag, name.data(), name.size());
        at = put_bytes(at, kParamsTag, s.params.data(), s.params.size());
        if (children_size != 0) {
            *at++ = kPackedChildrenTag;
            at = put_varint(at, children_size);
            for (BaseNodeOp* const* child = children; child != children_end; ++child)
                at = put_varint(at, int32_bits((*child)->node_id));
        }
        if (node.constructor_id != 0) {
            *at++ = kVariantTag;
            at = put_varint(at, int32_bits(node.constructor_id));
        }
        out.commit(at);
    }
    if (root.node_id != 0) {
        char* at = out.room(11);
        *at++ = kRootIdTag;
        out.commit(put_varint(at, int32_bits(root.node_id)));
    }
    detail::check_message_size(out.size(), "graph message");
    return out.take(out.capacity() <= WriterScratch::kKeptBytes);
}

}  // namespace

// Breadth first from the root, each node once, so a shared sub-graph is written once and the
// entries keep the order of first visits. The bytes are those of the model_graph.Graph message
// with these entries (nodes, then last_node_id; in each entry id, name, serialized_params,
// packed children_ids and used_constructor_id, fields at their zero value left out), written
// straight into the result instead of through a message of messages. The walk holds plain
// pointers: the caller's root keeps the graph alive while it runs.
std::string serialize_graph(const std::shared_ptr<BaseNodeOp>& root) {
    if (!root) raise_logged("cannot write a graph without a root node");
    thread_local WriterScratch kept;
    if (kept.busy) {  // a parameter writer that writes a graph of its own
        WriterScratch own;
        return write_graph(*root, own);
    }
    const ScratchUse use(kept);
    return write_graph(*root, kept);
}

#if QUELT_WITH_EVALUATION || defined(QUELT_GRAPH_READER)

namespace {

// A table of one read whose storage comes from the thread's earlier reads and goes back to it:
// a graph of thousands of nodes needs a dozen tables of tens of kilobytes, which were fresh
// pages on every call. A thread keeps at most kKeptTableBytes in all, none larger than
// kLargestKeptTable; larger storage is let go.
constexpr std::size_t kKeptTableBytes = std::size_t{4} << 20;
constexpr std::size_t kLargestKeptTable = std::size_t{2} << 20;

thread_local std::size_t kept_table_bytes = 0;

template <typename T>
std::vector<std::vector<T>>& kept_tables() {
    thread_local std::vector<std::vector<T>> kept;
    return kept;
}

template <typename T>
class Table : public std::vector<T> {
public:
    Table() {
        std::vector<std::vector<T>>& kept = kept_tables<T>();
        if (kept.empty()) return;
        this->swap(kept.back());
        kept.pop_back();
        kept_table_bytes -= this->capacity() * sizeof(T);
    }
    Table(Table&&) noexcept = default;
    Table& operator=(Table&&) noexcept = default;
    Table(const Table&) = delete;
    Table& operator=(const Table&) = delete;
    ~Table() {
        const std::size_t bytes = this->capacity() * sizeof(T);
        if (bytes == 0 || bytes > kLargestKeptTable || kept_table_bytes + bytes > kKeptTableBytes) return;
        this->clear();
        kept_tables<T>().emplace_back().swap(*this);
        kept_table_bytes += bytes;
    }
};

// One entry of a graph message as the reader uses it: views into the message's bytes (or into
// the message parsed by the schema library), its children in GraphView::children.
struct EntryView {
    std::int32_t id = 0;
    std::string_view name;
    std::string_view params;
    std::int32_t constructor_id = 0;
    std::size_t children_begin = 0;
    std::size_t children_end = 0;
};

struct GraphView {
    Table<EntryView> entries;  // in message order
    Table<std::int32_t> children;
    std::int32_t root_id = 0;
    std::size_t entry_count = 0;  // every entry of the message, also those past kMaxGraphNodes
    model_graph::Graph parsed;    // holds what the views name when the library parsed the bytes

    const std::int32_t* children_of(const EntryView& entry) const { return children.data() + entry.children_begin; }
    const std::int32_t* children_end(const EntryView& entry) const { return children.data() + entry.children_end; }
};

std::string describe(const EntryView& entry) { return fmt::format("graph node {} ({})", entry.id, entry.name); }

// A length-delimited value: a length of at most five bytes, below 2^31, inside the bytes.
bool read_length(const char*& at, const char* end, std::string_view& value) {
    const char* const start = at;
    std::uint64_t length = 0;
    if (!WireFields::read_varint(at, end, length) || at - start > 5 ||
        length > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()) ||
        length > static_cast<std::uint64_t>(end - at))
        return false;
    value = std::string_view(at, static_cast<std::size_t>(length));
    at += length;
    return true;
}

bool read_int32(const char*& at, const char* end, std::int32_t& value) {
    std::uint64_t bits = 0;
    if (!WireFields::read_varint(at, end, bits)) return false;
    value = static_cast<std::int32_t>(static_cast<std::uint32_t>(bits));
    return true;
}

// One model_graph.Node, read as the schema library reads it: the last id, name, parameters
// and variant count, children collect over packed and single values. False for anything
// else, a name with bytes above 0x7F included (the library checks names as UTF-8).
bool scan_entry(std::string_view bytes, EntryView& entry, std::vector<std::int32_t>& children) {
    const char* at = bytes.data();
    const char* const end = at + bytes.size();
    entry.children_begin = children.size();
    while (at < end) {
        switch (*at++) {
            case kIdTag:
                if (!read_int32(at, end, entry.id)) return false;
                break;
            case kNameTag:
                if (!read_length(at, end, entry.name) || !WireFields::ascii(entry.name.data(), entry.name.size()))
                    return false;
                break;
            case kParamsTag:
                if (!read_length(at, end, entry.params)) return false;
                break;
            case kPackedChildrenTag: {
                std::string_view packed;
                if (!read_length(at, end, packed)) return false;
                const char* in = packed.data();
                const char* const packed_end = in + packed.size();
                std::int32_t child = 0;
                while (in < packed_end) {
                    if (!read_int32(in, packed_end, child)) return false;
                    children.push_back(child);
                }
                break;
            }
            case kChildTag: {
                std::int32_t child = 0;
                if (!read_int32(at, end, child)) return false;
                children.push_back(child);
                break;
            }
            case kVariantTag:
                if (!read_int32(at, end, entry.constructor_id)) return false;
                break;
            default: return false;
        }
    }
    entry.children_end = children.size();
    return true;
}

// The message read straight from its bytes, for the form the writer gives (each field with a
// one-byte tag); false for anything else, which the schema library then parses.
bool scan_graph(const std::string& bytes, GraphView& view) {
    const char* at = bytes.data();
    const char* const end = at + bytes.size();
    while (at < end) {
        const char tag = *at++;
        if (tag == kRootIdTag) {
            if (!read_int32(at, end, view.root_id)) return false;
            continue;
        }
        std::string_view entry_bytes;
        if (tag != kNodeTag || !read_length(at, end, entry_bytes)) return false;
        EntryView entry;
        if (!scan_entry(entry_bytes, entry, view.children)) return false;
        // Past the most entries the reader takes, the rest is only checked and counted.
        if (++view.entry_count <= static_cast<std::size_t>(kMaxGraphNodes))
            view.entries.push_back(entry);
        else
            view.children.resize(entry.children_begin);
    }
    return true;
}

void read_graph(const std::string& bytes, GraphView& view) {
    // A graph of n entries is at least 2n bytes.
    view.entries.reserve(std::min(bytes.size() / 16, static_cast<std::size_t>(kMaxGraphNodes)));
    if (scan_graph(bytes, view)) return;
    view.entries.clear();
    view.children.clear();
    view.root_id = 0;
    view.entry_count = 0;
    if (!view.parsed.ParseFromString(bytes)) raise_logged("graph message of {} bytes does not parse", bytes.size());
    view.root_id = view.parsed.last_node_id();
    view.entry_count = static_cast<std::size_t>(view.parsed.nodes_size());
    if (view.entry_count > static_cast<std::size_t>(kMaxGraphNodes)) return;
    for (const model_graph::Node& node : view.parsed.nodes()) {
        EntryView entry;
        entry.id = node.id();
        entry.name = node.name();
        entry.params = node.serialized_params();
        entry.constructor_id = node.used_constructor_id();
        entry.children_begin = view.children.size();
        view.children.insert(view.children.end(), node.children_ids().begin(), node.children_ids().end());
        entry.children_end = view.children.size();
        view.entries.push_back(entry);
    }
}

bool same_entry(const GraphView& view, const EntryView& a, const EntryView& b) {
    return a.name == b.name && a.params == b.params && a.constructor_id == b.constructor_id &&
           std::equal(view.children_of(a), view.children_end(a), view.children_of(b), view.children_end(b));
}

// The class of an operation name. Graphs repeat few names many times: the last few found are
// looked at first.
class OpClassCache {
public:
    const OpClassEntry* find(std::string_view name) {
        for (const auto& [known, op] : recent_)
            if (op != nullptr && name == known) return op;
        const OpClassEntry* op = find_op_class(name);
        if (op != nullptr) recent_[next_++ % recent_.size()] = {op->name, op};
        return op;
    }

private:
    // The names are kept with their lengths: comparing with the entry's text measured it each time.
    std::array<std::pair<std::string_view, const OpClassEntry*>, 8> recent_{};
    std::size_t next_ = 0;
};

// Builds one entry. `resolve` gives the node a parameter names (see NodeIdResolver); the
// parameters are decoded straight from their bytes where every one of them can be, and read
// through the parameter message otherwise.
NodePtr build_entry(const EntryView& entry, const NodeIdResolver& resolve, OpClassCache& classes, WireFields& wire) {
    const OpClassEntry* op = classes.find(entry.name);
    if (op == nullptr) raise_logged("graph node {} names the unknown operation \"{}\"", entry.id, entry.name);
    if (!op->has_variant(entry.constructor_id))
        raise_logged("{} names the constructor variant {}, which {} does not have", describe(entry),
                     entry.constructor_id, op->name);
    NodePtr node;
    if (kinds::scan_params(*op, entry.params, wire)) {
        node = kinds::rebuild_scanned(*op, entry.constructor_id, wire, resolve);
    } else {
        const detail::OpClassInfo& info = op->info();
        const std::unique_ptr<google::protobuf::Message> params = detail::new_params_message(info);
        if (!params->ParseFromArray(entry.params.data(), static_cast<int>(entry.params.size())))
            raise_logged(describe(entry) + " has parameters that do not parse");
        node = op->rebuild(entry.constructor_id, detail::ParamReader(info, *params, resolve));
    }
    if (!node) raise_logged("operation {} has no constructor variant {}", op->name, entry.constructor_id);
    node->graph_id = static_cast<std::int64_t>(entry.id);
    return node;
}

}  // namespace

NodePtr node_from_graph_node(const model_graph::Node& node, const BuiltNodes& built) {
    EntryView entry;
    entry.id = node.id();
    entry.name = node.name();
    entry.params = node.serialized_params();
    entry.constructor_id = node.used_constructor_id();
    const NodeIdResolver resolve = [&](std::int32_t id, bool names_node) -> NodePtr {
        if (!names_node) raise_logged(describe(entry) + " leaves a node parameter of its variant without a node");
        if (std::find(node.children_ids().begin(), node.children_ids().end(), id) == node.children_ids().end())
            raise_logged("{} names node {}, which is not among its children", describe(entry), id);
        const auto found = built.find(id);
        if (found == built.end() || !found->second)
            raise_logged("{} names node {}, which is not built", describe(entry), id);
        return found->second;
    };
    OpClassCache classes;
    WireFields wire;
    return build_entry(entry, resolve, classes, wire);
}

namespace {

constexpr std::size_t kUnreached = static_cast<std::size_t>(-1);

// Positions by entry id. Ids a writer gives are mostly dense (a process-wide counter): where
// they span little more than their count, a flat table indexed by id; otherwise a table of open
// addressing. Either is one block for the whole graph instead of a node per id.
class IdIndex {
public:
    explicit IdIndex(const std::vector<EntryView>& entries) {
        if (entries.empty()) return;
        std::int64_t low = entries.front().id;
        std::int64_t high = low;
        for (const EntryView& entry : entries) {
            low = std::min<std::int64_t>(low, entry.id);
            high = std::max<std::int64_t>(high, entry.id);
        }
        if (static_cast<std::uint64_t>(high - low) < 4 * entries.size() + 1024) {
            low_ = low;
            flat_.assign(static_cast<std::size_t>(high - low + 1), kUnreached);
            return;
        }
        table_.reserve(entries.size());
    }
    // The position stored under `id`, after storing `position` there when there was none.
    std::size_t emplace(std::int32_t id, std::size_t position) {
        if (!flat_.empty()) {
            std::size_t& slot = flat_[static_cast<std::size_t>(id - low_)];
            if (slot == kUnreached) slot = position;
            return slot;
        }
        return *table_.emplace(key(id), position).first;
    }
    // The position under `id`, or kUnreached.
    std::size_t find(std::int32_t id) const {
        if (!flat_.empty()) {
            if (id < low_ || static_cast<std::uint64_t>(id - low_) >= flat_.size()) return kUnreached;
            return flat_[static_cast<std::size_t>(id - low_)];
        }
        const std::size_t* position = table_.find(key(id));
        return position == nullptr ? kUnreached : *position;
    }

private:
    static std::uint64_t key(std::int32_t id) { return static_cast<std::uint32_t>(id); }
    Table<std::size_t> flat_;
    std::int64_t low_ = 0;
    FlatTable<std::size_t> table_;
};

// The message's entries, one per id: identical repeats are dropped, different ones refused.
struct Entries {
    Table<const EntryView*> list;
    IdIndex index;  // id -> position in list
};

Entries index_entries(const GraphView& view) {
    Entries entries{{}, IdIndex(view.entries)};
    entries.list.reserve(view.entries.size());
    for (const EntryView& entry : view.entries) {
        const std::size_t position = entries.index.emplace(entry.id, entries.list.size());
        if (position == entries.list.size())
            entries.list.push_back(&entry);
        else if (!same_entry(view, *entries.list[position], entry))
            raise_logged("graph message holds two different nodes with the id {}", entry.id);
    }
    return entries;
}

// The entries the root reaches, in the order they are first reached (the root first), each with
// its distinct children given as positions in that order: entry i's are
// children[child_begin[i], child_begin[i + 1]).
struct Reached {
    Table<std::size_t> entries;      // positions in Entries::list
    Table<std::size_t> child_begin;  // one more than entries
    Table<std::size_t> children;     // positions in `entries`
    Table<std::int32_t> child_ids;   // the ids of `children`, side by side
    Table<std::size_t> order_of;     // Entries::list position -> position in `entries`
};

Reached reach_from_root(const GraphView& view, const Entries& entries, std::size_t root) {
    Reached reached;
    reached.order_of.assign(entries.list.size(), kUnreached);
    reached.entries.reserve(entries.list.size());
    reached.child_begin.reserve(entries.list.size() + 1);
    reached.children.reserve(view.children.size());
    reached.child_ids.reserve(view.children.size());
    reached.entries.push_back(root);
    reached.order_of[root] = 0;
    for (std::size_t next = 0; next < reached.entries.size(); ++next) {
        const EntryView& entry = *entries.list[reached.entries[next]];
        const std::size_t begin = reached.children.size();
        reached.child_begin.push_back(begin);
        for (const std::int32_t* id = view.children_of(entry); id != view.children_end(entry); ++id) {
            if (*id == entry.id) raise_logged(describe(entry) + " is its own child");
            const std::size_t child = entries.index.find(*id);
            if (child == kUnreached)
                raise_logged("{} names the child {}, which no graph node carries", describe(entry), *id);
            if (reached.order_of[child] == kUnreached) {
                reached.order_of[child] = reached.entries.size();
                reached.entries.push_back(child);
            }
            const std::size_t position = reached.order_of[child];
            // Children lists are short: a repeat is found among the ones kept so far.
            if (std::find(reached.children.begin() + static_cast<std::ptrdiff_t>(begin), reached.children.end(),
                          position) == reached.children.end())
                reached.children.push_back(position);
        }
        // In the order of the message, which names the entry a cycle is reported at.
        std::sort(reached.children.begin() + static_cast<std::ptrdiff_t>(begin), reached.children.end(),
                  [&](std::size_t a, std::size_t b) { return reached.entries[a] < reached.entries[b]; });
        for (std::size_t c = begin; c < reached.children.size(); ++c)
            reached.child_ids.push_back(entries.list[reached.entries[reached.children[c]]]->id);
    }
    reached.child_begin.push_back(reached.children.size());
    return reached;
}

// Names an entry on a cycle, given the entries Kahn's order left `waiting`: from any of them,
// following children that are left over too must come back to an entry already seen.
[[noreturn]] void raise_cycle(const Entries& entries, const Reached& reached, const std::vector<std::size_t>& waiting) {
    std::vector<bool> seen(waiting.size(), false);
    std::size_t at = 0;
    while (waiting[at] == 0) ++at;
    while (!seen[at]) {
        seen[at] = true;
        for (std::size_t c = reached.child_begin[at]; c < reached.child_begin[at + 1]; ++c)
            if (waiting[reached.children[c]] != 0) {
                at = reached.children[c];
                break;
            }
    }
    raise_logged(describe(*entries.list[reached.entries[at]]) + " lies on a cycle of children");
}

// Kahn's order over the reached entries: an entry comes once all its distinct children have, so
// each entry and each child link is handled once, and whatever is left when no entry is ready
// lies on or above a cycle. Refuses cycles and chains deeper than kMaxGraphDepth.
Table<std::size_t> build_order(const Entries& entries, const Reached& reached) {
    const std::size_t n = reached.entries.size();
    // Each entry's parents, in the same flat form as the children.
    Table<std::size_t> parent_begin;
    parent_begin.assign(n + 1, 0);
    for (const std::size_t child : reached.children) ++parent_begin[child + 1];
    for (std::size_t i = 0; i < n; ++i) parent_begin[i + 1] += parent_begin[i];
    Table<std::size_t> parents;
    parents.resize(reached.children.size());
    {
        Table<std::size_t> filled;
        filled.assign(parent_begin.begin(), parent_begin.end() - 1);
        for (std::size_t i = 0; i < n; ++i)
            for (std::size_t c = reached.child_begin[i]; c < reached.child_begin[i + 1]; ++c)
                parents[filled[reached.children[c]]++] = i;
    }
    Table<std::size_t> waiting;
    waiting.resize(n);
    Table<std::size_t> ready;
    ready.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        waiting[i] = reached.child_begin[i + 1] - reached.child_begin[i];
        if (waiting[i] == 0) ready.push_back(i);
    }
    Table<std::int64_t> depth;
    depth.assign(n, 1);
    for (std::size_t next = 0; next < ready.size(); ++next) {
        const std::size_t i = ready[next];
        for (std::size_t c = reached.child_begin[i]; c < reached.child_begin[i + 1]; ++c)
            depth[i] = std::max(depth[i], depth[reached.children[c]] + 1);
        if (depth[i] > kMaxGraphDepth)
            raise_logged("graph is deeper than {} nodes at {}", kMaxGraphDepth,
                         describe(*entries.list[reached.entries[i]]));
        for (std::size_t p = parent_begin[i]; p < parent_begin[i + 1]; ++p)
            if (--waiting[parents[p]] == 0) ready.push_back(parents[p]);
    }
    if (ready.size() < n) raise_cycle(entries, reached, waiting);
    return ready;
}

}  // namespace

// Only what the root reaches is built, children before parents, each entry once.
NodePtr graph_from_message(std::string bytes) {
    GraphView view;
    read_graph(bytes, view);
    if (view.entry_count > static_cast<std::size_t>(kMaxGraphNodes))
        raise_logged("graph message holds {} nodes, more than the {} the reader rebuilds", view.entry_count,
                     kMaxGraphNodes);
    const Entries entries = index_entries(view);
    const std::size_t root = entries.index.find(view.root_id);
    if (root == kUnreached) raise_logged("graph message has no node with the root id {}", view.root_id);
    const Reached reached = reach_from_root(view, entries, root);
    // Position i of `built` is reached.entries[i]. A node names its children among the entry's
    // distinct children, all built before it.
    Table<NodePtr> built;
    built.resize(reached.entries.size());
    OpClassCache classes;
    WireFields wire;
    std::size_t at = 0;
    const EntryView* entry = nullptr;
    const NodeIdResolver resolve = [&](std::int32_t id, bool names_node) -> NodePtr {
        if (!names_node) raise_logged(describe(*entry) + " leaves a node parameter of its variant without a node");
        for (std::size_t c = reached.child_begin[at]; c < reached.child_begin[at + 1]; ++c)
            if (reached.child_ids[c] == id) return built[reached.children[c]];
        raise_logged("{} names node {}, which is not among its children", describe(*entry), id);
    };
    for (const std::size_t i : build_order(entries, reached)) {
        at = i;
        entry = entries.list[reached.entries[i]];
        built[i] = build_entry(*entry, resolve, classes, wire);
    }
    return built[0];
}

namespace ops {

std::shared_ptr<BaseOp> op_from_serialized_graph(const std::string& bytes) {
    return std::make_shared<BaseOp>(graph_from_message(bytes));
}

}  // namespace ops

#endif

}  // namespace quelt
