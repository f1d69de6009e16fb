/*
 * Answers questions about processes, memory and file paths from Linux interfaces such as /proc,
 * and names shared memory objects so that leftovers can be recognised later. unique_object_name
 * writes the creating process's pid and start time into the name; remove_stale_objects reads them
 * back through creator_of and unlinks the object once that process is gone. Both sides rest on
 * identify_process, so the name layout and its parser must change together. The lookups report
 * failure by an empty optional, an empty string or 0.
 */
#include "quelt/platform/system.hpp"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <vector>

namespace quelt {
namespace platform {

namespace {

constexpr char kAlphabet[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
constexpr unsigned kAlphabetSize = sizeof(kAlphabet) - 1;
constexpr char kObjectPrefix[] = "quelt_";
// creator_of counts this many characters back from the end of a name, so after a change here
// objects named with the old length are no longer recognised as stale.
constexpr std::size_t kSuffixLength = 10;

void fill_random(unsigned char* out, std::size_t length) {
    std::size_t done = 0;
    while (done < length) {
        // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop
        // goes on from `done` until the buffer is full.
        const ssize_t n = getrandom(out + done, length - done, 0);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n < 0 && errno != EINTR) {
            // No kernel random source: fall back to the urandom device.
            std::ifstream urandom("/dev/urandom", std::ios::binary);
            urandom.read(reinterpret_cast<char*>(out + done), static_cast<std::streamsize>(length - done));
            return;
        }
    }
}

// Fields of /proc/<pid>/stat after the command name (which may hold blanks and parentheses).
std::optional<std::vector<std::string>> stat_fields(int pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    if (!file) return std::nullopt;
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // The last ')' ends the command name even when the name holds one itself. The split then
    // begins with the state, so field N of the file lands at index N - 3.
    const auto close = text.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream rest(text.substr(close + 1));
    std::vector<std::string> fields;
    for (std::string field; rest >> field;) fields.push_back(field);
    return fields;
}

// Parses "<pid>-<start time>_<suffix>" at the end of an object name made by unique_object_name.
std::optional<ProcessIdentity> creator_of(const std::string& name) {
    if (name.size() < kSuffixLength + 1) return std::nullopt;
    // In "quelt_ev_123-456_" plus ten characters (27 in all) `underscore` is 16 and `start` is 8,
    // which leaves "123-456" as the id.
    const std::size_t underscore = name.size() - kSuffixLength - 1;
    if (name[underscore] != '_') return std::nullopt;
    const std::size_t start = name.rfind('_', underscore - 1);
    if (start == std::string::npos) return std::nullopt;
    const std::string id = name.substr(start + 1, underscore - start - 1);
    const auto dash = id.find('-');
    if (dash == std::string::npos || dash == 0 || dash + 1 == id.size()) return std::nullopt;
    if (id.find_first_not_of("0123456789-") != std::string::npos) return std::nullopt;
    ProcessIdentity identity;
    identity.pid = std::atoi(id.substr(0, dash).c_str());
    identity.start_time = std::strtoull(id.substr(dash + 1).c_str(), nullptr, 10);
    if (identity.pid <= 0) return std::nullopt;
    return identity;
}

}  // namespace

std::string error_text(int code) {
    if (code == 0) return {};
    char buffer[256];
    // GNU strerror_r returns the text, which may or may not be in the buffer.
    return std::string(strerror_r(code, buffer, sizeof(buffer)));
}

// Call it right after the failed call, since a later library call may change errno.
std::string last_error_text() { return error_text(errno); }

std::string random_text(std::size_t length) {
    std::string text;
    text.reserve(length);
    unsigned char bytes[64];
    while (text.size() < length) {
        fill_random(bytes, sizeof(bytes));
        // With 62 characters the limit is 4 * 62 = 248: bytes 248 to 255 are dropped, and four
        // byte values lead to each character.
        for (unsigned char b : bytes) {
            // Rejecting the top values keeps every character equally likely.
            if (b >= (256 / kAlphabetSize) * kAlphabetSize) continue;
            text.push_back(kAlphabet[b % kAlphabetSize]);
            if (text.size() == length) break;
        }
    }
    return text;
}

std::optional<ProcessIdentity> identify_process(int pid) {
    if (pid <= 0) return std::nullopt;
    const auto fields = stat_fields(pid);
    // starttime is field 22 of the file; the fields here start at field 3 (state).
    if (!fields || fields->size() < 20) return std::nullopt;
    ProcessIdentity identity;
    identity.pid = pid;
    // Counted in clock ticks since boot. Together with the pid it tells a process from a later one
    // that was given the same pid.
    identity.start_time = std::strtoull((*fields)[19].c_str(), nullptr, 10);
    return identity;
}

std::optional<unsigned long long> process_cpu_ticks(int pid) {
    if (pid <= 0) return std::nullopt;
    const auto fields = stat_fields(pid);
    // utime and stime are fields 14 and 15 of the file.
    if (!fields || fields->size() < 13) return std::nullopt;
    // User and kernel time of the process itself, in clock ticks; waited-for children are counted
    // in other fields.
    return std::strtoull((*fields)[11].c_str(), nullptr, 10) + std::strtoull((*fields)[12].c_str(), nullptr, 10);
}

ProcessIdentity current_process() {
    // Read once and kept. A forked child inherits the kept value, so the pid check below sends it
    // to /proc on each call.
    static const ProcessIdentity self = [] {
        const auto found = identify_process(static_cast<int>(getpid()));
        return found ? *found : ProcessIdentity{static_cast<int>(getpid()), 0};
    }();
    // A forked child has a new pid: identify it anew.
    if (self.pid != static_cast<int>(getpid())) {
        const auto found = identify_process(static_cast<int>(getpid()));
        return found ? *found : ProcessIdentity{static_cast<int>(getpid()), 0};
    }
    return self;
}

// `kind` must be empty or end in '_': the pid follows it directly, and creator_of rejects an id
// such as "ev123-456", so that object would never be removed as stale.
std::string unique_object_name(const std::string& kind) {
    const ProcessIdentity self = current_process();
    return "/" + std::string(kObjectPrefix) + kind + std::to_string(self.pid) + "-" + std::to_string(self.start_time) +
           "_" + random_text(kSuffixLength);
}

int remove_stale_objects() {
    DIR* dir = opendir("/dev/shm");
    if (dir == nullptr) return 0;
    std::vector<std::string> stale;
    const ProcessIdentity self = current_process();
    while (const dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name.compare(0, sizeof(kObjectPrefix) - 1, kObjectPrefix) != 0) continue;
        const auto creator = creator_of(name);
        if (!creator || *creator == self) continue;
        const auto now = identify_process(creator->pid);
        // A live pid is not enough: if the name says 500-9000 and pid 500 now has start time
        // 12000, the creator is gone and the pid was reused.
        if (!now || now->start_time != creator->start_time) stale.push_back(name);
    }
    closedir(dir);
    int removed = 0;
    for (const auto& name : stale) {
        // Directory entries lack the leading slash that shm_unlink expects. An object that is
        // already gone is not counted.
        if (shm_unlink(("/" + name).c_str()) == 0) ++removed;
    }
    return removed;
}

std::uint64_t physical_memory_bytes() {
    const long pages = sysconf(_SC_PHYS_PAGES), page_size = sysconf(_SC_PAGESIZE);
    if (pages <= 0 || page_size <= 0) return 0;
    return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size);
}

