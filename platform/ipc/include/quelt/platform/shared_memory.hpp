// Named shared memory, mapped whole for the object's life.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

namespace quelt {
namespace platform {

class SharedMemory {
public:
    // Creates a new object of `size` bytes (exclusively: an existing name is an error; mode 0600).
    // The memory is reserved at once, so a full /dev/shm is reported here instead of killing the
    // process with SIGBUS on first touch. The creator removes the name when it is destroyed.
    // Returns null and sets `error` on failure.
    static std::unique_ptr<SharedMemory> create(const std::string& name, std::size_t size, std::string& error);
    // Opens an existing object and maps all of it; `minimum_size` larger than the object is an error.
    static std::unique_ptr<SharedMemory> open(const std::string& name, std::size_t minimum_size, std::string& error);

    ~SharedMemory();
    SharedMemory(const SharedMemory&) = delete;
    SharedMemory& operator=(const SharedMemory&) = delete;

    void* data() const { return data_; }
    std::size_t size() const { return size_; }
    const std::string& name() const { return name_; }

private:
    SharedMemory(std::string name, void* data, std::size_t size, bool owner)
        : name_(std::move(name)), data_(data), size_(size), owner_(owner) {}
    std::string name_;
    void* data_;
    std::size_t size_;
    bool owner_;
};

}  // namespace platform
}  // namespace quelt
