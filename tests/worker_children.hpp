// The worker processes a test started, found through /proc.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace worker_test {

// The pids of this process's living children named like the worker.
inline std::vector<int> worker_children() {
    std::vector<int> pids;
    DIR* dir = opendir("/proc");
    if (dir == nullptr) return pids;
    while (const dirent* entry = readdir(dir)) {
        // atoi gives 0 for entries that don't start with a digit, such as "self" or "..", so the
        // next check drops them.
        const int pid = std::atoi(entry->d_name);
        if (pid <= 0) continue;
        std::ifstream stat(std::string("/proc/") + entry->d_name + "/stat");
        std::string line;
        // A process can end between the directory read and this one; its stat line is then missing
        // and it is skipped.
        if (!std::getline(stat, line)) continue;
        // The name may itself hold spaces or parentheses, so it runs to the last ')': "12 (a) b) S
        // 1" gives "a) b", state S and parent 1.
        const auto open = line.find('('), close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        const std::string name = line.substr(open + 1, close - open - 1);
        int parent = 0;
        char state = 0;
        if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &parent) != 2) continue;
        // A zombie still has its /proc entry until it is reaped, so its state rules it out here.
        if (parent == getpid() && name.rfind("ipc_worker", 0) == 0 && state != 'Z') pids.push_back(pid);
    }
    closedir(dir);
    return pids;
}

// Shared objects in /dev/shm created by process `pid`.
inline std::vector<std::string> shared_objects_of(int pid) {
    std::vector<std::string> found;
    // The delimiters on both sides keep pid 12 ("_12-") from matching names made for 112 or 123.
    const std::string marker = "_" + std::to_string(pid) + "-";
    if (DIR* dir = opendir("/dev/shm")) {
        while (const dirent* entry = readdir(dir)) {
            const std::string name = entry->d_name;
            if (name.rfind("quelt_", 0) == 0 && name.find(marker) != std::string::npos) found.push_back(name);
        }
        closedir(dir);
    }
    return found;
}

}  // namespace worker_test
