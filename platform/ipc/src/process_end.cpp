#include "quelt/platform/process_end.hpp"

#include <dlfcn.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>

namespace quelt {
namespace platform {

namespace {

using Hook = void (*)(int);

void run_hook(int status, void* hook) { reinterpret_cast<Hook>(hook)(status); }

// Makes the module that holds `address` stay loaded: asked to load it again without loading
// (it is loaded already), the loader marks it never to be unloaded.
void keep_loaded(const void* address) {
    Dl_info info;
    if (dladdr(address, &info) == 0 || info.dli_fname == nullptr) return;
    // A handle of a module that is loaded already; the module itself cannot go any more.
    dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
}

}  // namespace

void call_at_exit(Hook hook) {
    keep_loaded(reinterpret_cast<const void*>(hook));
    // on_exit (not atexit) hands the hook the status that exit() was given.
    on_exit(run_hook, reinterpret_cast<void*>(hook));
}

void end_process_now(int status) {
    std::fflush(nullptr);
    _exit(status);
}

}  // namespace platform
}  // namespace quelt
