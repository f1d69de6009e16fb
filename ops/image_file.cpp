#include "ops/image_file.hpp"

#include <cctype>
#include <limits>

#if QUELT_WITH_EVALUATION
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "core/size_cap.hpp"
#include "ops/size_caps.hpp"
#include "records/model_files.hpp"
#include "quelt/core/error.hpp"
#include "quelt/core/size_cap.hpp"
#endif

namespace quelt {

namespace {

using Bytes = std::vector<char>;

std::uint32_t byte_at(const Bytes& b, std::size_t i) { return static_cast<unsigned char>(b[i]); }
std::uint32_t be16(const Bytes& b, std::size_t i) { return byte_at(b, i) << 8 | byte_at(b, i + 1); }
std::uint32_t be32(const Bytes& b, std::size_t i) { return be16(b, i) << 16 | be16(b, i + 2); }
std::uint32_t le16(const Bytes& b, std::size_t i) { return byte_at(b, i) | byte_at(b, i + 1) << 8; }
std::uint32_t le24(const Bytes& b, std::size_t i) { return le16(b, i) | byte_at(b, i + 2) << 16; }
std::uint32_t le32(const Bytes& b, std::size_t i) { return le24(b, i) | byte_at(b, i + 3) << 24; }

bool starts_with(const Bytes& b, const char* text, std::size_t at = 0) {
    for (std::size_t i = 0; text[i] != '\0'; ++i)
        if (at + i >= b.size() || b[at + i] != text[i]) return false;
    return true;
}

// Chunks after the signature: length, type, data, CRC; the first is IHDR, the last IEND.
std::optional<ImageFileHeader> png_header(const Bytes& b) {
    ImageFileHeader header{"PNG"};
    if (b.size() < 33 || !starts_with(b, "IHDR", 12)) {
        header.damage = "its PNG data ends before the IHDR chunk";
        return header;
    }
    header.width = be32(b, 16);
    header.height = be32(b, 20);
    for (std::size_t at = 8;;) {
        if (at + 8 > b.size()) break;
        const std::uint64_t end = at + std::uint64_t{12} + be32(b, at);
        if (end > b.size()) break;
        if (starts_with(b, "IEND", at + 4)) return header;
        at = static_cast<std::size_t>(end);
    }
    header.damage = "its PNG data ends before the IEND chunk";
    return header;
}

bool is_sof(std::uint32_t marker) {
    return marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
}

// Segments after SOI up to EOI; after each start-of-scan, the entropy-coded data runs to the next
// marker that is neither a stuffed byte (FF 00) nor a restart (FF D0..D7).
std::optional<ImageFileHeader> jpeg_header(const Bytes& b) {
    ImageFileHeader header{"JPEG"};
    const std::size_t n = b.size();
    const std::string truncated = "its JPEG data ends before the end-of-image marker";
    std::size_t i = 2;
    for (;;) {
        if (i >= n) break;
        if (byte_at(b, i) != 0xFF) {
            header.damage = "its JPEG data has no marker where one must be";
            return header;
        }
        while (i < n && byte_at(b, i) == 0xFF) ++i;
        if (i >= n) break;
        const std::uint32_t marker = byte_at(b, i++);
        if (marker == 0xD9) return header;
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) continue;
        if (i + 2 > n) break;
        const std::size_t length = be16(b, i);
        if (length < 2) {
            header.damage = "its JPEG data has a segment shorter than its own length field";
            return header;
        }
        if (i + length > n) break;
        if (is_sof(marker) && header.width == 0 && length >= 7) {
            header.height = be16(b, i + 3);
            header.width = be16(b, i + 5);
        }
        i += length;
        if (marker == 0xDA) {
            while (i + 1 < n) {
                const std::uint32_t next = byte_at(b, i + 1);
                if (byte_at(b, i) == 0xFF && next != 0x00 && !(next >= 0xD0 && next <= 0xD7)) break;
                ++i;
            }
            if (i + 1 >= n) break;
        }
    }
    header.damage = truncated;
    return header;
}

std::optional<ImageFileHeader> bmp_header(const Bytes& b) {
    ImageFileHeader header{"BMP"};
    if (b.size() < 26) {
        header.damage = "its BMP header is cut short";
        return header;
    }
    header.width = static_cast<std::int32_t>(le32(b, 18));
    const auto height = static_cast<std::int32_t>(le32(b, 22));
    header.height = height < 0 ? -std::int64_t{height} : height;  // negative: rows stored top down
    return header;
}

std::optional<ImageFileHeader> webp_header(const Bytes& b) {
    ImageFileHeader header{"WebP"};
    if (b.size() < 30) {
        header.damage = "its WebP header is cut short";
        return header;
    }
    if (starts_with(b, "VP8X", 12)) {
        header.width = le24(b, 24) + 1;
        header.height = le24(b, 27) + 1;
    } else if (starts_with(b, "VP8L", 12)) {
        const std::uint32_t bits = le32(b, 21);
        header.width = (bits & 0x3FFF) + 1;
        header.height = ((bits >> 14) & 0x3FFF) + 1;
    } else if (starts_with(b, "VP8 ", 12)) {
        header.width = le16(b, 26) & 0x3FFF;
        header.height = le16(b, 28) & 0x3FFF;
    } else {
        return std::nullopt;
    }
    return header;
}

// "P1".."P6", then width and height as decimal text, with comments from '#' to the line end.
std::optional<ImageFileHeader> pnm_header(const Bytes& b) {
    ImageFileHeader header{"PNM"};
    std::size_t i = 2;
    std::int64_t values[2] = {0, 0};
    for (std::int64_t& value : values) {
        for (;;) {
            while (i < b.size() && std::isspace(static_cast<unsigned char>(b[i]))) ++i;
            if (i < b.size() && b[i] == '#') {
                while (i < b.size() && b[i] != '\n') ++i;
                continue;
            }
            break;
        }
        if (i >= b.size() || !std::isdigit(static_cast<unsigned char>(b[i]))) return std::nullopt;
        while (i < b.size() && std::isdigit(static_cast<unsigned char>(b[i])) && value < (std::int64_t{1} << 40))
            value = value * 10 + (b[i++] - '0');
    }
    header.width = values[0];
    header.height = values[1];
    return header;
}

}  // namespace

