// Measures what loading the engine library costs, and what the first use of the tokenizers
// costs, in a fresh process (run by tokenizer_bench).
//   tokenizer_load_probe list <engine.so>          prints the libraries the engine pulls in
//   tokenizer_load_probe measure <engine.so> <kind> <lib>...
//     loads <lib>... first, then the engine, then encodes one text with tokenizer <kind>
//     (-1: builds every tokenizer); prints "load_ms load_rss_kb first_use_ms first_use_rss_kb"
#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "quelt/inference/tokenizers.hpp"

namespace {

long rss_kb() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

double ms_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

int print_library(dl_phdr_info* info, size_t, void* engine) {
    const char* name = info->dlpi_name;
    if (name && *name && std::strstr(name, static_cast<const char*>(engine)) == nullptr &&
        std::strstr(name, "linux-vdso") == nullptr)
        std::printf("%s\n", name);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    const std::string mode = argv[1];
    const char* engine = argv[2];
    if (mode == "list") {
        if (!dlopen(engine, RTLD_NOW)) return std::fprintf(stderr, "%s\n", dlerror()), 1;
        const char* base = std::strrchr(engine, '/');
        dl_iterate_phdr(print_library, const_cast<char*>(base ? base + 1 : engine));
        return 0;
    }
    if (argc < 4) return 2;
    const int kind = std::atoi(argv[3]);
    for (int i = 4; i < argc; ++i)
        if (!dlopen(argv[i], RTLD_NOW | RTLD_GLOBAL)) return std::fprintf(stderr, "%s\n", dlerror()), 1;
    long rss0 = rss_kb();
    auto t0 = std::chrono::steady_clock::now();
    void* lib = dlopen(engine, RTLD_NOW);
    const double load_ms = ms_since(t0);
    const long load_rss = rss_kb() - rss0;
    if (!lib) return std::fprintf(stderr, "%s\n", dlerror()), 1;
    auto load_all = reinterpret_cast<void (*)()>(dlsym(lib, "_ZN9tokenizer19load_all_tokenizersEv"));
    auto encode = reinterpret_cast<tokenizer::TokenIds (*)(std::string_view, int32_t)>(
        dlsym(lib, "_ZN9tokenizer16encode_token_idsESt17basic_string_viewIcSt11char_traitsIcEEi"));
    if (!load_all || !encode) return std::fprintf(stderr, "tokenizer entry points not found\n"), 1;
    rss0 = rss_kb();
    t0 = std::chrono::steady_clock::now();
    if (kind < 0)
        load_all();
    else
        encode("A photo of a cat.", kind);
    std::printf("%.3f %ld %.3f %ld\n", load_ms, load_rss, ms_since(t0), rss_kb() - rss0);
    return 0;
}
