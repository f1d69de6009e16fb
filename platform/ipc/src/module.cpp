#include "quelt/platform/module.hpp"

#include <dlfcn.h>

#include "quelt/platform/system.hpp"

namespace quelt {
namespace platform {

namespace {

// dlerror's text for the last failure of this thread.
std::string dl_error_text() {
    const char* text = dlerror();
    return text != nullptr ? text : "unknown error";
}

}  // namespace

std::unique_ptr<Module> Module::load(const std::string& folder, const std::string& file, bool stays_loaded,
                                     std::string& error) {
    const std::string path = folder.empty() || folder.back() == '/' ? folder + file : folder + "/" + file;
    // A path without a slash would make dlopen search the library path instead of this folder.
    if (path.find('/') == std::string::npos) {
        error = "cannot load " + path + ": not a path to a file";
        return nullptr;
    }
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | (stays_loaded ? RTLD_NODELETE : 0));
    if (handle == nullptr) {
        error = "cannot load " + path + ": " + dl_error_text();
        return nullptr;
    }
    return std::unique_ptr<Module>(new Module(path, handle));
}

Module::~Module() { dlclose(handle_); }

void* Module::symbol(const std::string& name, std::string& error) const {
    dlerror();  // a symbol's value may be null: only dlerror tells a failure apart
    void* address = dlsym(handle_, name.c_str());
    if (address == nullptr) {
        const char* text = dlerror();
        if (text != nullptr)
            error = "cannot find " + name + " in " + path_ + ": " + text;
        else
            error = "cannot find " + name + " in " + path_ + ": its address is null";
    }
    return address;
}

std::string module_folder_of(const void* address) {
    const std::string path = module_path_of(address);
    return path.empty() ? std::string() : remove_file_part(path);
}

}  // namespace platform
}  // namespace quelt
