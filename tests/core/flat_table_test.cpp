// The one hash table and the one graph walk: the table against std::unordered_map on the key
// families its users give it, and the walk's two orders on graphs where they matter.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/flat_table.hpp"
#include "core/graph_walk.hpp"

namespace quelt {
namespace {

struct KeyFamily {
    const char* what;
    std::uint64_t (*key)(std::uint64_t i);
};

// Node addresses (16-byte aligned), dense node ids, symbol pairs that differ only in their high
// half, and keys that differ only in their highest bits.
const KeyFamily kFamilies[] = {
    {"aligned addresses", [](std::uint64_t i) -> std::uint64_t { return 0x7f0000000000ull + 16 * i; }},
    {"dense ids", [](std::uint64_t i) -> std::uint64_t { return i; }},
    {"pairs with one second symbol", [](std::uint64_t i) -> std::uint64_t { return (i << 32) | 7u; }},
    {"high bits only", [](std::uint64_t i) -> std::uint64_t { return i << 52; }},
};

// Random emplace, assign and find against the standard map, across growth and clear().
TEST(FlatTable, AgreesWithTheStandardMapOnEveryKeyFamily) {
    for (const KeyFamily& family : kFamilies) {
        SCOPED_TRACE(family.what);
        std::mt19937_64 random(42);
        FlatTable<std::int64_t> table;
        std::unordered_map<std::uint64_t, std::int64_t> expected;
        for (int round = 0; round < 3; ++round) {
            for (int step = 0; step < 3000; ++step) {
                const std::uint64_t key = family.key(random() % 4096);
                const auto value = static_cast<std::int64_t>(random() % 1000);
                switch (random() % 3) {
                    case 0: {
                        const auto [stored, added] = table.emplace(key, value);
                        const auto [known, inserted] = expected.emplace(key, value);
                        ASSERT_EQ(added, inserted);
                        ASSERT_EQ(*stored, known->second);
                        break;
                    }
                    case 1:
                        table.assign(key, value);
                        expected[key] = value;
                        break;
                    default: {
                        const std::int64_t* found = table.find(key);
                        const auto known = expected.find(key);
                        ASSERT_EQ(found != nullptr, known != expected.end());
                        if (found != nullptr) ASSERT_EQ(*found, known->second);
                    }
                }
            }
            ASSERT_EQ(table.size(), expected.size());
            for (const auto& [key, value] : expected) {
                const std::int64_t* found = table.find(key);
                ASSERT_NE(found, nullptr);
                EXPECT_EQ(*found, value);
            }
            // A cleared table keeps its block and forgets every key.
            const std::size_t bytes = table.bytes();
            table.clear();
            expected.clear();
            EXPECT_EQ(table.bytes(), bytes);
            EXPECT_EQ(table.size(), 0u);
            for (std::uint64_t i = 0; i < 4096; ++i) ASSERT_EQ(table.find(family.key(i)), nullptr);
        }
    }
}

TEST(FlatTable, SetsAndReleasedTables) {
    FlatSet set;
    EXPECT_EQ(set.find(0), nullptr) << "an empty table finds nothing";
    EXPECT_TRUE(set.insert(0));
    EXPECT_FALSE(set.insert(0));
    EXPECT_TRUE(set.insert(~0ull)) << "every key value is a key";
    set.release();
    EXPECT_EQ(set.bytes(), 0u);
    EXPECT_EQ(set.find(0), nullptr);
    EXPECT_TRUE(set.insert(0));
}

struct TestNode {
    char name;
    std::vector<TestNode*> children;
};

template <typename Walk>
std::string visits(TestNode* root, Walk walk) {
    std::string order;
    walk(
        root, [](TestNode& node) { return node.children; },
        [&order](TestNode* node, const std::vector<TestNode*>& children) {
            order += node->name;
            order += std::to_string(children.size());
        });
    return order;
}

// R -> (A, B, null), A -> (B, C, C), C -> (B). Depth first, a node counts as reached when it is
// visited, not when a parent lists it (that would give R A C B); each visit sees the child list
// as given, repeats and empty entries included.
TEST(GraphWalk, BreadthAndDepthFirstOrders) {
    TestNode b{'B', {}};
    TestNode c{'C', {&b}};
    TestNode a{'A', {&b, &c, &c}};
    TestNode r{'R', {&a, &b, nullptr}};
    EXPECT_EQ(visits(&r, [](auto&&... args) { for_each_node_once(args...); }), "R3A3B0C1");
    EXPECT_EQ(visits(&r, [](auto&&... args) { for_each_node_once_depth_first(args...); }), "R3A3B0C1");
    // Here the depth-first walk reaches C through A before B through R.
    a.children = {&c, &b};
    EXPECT_EQ(visits(&r, [](auto&&... args) { for_each_node_once(args...); }), "R3A2B0C1");
    EXPECT_EQ(visits(&r, [](auto&&... args) { for_each_node_once_depth_first(args...); }), "R3A2C1B0");
    EXPECT_EQ(visits(nullptr, [](auto&&... args) { for_each_node_once(args...); }), "");
    EXPECT_EQ(visits(nullptr, [](auto&&... args) { for_each_node_once_depth_first(args...); }), "");
}

// A walk kept between graphs reaches the second graph's nodes afresh.
TEST(GraphWalk, KeptWalkStartsAgain) {
    TestNode leaf{'L', {}};
    TestNode first{'F', {&leaf, &leaf}};
    TestNode second{'S', {&leaf}};
    NodeWalk<TestNode*> walk;
    for (TestNode* root : {&first, &second}) {
        walk.start(root);
        for (std::size_t next = 0; next < walk.size(); ++next)
            for (TestNode* child : walk[next]->children) walk.reach(child);
        ASSERT_EQ(walk.size(), 2u);
        EXPECT_EQ(walk[0], root);
        EXPECT_EQ(walk[1], &leaf);
    }
}

}  // namespace
}  // namespace quelt
