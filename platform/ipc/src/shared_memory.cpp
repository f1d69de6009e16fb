#include "quelt/platform/shared_memory.hpp"

#include "quelt/platform/system.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace quelt {
namespace platform {

namespace {

// Closes a descriptor and keeps errno as it was, so the caller's error text stays right.
void close_keep_errno(int fd) {
    const int saved = errno;
    close(fd);
    errno = saved;
}

// The count of reserved bytes in `record`. A count beyond the object (a shared word another
// process wrote wrongly) is taken as nothing reserved: reserving again costs time, not memory.
std::size_t recorded(const std::uint64_t* record, std::size_t size) {
    const std::uint64_t value = __atomic_load_n(record, __ATOMIC_SEQ_CST);
    return value <= size ? static_cast<std::size_t>(value) : 0;
}

}  // namespace

std::unique_ptr<SharedMemory> SharedMemory::create(const std::string& name, std::size_t size, std::string& error) {
    if (size == 0) {
        error = "a shared memory object cannot be empty";
        return nullptr;
    }
    const int fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        error = last_error_text();
        return nullptr;
    }
    auto fail = [&](int code) -> std::unique_ptr<SharedMemory> {
        error = error_text(code);
        close(fd);
        shm_unlink(name.c_str());
        return nullptr;
    };
    if (ftruncate(fd, static_cast<off_t>(size)) != 0) return fail(errno);
    // Small objects (mutexes, events, the async block) are written at once and reserved whole; a
    // large one has its first part reserved, so that short messages never need more.
    const std::size_t upfront = std::min(size, kReservedAtCreation);
    const int reserved = posix_fallocate(fd, 0, static_cast<off_t>(upfront));
    if (reserved != 0) return fail(reserved);
    void* data = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (data == MAP_FAILED) return fail(errno);
    std::unique_ptr<SharedMemory> memory(new SharedMemory(name, fd, data, size, true));
    memory->own_record_ = upfront;
    return memory;
}

std::unique_ptr<SharedMemory> SharedMemory::open(const std::string& name, std::size_t minimum_size,
                                                 std::string& error) {
    const int fd = shm_open(name.c_str(), O_RDWR | O_CLOEXEC, 0);
    if (fd < 0) {
        error = last_error_text();
        return nullptr;
    }
    struct stat info {};
    if (fstat(fd, &info) != 0) {
        error = last_error_text();
        close_keep_errno(fd);
        return nullptr;
    }
    const auto size = static_cast<std::size_t>(info.st_size);
    if (size == 0 || size < minimum_size) {
        error = "the shared memory object has " + std::to_string(size) + " bytes, " + std::to_string(minimum_size) +
                " are needed";
        close(fd);
        return nullptr;
    }
    void* data = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (data == MAP_FAILED) {
        error = last_error_text();
        close(fd);
        return nullptr;
    }
    return std::unique_ptr<SharedMemory>(new SharedMemory(name, fd, data, size, false));
}

bool SharedMemory::reserve(std::size_t bytes, std::string& error) {
    if (bytes > size_) {
        error = "cannot reserve " + std::to_string(bytes) + " bytes of a shared memory object of " +
                std::to_string(size_) + " bytes";
        return false;
    }
    std::lock_guard<std::mutex> lock(reserve_mutex_);
    const std::size_t reserved = recorded(record_, size_);
    if (bytes <= reserved) return true;
    // Pages the other process has taken already cost nothing here; on failure tmpfs gives back
    // what this call took.
    const int result = posix_fallocate(fd_, static_cast<off_t>(reserved), static_cast<off_t>(bytes - reserved));
    if (result != 0) {
        error = error_text(result);
        return false;
    }
    __atomic_store_n(record_, bytes, __ATOMIC_SEQ_CST);
    return true;
}

bool SharedMemory::give_back(std::size_t keep, std::string& error) {
    const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    const std::size_t kept = std::min(size_, (keep + page - 1) / page * page);
    std::lock_guard<std::mutex> lock(reserve_mutex_);
    if (kept < size_ && fallocate(fd_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(kept),
                                  static_cast<off_t>(size_ - kept)) != 0) {
        error = last_error_text();
        return false;
    }
    if (recorded(record_, size_) > kept) __atomic_store_n(record_, kept, __ATOMIC_SEQ_CST);
    return true;
}

std::size_t SharedMemory::reserved() const { return recorded(record_, size_); }

void SharedMemory::share_record(void* record) {
    std::lock_guard<std::mutex> lock(reserve_mutex_);
    auto* shared = static_cast<std::uint64_t*>(record);
    // What this process reserved before is known to the others from now on.
    if (recorded(shared, size_) < own_record_) __atomic_store_n(shared, own_record_, __ATOMIC_SEQ_CST);
    record_ = shared;
}

SharedMemory::~SharedMemory() {
    munmap(data_, size_);
    close(fd_);
    if (owner_) shm_unlink(name_.c_str());
}

}  // namespace platform
}  // namespace quelt
