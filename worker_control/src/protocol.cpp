/*
 * Exchanges fields of a shared block between two processes by byte offset, without a lock. The
 * cancel flag and the progress pair are each framed by two counters: the writer moves one before
 * the data and leaves both equal and even, and the reader loads that one last, so an overlapping
 * write shows as a mismatch. Counters advance by separate loads and stores, so each frame needs
 * one writer at a time.
 */
#include "quelt/worker_control/protocol.hpp"

namespace quelt {
namespace ipc_engine {
namespace protocol {

namespace {

template <typename T>
T* at(void* block, std::size_t offset) {
    return reinterpret_cast<T*>(static_cast<unsigned char*>(block) + offset);
}
template <typename T>
const T* at(const void* block, std::size_t offset) {
    return reinterpret_cast<const T*>(static_cast<const unsigned char*>(block) + offset);
}

// The other process writes concurrently: every access is atomic and the sequence protocols rely
// on the order of the accesses, so they are sequentially consistent.
template <typename T>
T load(const void* block, std::size_t offset) {
    return __atomic_load_n(at<T>(block, offset), __ATOMIC_SEQ_CST);
}
template <typename T>
void store(void* block, std::size_t offset, T value) {
    __atomic_store_n(at<T>(block, offset), value, __ATOMIC_SEQ_CST);
}

}  // namespace

std::uint64_t load_u64(const void* block, std::size_t offset) { return load<std::uint64_t>(block, offset); }
void store_u64(void* block, std::size_t offset, std::uint64_t value) { store<std::uint64_t>(block, offset, value); }

void write_cancel_flag(void* block, bool cancel) {
    // From counters 0 and 0, the sequence becomes 1, the flag is stored, the copy goes to 1 and 2,
    // then the sequence to 2.
    store<std::uint32_t>(block, kCancelSequence, load<std::uint32_t>(block, kCancelSequence) + 1);
    store<std::uint8_t>(block, kCancelFlag, cancel ? 1 : 0);
    store<std::uint32_t>(block, kCancelCopy, load<std::uint32_t>(block, kCancelSequence));
    store<std::uint32_t>(block, kCancelCopy, load<std::uint32_t>(block, kCancelCopy) + 1);
    store<std::uint32_t>(block, kCancelSequence, load<std::uint32_t>(block, kCancelSequence) + 1);
}

bool read_cancel_flag(const void* block, bool& cancel) {
    const auto copy = load<std::uint32_t>(block, kCancelCopy);
    const auto flag = load<std::uint8_t>(block, kCancelFlag);
    const auto sequence = load<std::uint32_t>(block, kCancelSequence);
    // Both counters are briefly 1 during a write, so equality alone is not enough. On false,
    // cancel keeps its old value.
    if (copy != sequence || (sequence & 1u) != 0) return false;
    cancel = flag == 1;
    return true;
}

void write_progress(void* block, std::uint32_t processed, std::uint32_t total) {
    const auto sequence = load<std::uint32_t>(block, kProgressSequence);
    // From 4 and 4, the copy turns 5 before either number changes; a reader that loaded sequence 4
    // then finds 5 or 6 and rejects a mixed pair.
    store<std::uint32_t>(block, kProgressCopy, sequence + 1);
    store<std::uint32_t>(block, kNodesProcessed, processed);
    store<std::uint32_t>(block, kNodesTotal, total);
    store<std::uint32_t>(block, kProgressSequence, sequence + 2);
    store<std::uint32_t>(block, kProgressCopy, sequence + 2);
}

bool read_progress(const void* block, std::uint64_t* processed, std::uint64_t* total) {
    const auto sequence = load<std::uint32_t>(block, kProgressSequence);
    const auto done = load<std::uint32_t>(block, kNodesProcessed);
    const auto all = load<std::uint32_t>(block, kNodesTotal);
    const auto copy = load<std::uint32_t>(block, kProgressCopy);
    // A refused read leaves both outputs untouched.
    if (sequence != copy || (sequence & 1u) != 0) return false;
    *processed = done;
    *total = all;
    return true;
}

}  // namespace protocol
}  // namespace ipc_engine
}  // namespace quelt
