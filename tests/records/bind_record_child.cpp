// Binds each record of a request file in a process of its own and prints one verdict per record:
// "bound", "refused" (the binding threw), or how the process ended otherwise ("signal N",
// "exit N"). Linked with the record objects and what they need only, so forking it costs little;
// a test program holding the whole engine pays for its address space on every fork.
//
// Request file (host byte order): backend count (u32) and backends (i32 each); input count (u32)
// and per input its descriptor (u32 length, serialized ElementOptionsMessage), a flag (u8) and an
// integer source value (i32); then a sound record (u32 length, the bytes, output index as i32),
// bound in this process first, as a test program has bound records before it forks; then up to
// the end, the records to bind in children, in the same form.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <exception>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "quelt/logging.hpp"
#include "records/model_binding.hpp"

namespace {

using namespace quelt::ml_core;

template <typename T>
bool read_value(std::istream& in, T& value) {
    return static_cast<bool>(in.read(reinterpret_cast<char*>(&value), sizeof value));
}

bool read_bytes(std::istream& in, std::string& bytes) {
    std::uint32_t length = 0;
    if (!read_value(in, length)) return false;
    bytes.resize(length);
    return length == 0 || static_cast<bool>(in.read(bytes.data(), length));
}

int fail(const std::string& why) {
    std::cerr << "bind_record_child: " << why << "\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) return fail("usage: bind_record_child REQUEST_FILE");
    std::ifstream in(argv[1], std::ios::binary);
    if (!in) return fail(std::string("cannot open ") + argv[1]);

    std::uint32_t count = 0;
    if (!read_value(in, count)) return fail("no backend count");
    std::vector<basic_types::Backend> backends;
    for (std::uint32_t i = 0; i < count; ++i) {
        std::int32_t backend = 0;
        if (!read_value(in, backend)) return fail("backends cut short");
        backends.push_back(static_cast<basic_types::Backend>(backend));
    }
    if (!read_value(in, count)) return fail("no input count");
    std::vector<BindingInput> inputs(count);
    for (auto& input : inputs) {
        std::string descriptor;
        std::uint8_t has_value = 0;
        std::int32_t value = 0;
        if (!read_bytes(in, descriptor) || !read_value(in, has_value) || !read_value(in, value))
            return fail("inputs cut short");
        model_metadata::ElementOptionsMessage parsed;
        if (!parsed.ParseFromString(descriptor)) return fail("an input descriptor does not parse");
        input = binding_input(parsed, has_value != 0 ? std::optional<std::int32_t>(value) : std::nullopt);
    }

    quelt::Logging::logger.setLoggingLevel(spdlog::level::off);
    std::string bytes;
    {
        std::int32_t index = 0;
        if (!read_bytes(in, bytes) || !read_value(in, index)) return fail("the sound record is cut short");
        try {
            bind_model_record(std::vector<char>(bytes.begin(), bytes.end()), index, backends, inputs);
        } catch (const std::exception& e) {
            return fail(std::string("the sound record does not bind: ") + e.what());
        }
    }
    while (in.peek() != std::char_traits<char>::eof()) {
        std::int32_t index = 0;
        if (!read_bytes(in, bytes) || !read_value(in, index)) return fail("a record is cut short");
        const std::vector<char> record(bytes.begin(), bytes.end());
        std::cout.flush();
        const pid_t child = ::fork();
        if (child < 0) return fail("fork failed");
        if (child == 0) {
            try {
                bind_model_record(record, index, backends, inputs);
            } catch (const std::exception&) {
                ::_exit(1);
            }
            ::_exit(0);
        }
        int status = 0;
        if (::waitpid(child, &status, 0) != child) return fail("waitpid failed");
        if (WIFSIGNALED(status))
            std::cout << "signal " << WTERMSIG(status) << "\n";
        else if (WEXITSTATUS(status) > 1)
            std::cout << "exit " << WEXITSTATUS(status) << "\n";
        else
            std::cout << (WEXITSTATUS(status) == 0 ? "bound" : "refused") << "\n";
    }
    return 0;
}