std::optional<std::uint64_t> address_space_limit() {
    rlimit limit{};
    // No limit and a failed query look the same to the caller. The value is the soft limit, the
    // one in force.
    if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
    return static_cast<std::uint64_t>(limit.rlim_cur);
}

std::string executable_path() {
    std::vector<char> buffer(PATH_MAX);
    for (;;) {
        const ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (n < 0) return {};
        // readlink cuts a long path silently and adds no terminator, so a completely filled buffer
        // may hold a cut path and is doubled for another try.
        if (static_cast<std::size_t>(n) < buffer.size()) return std::string(buffer.data(), static_cast<std::size_t>(n));
        buffer.resize(buffer.size() * 2);
    }
}

std::string module_path_of(const void* address) {
    Dl_info info{};
    if (dladdr(address, &info) == 0 || info.dli_fname == nullptr || *info.dli_fname == '\0') return {};
    // The main program may be reported by the name it was started with.
    char resolved[PATH_MAX];
    if (realpath(info.dli_fname, resolved) != nullptr) return resolved;
    return info.dli_fname;
}

// "/usr/lib/a.so" gives "/usr/lib", "/a" gives "/", and a bare "a" gives an empty string.
std::string remove_file_part(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return {};
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

}  // namespace platform
}  // namespace quelt
