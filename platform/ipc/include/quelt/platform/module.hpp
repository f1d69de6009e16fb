// Shared libraries loaded at run time, and the folder a module lies in.
#pragma once

#include <memory>
#include <string>

namespace quelt {
namespace platform {

class Module {
public:
    // Loads the shared library `file` from `folder` by its full path (no search path is asked),
    // resolving every symbol now. With `stays_loaded`, the library is never unloaded, not even when
    // this object goes (for libraries whose threads or atexit handlers outlive their user).
    // Returns null and sets `error` ("cannot load <path>: <reason>") on failure.
    static std::unique_ptr<Module> load(const std::string& folder, const std::string& file, bool stays_loaded,
                                        std::string& error);

    ~Module();  // unloads (unless stays_loaded)
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;

    const std::string& path() const { return path_; }

    // The address of the exported symbol `name`; null with `error` set ("cannot find <name> in
    // <path>: <reason>") when the library does not export it.
    void* symbol(const std::string& name, std::string& error) const;
    // The exported function `name` as a pointer of type F; null with `error` set as above.
    template <typename F>
    F function(const std::string& name, std::string& error) const {
        return reinterpret_cast<F>(symbol(name, error));
    }

private:
    Module(std::string path, void* handle) : path_(std::move(path)), handle_(handle) {}
    std::string path_;
    void* handle_;
};

// The folder of the executable or shared library that contains `address` (a function or a
// variable of that module); empty when no module contains it.
std::string module_folder_of(const void* address);

}  // namespace platform
}  // namespace quelt
