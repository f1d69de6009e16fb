// The image-file header reader (ops/image_file.hpp), from a file's bytes to its sizes, the bytes
// its decoder holds and its damage: every form it knows, each read within the bytes given.
#include "fuzz_support.hpp"
#include "ops/image_file.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    quelt_fuzz::silence_logging();
    const std::vector<char> bytes(data, data + size);
    const std::optional<quelt::ImageFileHeader> header = quelt::read_image_header(bytes);
    // Sizes are never negative, whatever the header claims.
    if (header && (header->width < 0 || header->height < 0 || header->decoder_bytes < 0)) __builtin_trap();
    return 0;
}
