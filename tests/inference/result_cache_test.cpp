// The result cache: capacity, eviction order, entry kinds, copies in and out.
#include <gtest/gtest.h>

#include <ATen/core/Tensor.h>

#include <vector>

#include "inference/result_cache.hpp"
#include "quelt/logging.hpp"
#include "tests/log_level.hpp"

namespace {

using quelt::ml_core::QueltHash;
using quelt::ml_core::QueltIValue;
using quelt::workload_management::CacheEntry;
using quelt::workload_management::get_result_cache;
using quelt::workload_management::ResultCache;

// Never the all-zero hash, which stands for no content.
QueltHash key(int i) { return QueltHash(i, 1, 0, 0); }
// The numbers used as content let a test tell which add an entry came from.
CacheEntry number(int i) { return CacheEntry(QueltIValue(i)); }
// The pointer is dereferenced unchecked, so it must not be null. An entry that holds an output
// list makes std::get throw std::bad_variant_access.
int number_of(const std::shared_ptr<CacheEntry>& entry) { return std::get<QueltIValue>(*entry).get_int(); }

class ResultCacheTest : public ::testing::Test {
protected:
    // The fixture holds a reference to the cache that get_result_cache() returns, not a cache of
    // its own. Clearing before and after a test keeps leftover entries from changing the sizes and
    // the eviction order that the next test counts on.
    void SetUp() override { cache.clear(); }
    void TearDown() override { cache.clear(); }
    ResultCache& cache = get_result_cache();
};

TEST_F(ResultCacheTest, EmptyCacheFindsNothingAndSaysSo) {
    const quelt_test::LogLevel info;  // the lines read here are diagnostics
    quelt::Logging::CaptureLog log;
    EXPECT_EQ(cache.find(key(1)), nullptr);
    EXPECT_TRUE(log.contains("found no entry for hash in cache server "));
    EXPECT_EQ(cache.capacity, 32);
}

TEST_F(ResultCacheTest, DropsTheEntryLeastRecentlyAddedOrFound) {
    // Keys 0 to 32 are 33 entries for 32 places, so the last add pushes out key 0, the oldest.
    for (int i = 0; i < 33; ++i) cache.add(number(i), key(i));
    EXPECT_EQ(cache.size(), 32u);
    EXPECT_EQ(cache.find(key(0)), nullptr);
    for (int i = 1; i < 33; ++i) {
        ASSERT_NE(cache.find(key(i)), nullptr) << i;
        EXPECT_EQ(number_of(cache.find(key(i))), i);
    }

    cache.clear();
    for (int i = 0; i < 32; ++i) cache.add(number(i), key(i));
    ASSERT_NE(cache.find(key(0)), nullptr);  // key 0 becomes the most recent
    // The cache is full, so this add must drop one entry. The find above moved key 0 to the back,
    // which leaves key 1 as the oldest.
    cache.add(number(32), key(32));
    EXPECT_NE(cache.find(key(0)), nullptr);
    EXPECT_EQ(cache.find(key(1)), nullptr);
    // The order list and the entry map have to name the same keys; a key left behind in one of
    // them would show as a difference in size.
    EXPECT_EQ(cache.order.size(), cache.entries.size());
}

TEST_F(ResultCacheTest, AddingAKeyAgainReplacesItsValueAndMovesItToTheBack) {
    cache.add(number(1), key(1));
    cache.add(number(2), key(2));
    // The second add under key 1 replaces the value 1 by 3, so three adds leave two entries.
    cache.add(number(3), key(1));
    EXPECT_EQ(cache.size(), 2u);
    EXPECT_EQ(number_of(cache.find(key(1))), 3);
    EXPECT_EQ(cache.order.back(), key(1));

    // A full cache refreshes a key it already holds in place: no other entry is dropped.
    cache.clear();
    for (int i = 0; i < 32; ++i) cache.add(number(i), key(i));
    // Key 5 is already held. An add that made room before looking for the key would drop key 0,
    // the oldest, and the loop below would miss it.
    cache.add(number(99), key(5));
    EXPECT_EQ(cache.size(), 32u);
    for (int i = 0; i < 32; ++i) EXPECT_NE(cache.find(key(i)), nullptr) << i;
    EXPECT_EQ(number_of(cache.find(key(5))), 99);
    EXPECT_EQ(cache.order.size(), cache.entries.size());
}

// The all-zero hash stands for no content: nothing is stored under it and nothing is found.
TEST_F(ResultCacheTest, TheAllZeroHashIsNeverStoredNorFound) {
    cache.add(number(1), QueltHash());
    EXPECT_EQ(cache.size(), 0u);
    EXPECT_EQ(cache.find(QueltHash()), nullptr);
}

TEST_F(ResultCacheTest, SingleValuesAndOutputListsLiveSideBySide) {
    const quelt_test::LogLevel info;  // the lines read here are diagnostics
    quelt::Logging::CaptureLog log;
    cache.add(number(7), key(1));
    cache.add(CacheEntry(std::vector<QueltIValue>{QueltIValue(1), QueltIValue(2.5)}), key(2));
    const auto single = cache.find(key(1));
    // The type number in the log line agrees with the variant index checked below: 0 for a single
    // value, 1 for a list.
    EXPECT_TRUE(log.contains("found entry for hash in cache server with type 0"));
    const auto list = cache.find(key(2));
    EXPECT_TRUE(log.contains("found entry for hash in cache server with type 1"));
    EXPECT_EQ(single->index(), 0u);
    ASSERT_EQ(list->index(), 1u);
    EXPECT_EQ(std::get<1>(*list).at(1).get_double(), 2.5);

    // One clear has to empty both the entries and the order list, whatever kind the entries are.
    cache.clear();
    EXPECT_EQ(cache.find(key(1)), nullptr);
    EXPECT_EQ(cache.find(key(2)), nullptr);
    EXPECT_TRUE(cache.order.empty());
}

TEST_F(ResultCacheTest, EntriesGoInAndOutAsCopies) {
    // The cache gets the value 1, then the caller's object becomes 2 and the found one 3. The last
    // find still gives 1; a cache that shared either object would give 2 or 3.
    auto stored = std::make_shared<CacheEntry>(number(1));
    cache.add(*stored, key(1));
    std::get<QueltIValue>(*stored) = QueltIValue(2);
    auto found = cache.find(key(1));
    std::get<QueltIValue>(*found) = QueltIValue(3);
    EXPECT_EQ(number_of(cache.find(key(1))), 1);
}

}  // namespace
