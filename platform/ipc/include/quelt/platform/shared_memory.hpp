// Named shared memory, mapped whole for the object's life.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace quelt {
namespace platform {

class SharedMemory {
public:
    // What create() reserves at once: all of a small object, the start of a large one.
    static constexpr std::size_t kReservedAtCreation = std::size_t{1} << 20;

    // Creates a new object of `size` bytes (exclusively: an existing name is an error; mode 0600).
    // Beyond its first kReservedAtCreation bytes the object takes memory only as it is used: a
    // writer calls reserve() for the range it is about to write, so that a full /dev/shm is reported there instead of
    // killing the process with SIGBUS on first touch. The creator removes the name when it is destroyed. Returns null
    // and sets `error` on failure.
    static std::unique_ptr<SharedMemory> create(const std::string& name, std::size_t size, std::string& error);
    // Opens an existing object and maps all of it; `minimum_size` larger than the object is an error.
    static std::unique_ptr<SharedMemory> open(const std::string& name, std::size_t minimum_size, std::string& error);

    ~SharedMemory();
    SharedMemory(const SharedMemory&) = delete;
    SharedMemory& operator=(const SharedMemory&) = delete;

    // Takes the memory of the first `bytes` bytes (of which those reserved before are kept), so
    // that writing them cannot fail. False with `error` set when the system has not that much
    // memory left (nothing more is taken then) or `bytes` exceeds the object. Any thread may call it.
    bool reserve(std::size_t bytes, std::string& error);
    // Gives the memory past the first `keep` bytes (rounded up to whole pages) back to the system,
    // in every process that maps the object: those bytes read as zero afterwards and are reserved
    // again before they are written. No process may use them meanwhile. False with `error` set
    // when the system refuses; the memory and the record of what is reserved stay then.
    bool give_back(std::size_t keep, std::string& error);
    // The bytes from the start whose memory is taken, as the record of reservations says.
    std::size_t reserved() const;
    // Keeps the record of reserved bytes in `record` (an aligned 64-bit word in memory that every
    // process mapping the object shares, holding 0 or the count) instead of in this object, so
    // that memory one process gives back is reserved again by another before it writes there.
    // The processes must not reserve or give back at the same time: they share a lock for it.
    void share_record(void* record);

    void* data() const { return data_; }
    std::size_t size() const { return size_; }
    const std::string& name() const { return name_; }

private:
    SharedMemory(std::string name, int fd, void* data, std::size_t size, bool owner)
        : name_(std::move(name)), fd_(fd), data_(data), size_(size), owner_(owner) {}
    std::string name_;
    int fd_;  // kept open for reserve()
    void* data_;
    std::size_t size_;
    bool owner_;
    std::mutex reserve_mutex_;
    std::uint64_t own_record_ = 0;          // bytes reserved from the start, unless shared
    std::uint64_t* record_ = &own_record_;  // where that count is kept
};

}  // namespace platform
}  // namespace quelt
