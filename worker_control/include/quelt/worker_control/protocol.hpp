// The layout both sides of the worker exchange agree on: the sizes of the two blocks and the
// fields of the 1024-byte async block (little endian), with the sequence-word protocols that let
// one writer and one reader share the cancel flag and the progress counters without a lock.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quelt {
namespace ipc_engine {
namespace protocol {

// The shared data block. Every request and reply lies in it, so it also caps every IPC message:
// both sides check a message against it before they build or copy one.
constexpr std::size_t kDataBlockSize = 1000000000;
constexpr std::size_t kAsyncBlockSize = 1024;
constexpr std::size_t kAsyncZeroedBytes = 192;

// Async block offsets.
constexpr std::size_t kHeartbeat = 0;           // int64, written by the library once a second
constexpr std::size_t kWorkerBeat = 8;          // uint64, raised by the worker's request thread while it works
constexpr std::size_t kJobId = 16;              // uint64, the library's number of the request just sent
constexpr std::size_t kFinishedJobId = 24;      // uint64, the worker's copy of the job it answered
constexpr std::size_t kRequestBytes = 32;       // uint64, the size of the request of kJobId
constexpr std::size_t kDataReserved = 40;       // uint64, bytes of the data block whose memory is taken
constexpr std::size_t kReadJobId = 48;          // uint64, the job whose reply the library has read
constexpr std::size_t kTakenJobId = 56;         // uint64, the job the worker has taken to work on
constexpr std::size_t kCancelSequence = 64;     // uint32
constexpr std::size_t kCancelFlag = 72;         // uint8, 1 = cancel
constexpr std::size_t kCancelCopy = 76;         // uint32
constexpr std::size_t kProgressSequence = 128;  // uint32
constexpr std::size_t kNodesProcessed = 136;    // uint32
constexpr std::size_t kNodesTotal = 140;        // uint32
constexpr std::size_t kProgressCopy = 144;      // uint32

// The memory of the data block at rest: its start, where short messages lie. The worker gives
// back the memory of a larger request or reply once the work that needed it has ended, or when
// it has been idle for a while. Reserving and giving back happen under the data mutex only, and
// are recorded at kDataReserved for the other side.
constexpr std::size_t kRestingDataBytes = std::size_t{1} << 20;

// Plain 64-bit fields.
std::uint64_t load_u64(const void* block, std::size_t offset);
void store_u64(void* block, std::size_t offset, std::uint64_t value);

// Library side: writes the cancel flag (sequence += 1, flag, copy = sequence, copy += 1,
// sequence += 1). Writers must not overlap.
void write_cancel_flag(void* block, bool cancel);
// Worker side: reads the copy, the flag, then the sequence; false while a write is under way.
bool read_cancel_flag(const void* block, bool& cancel);

// Worker side: copy made odd, counters written, then sequence and copy to the next even value.
void write_progress(void* block, std::uint32_t processed, std::uint32_t total);
// Library side: reads sequence, counters, copy; false (outputs untouched) unless both words are
// equal and even.
bool read_progress(const void* block, std::uint64_t* processed, std::uint64_t* total);

}  // namespace protocol
}  // namespace ipc_engine
}  // namespace quelt
