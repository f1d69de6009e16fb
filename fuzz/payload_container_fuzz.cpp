// The payload container reader. Modes: 0 the whole container; 1 the header search alone;
// 2 a written container must read back to exactly its payload.
#include <cstdlib>
#include <string>

#include "fuzz_support.hpp"
#include "records/payload_container.hpp"

namespace {
const std::string kKeyText = "0123456789abcdefABCDEF!#$%&()*+,";
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    quelt_fuzz::silence_logging();
    auto input = quelt_fuzz::split(data, size, 3);
    switch (input.mode) {
        case 0: {
            const auto original = input.bytes;
            if (!quelt::payload::decode_with_key(input.bytes, kKeyText) && input.bytes != original) std::abort();
            if (input.bytes.size() > original.size()) std::abort();
            break;
        }
        case 1: quelt::payload::parse_header(input.bytes); break;
        default: {
            auto bytes = input.bytes;
            if (!quelt::payload::encode_with_key(bytes, kKeyText, false)) std::abort();
            if (!quelt::payload::decode_with_key(bytes, kKeyText) || bytes != input.bytes) std::abort();
            break;
        }
    }
    return 0;
}
