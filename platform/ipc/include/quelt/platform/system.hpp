// System texts, random object names, process identities, memory sizes and module paths.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace quelt {
namespace platform {

// The system's text for an error number; empty for 0.
std::string error_text(int code);
// The system's text for the calling thread's last error (errno); empty when there is none.
std::string last_error_text();

// `length` characters drawn from the system's random source over [0-9A-Za-z].
std::string random_text(std::size_t length);

// A process told apart from any later process that reuses its pid: the pid and the kernel's
// start time of the process (clock ticks after boot).
struct ProcessIdentity {
    int pid = 0;
    unsigned long long start_time = 0;
    bool operator==(const ProcessIdentity& other) const { return pid == other.pid && start_time == other.start_time; }
};
// The identity of a running (or not yet reaped) process; none when no such process exists.
std::optional<ProcessIdentity> identify_process(int pid);
// The calling process's identity.
ProcessIdentity current_process();
// User plus system CPU time of a process in clock ticks; none when no such process exists.
std::optional<unsigned long long> process_cpu_ticks(int pid);

// A name for a new shared object of this process: "/quelt_<kind><pid>-<start time>_<10 random
// characters>". The creator's identity in the name lets remove_stale_objects find objects whose
// creator has ended, even when its pid was reused since.
std::string unique_object_name(const std::string& kind);
// Removes shared objects named by unique_object_name whose creating process has ended (a process
// killed before it could clean up leaves them behind). Returns how many were removed.
int remove_stale_objects();

// Bytes of physical memory in the machine; 0 when the system does not say.
std::uint64_t physical_memory_bytes();
// The calling process's address-space limit (RLIMIT_AS) in bytes; none when unlimited.
std::optional<std::uint64_t> address_space_limit();

// The full path of the running executable.
std::string executable_path();
// The full path of the executable or shared library that contains `address`; empty when unknown.
std::string module_path_of(const void* address);
// The path without its last component ("/a/b/c.so" -> "/a/b", "/c" -> "/", "c" -> "").
std::string remove_file_part(const std::string& path);

}  // namespace platform
}  // namespace quelt
