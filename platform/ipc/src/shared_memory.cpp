#include "quelt/platform/shared_memory.hpp"

#include "quelt/platform/system.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fcntl.h>

namespace quelt {
namespace platform {

namespace {

// Closes a descriptor and keeps errno as it was, so the caller's error text stays right.
void close_keep_errno(int fd) {
    const int saved = errno;
    close(fd);
    errno = saved;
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
    // Reserve the pages now: on a full /dev/shm this fails with ENOSPC instead of a later SIGBUS.
    const int reserved = posix_fallocate(fd, 0, static_cast<off_t>(size));
    if (reserved != 0) return fail(reserved);
    void* data = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (data == MAP_FAILED) return fail(errno);
    close(fd);
    return std::unique_ptr<SharedMemory>(new SharedMemory(name, data, size, true));
}

std::unique_ptr<SharedMemory> SharedMemory::open(const std::string& name, std::size_t minimum_size, std::string& error) {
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
    close(fd);
    return std::unique_ptr<SharedMemory>(new SharedMemory(name, data, size, false));
}

SharedMemory::~SharedMemory() {
    munmap(data_, size_);
    if (owner_) shm_unlink(name_.c_str());
}

}  // namespace platform
}  // namespace quelt