std::optional<ImageFileHeader> read_image_header(const std::vector<char>& bytes) {
    if (starts_with(bytes, "\x89PNG\r\n\x1a\n")) return png_header(bytes);
    if (bytes.size() >= 3 && byte_at(bytes, 0) == 0xFF && byte_at(bytes, 1) == 0xD8 && byte_at(bytes, 2) == 0xFF)
        return jpeg_header(bytes);
    if (starts_with(bytes, "BM")) return bmp_header(bytes);
    if (starts_with(bytes, "RIFF") && starts_with(bytes, "WEBP", 8)) return webp_header(bytes);
    if (bytes.size() >= 3 && bytes[0] == 'P' && bytes[1] >= '1' && bytes[1] <= '6' &&
        std::isspace(static_cast<unsigned char>(bytes[2])))
        return pnm_header(bytes);
    return std::nullopt;
}

#if QUELT_WITH_EVALUATION
namespace {

void check_pixel_cap(const std::string& path, std::int64_t width, std::int64_t height) {
    // Each side is below 2^32, so the product is taken only when both are within the cap.
    if (width > kMaxImagePixels || height > kMaxImagePixels || width * height > kMaxImagePixels)
        ml_core::raise_logged("image file \"{}\" has {} x {} pixels, more than the {} an image may have", path, width,
                              height, kMaxImagePixels);
}

// The read holds the decoded colour bytes and their float copy at once, while the one is
// converted into the other: both count against the size cap, as a node's result does when it
// runs.
void check_read_bytes(const std::string& path, std::int64_t width, std::int64_t height) {
    const std::int64_t decoded = saturating_product(saturating_product(width, height), 3);
    const std::int64_t floats = saturating_product(decoded, sizeof(float));
    const std::int64_t total = saturating_sum(decoded, floats);
    const std::int64_t cap = result_size_cap();
    if (total <= cap) return;
    ml_core::raise_for_user(
        "FromImageFileOp needs {} bytes to read image file \"{}\" of {} x {} pixels, more than the size cap of {} "
        "bytes: {} for the decoded pixels, {} for their float copy",
        total, path, width, height, cap, decoded, floats);
}

}  // namespace

cv::Mat read_image_file(const std::string& path) {
    // A FIFO or a device would block the reader or never end: refused on the open file itself.
    const util::RegularFile file = util::read_regular_file(path);
    if (file.refusal == util::RegularFile::Refusal::NOT_REGULAR)
        ml_core::raise_logged("image file \"{}\" is not a regular file", path);
    const std::vector<char>& bytes = file.bytes;
    if (file.refusal != util::RegularFile::Refusal::NONE || bytes.empty()) return cv::Mat();
    const std::optional<ImageFileHeader> header = read_image_header(bytes);
    if (header) {
        check_pixel_cap(path, header->width, header->height);
        check_read_bytes(path, header->width, header->height);
        if (!header->damage.empty())
            ml_core::raise_logged("image file \"{}\" is truncated or damaged: {}", path, header->damage);
    }
    // Bytes as unsigned 8-bit elements: a char vector is a matrix of signed ones, which the WebP
    // decoder refuses. A matrix row holds at most INT_MAX of them.
    if (bytes.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) return cv::Mat();
    const cv::Mat encoded(1, static_cast<int>(bytes.size()), CV_8UC1, const_cast<char*>(bytes.data()));
    cv::Mat decoded = cv::imdecode(encoded, cv::IMREAD_COLOR);
    if (decoded.empty()) return decoded;
    if (!header) {
        check_pixel_cap(path, decoded.cols, decoded.rows);
        check_read_bytes(path, decoded.cols, decoded.rows);
    }
    // The colours are swapped in bytes, and the decoded bytes freed, before the float copy is
    // made: the values are those of converting first, and the read never holds two float copies
    // (15 bytes a pixel at most, not 27).
    cv::Mat rgb;
    cv::cvtColor(decoded, rgb, cv::COLOR_BGR2RGB);
    decoded.release();
    cv::Mat pixels;
    rgb.convertTo(pixels, CV_32F, 1.0 / 255.0);
    return pixels;
}
#endif

}  // namespace quelt
