// The sequence-word protocols of the async block.
#include "quelt/worker_control/protocol.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

using namespace quelt::ipc_engine::protocol;

namespace {

// Zero-filled memory laid out like the async block. Both sequence words of each protocol start at
// 0, equal and even, so a read succeeds before anything was written.
struct Block {
    alignas(64) unsigned char bytes[kAsyncBlockSize] = {};
    std::uint32_t u32(std::size_t offset) const {
        std::uint32_t value;
        std::memcpy(&value, bytes + offset, 4);
        return value;
    }
    void set_u32(std::size_t offset, std::uint32_t value) { std::memcpy(bytes + offset, &value, 4); }
};

}  // namespace

TEST(AsyncBlock, CancelWritesLeaveEqualEvenWordsAndAreReadConsistently) {
    Block block;
    // Starts as the opposite of the expected value, so the check shows that the read stored its
    // result.
    bool cancel = true;
    ASSERT_TRUE(read_cancel_flag(block.bytes, cancel));
    EXPECT_FALSE(cancel);

    write_cancel_flag(block.bytes, true);
    EXPECT_EQ(block.u32(kCancelSequence), 2u);
    EXPECT_EQ(block.u32(kCancelCopy), 2u);
    EXPECT_EQ(block.bytes[kCancelFlag], 1);
    write_cancel_flag(block.bytes, true);
    // The words count writes, not changes: setting the same flag again still moves both on by two,
    // from 2 to 4.
    EXPECT_EQ(block.u32(kCancelSequence), 4u);
    EXPECT_EQ(block.u32(kCancelCopy), 4u);
    ASSERT_TRUE(read_cancel_flag(block.bytes, cancel));
    EXPECT_TRUE(cancel);

    write_cancel_flag(block.bytes, false);
    EXPECT_EQ(block.bytes[kCancelFlag], 0);
    ASSERT_TRUE(read_cancel_flag(block.bytes, cancel));
    EXPECT_FALSE(cancel);

    // A write under way (odd sequence, or the copy behind) is not accepted.
    block.set_u32(kCancelSequence, 7);
    // Equal words, so only the odd value can cause the refusal; the 8 and 6 below are both even,
    // so there only the difference can.
    block.set_u32(kCancelCopy, 7);
    EXPECT_FALSE(read_cancel_flag(block.bytes, cancel));
    block.set_u32(kCancelSequence, 8);
    block.set_u32(kCancelCopy, 6);
    EXPECT_FALSE(read_cancel_flag(block.bytes, cancel));
}

TEST(AsyncBlock, ProgressIsReadOnlyWhenNoWriteIsUnderWay) {
    Block block;
    std::uint64_t done = 99, total = 99;
    ASSERT_TRUE(read_progress(block.bytes, &done, &total));
    EXPECT_EQ(done, 0u);
    EXPECT_EQ(total, 0u);

    write_progress(block.bytes, 3, 7);
    EXPECT_EQ(block.u32(kProgressSequence), 2u);
    EXPECT_EQ(block.u32(kProgressCopy), 2u);
    ASSERT_TRUE(read_progress(block.bytes, &done, &total));
    EXPECT_EQ(done, 3u);
    EXPECT_EQ(total, 7u);

    // In turn: equal but odd, both even with the copy behind, and an even sequence whose copy
    // differs from it.
    const struct { std::uint32_t sequence, copy; } torn[] = {{3, 3}, {4, 2}, {2, 3}};
    for (const auto& words : torn) {
        block.set_u32(kProgressSequence, words.sequence);
        block.set_u32(kProgressCopy, words.copy);
        // Set again for each case, so the checks below show that a refused read leaves the
        // caller's values untouched.
        done = total = 99;
        EXPECT_FALSE(read_progress(block.bytes, &done, &total)) << words.sequence << " " << words.copy;
        EXPECT_EQ(done, 99u);
        EXPECT_EQ(total, 99u);
    }
}
