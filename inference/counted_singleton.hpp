// Storage of a process-wide object that counted initialisers make: every translation unit that
// uses the object holds one initialiser (a static object in the header), the first constructs
// the object and the last destroys it, so it exists from before the first use to after the
// last whatever the order of static initialisation. A static CountedSingleton has no dynamic
// initialisation of its own (zero-initialised bytes and count), and its storage is its first
// member, so a reference bound to the slot is bound before any initialiser runs.
#pragma once

#include <cstdint>
#include <new>

namespace quelt {

template <typename T>
class CountedSingleton {
public:
    // Constructs the object on the first call.
    void enter() {
        if (count_++ == 0) new (storage_) T();
    }
    // Destroys the object on the call that balances the first enter().
    void leave() {
        if (--count_ == 0) get().~T();
    }
    // Whether the next leave() destroys the object.
    bool last() const { return count_ == 1; }
    T& get() { return *std::launder(reinterpret_cast<T*>(storage_)); }

private:
    alignas(T) unsigned char storage_[sizeof(T)];
    std::int64_t count_;
};

}  // namespace quelt
