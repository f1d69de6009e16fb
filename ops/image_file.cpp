#include "ops/image_file.hpp"

#include <algorithm>
#include <cctype>
#include <limits>
#include <string_view>

#include "core/size_cap.hpp"

#if QUELT_WITH_EVALUATION
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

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

bool starts_with(const Bytes& b, std::string_view text, std::size_t at = 0) {
    for (std::size_t i = 0; i < text.size(); ++i)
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

// Whether the file ends before the first `size` bytes, the fixed part of the header; if so, says
// so in the header's damage.
bool cut_short(ImageFileHeader& header, const Bytes& b, std::size_t size) {
    if (b.size() >= size) return false;
    header.damage = std::string("its ") + header.format + " header is cut short";
    return true;
}

std::optional<ImageFileHeader> bmp_header(const Bytes& b) {
    ImageFileHeader header{"BMP"};
    if (cut_short(header, b, 26)) return header;
    const auto width = static_cast<std::int32_t>(le32(b, 18));
    const auto height = static_cast<std::int32_t>(le32(b, 22));
    if (width < 0) {
        header.damage = "its BMP header gives a negative width";
        return header;
    }
    header.width = width;
    header.height = height < 0 ? -std::int64_t{height} : height;  // negative: rows stored top down
    return header;
}

std::optional<ImageFileHeader> webp_header(const Bytes& b) {
    ImageFileHeader header{"WebP"};
    if (cut_short(header, b, 30)) return header;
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

// Skips white space and '#' comments, from `i` up to the next token.
std::size_t skip_blanks(const Bytes& b, std::size_t i) {
    for (;;) {
        while (i < b.size() && std::isspace(static_cast<unsigned char>(b[i]))) ++i;
        if (i >= b.size() || b[i] != '#') return i;
        while (i < b.size() && b[i] != '\n') ++i;
    }
}

// The decimal number at `i`, which moves past it; held below 2^40, so that products of two stay
// in range. None when no digit is there, or when the bytes end inside the number (a file cut
// there may have held a longer one).
std::optional<std::int64_t> decimal_at(const Bytes& b, std::size_t& i) {
    if (i >= b.size() || !std::isdigit(static_cast<unsigned char>(b[i]))) return std::nullopt;
    std::int64_t value = 0;
    for (; i < b.size() && std::isdigit(static_cast<unsigned char>(b[i])); ++i)
        value = std::min(value * 10 + (b[i] - '0'), std::int64_t{1} << 40);
    if (i >= b.size()) return std::nullopt;
    return value;
}

// "P1".."P6" (or "PF"/"Pf"), then width and height as decimal text, with comments from '#' to
// the line end.
std::optional<ImageFileHeader> pnm_header(const Bytes& b, const char* format = "PNM") {
    ImageFileHeader header{format};
    std::size_t i = 2;
    std::int64_t values[2] = {0, 0};
    for (std::int64_t& value : values) {
        i = skip_blanks(b, i);
        const std::optional<std::int64_t> number = decimal_at(b, i);
        if (!number) return std::nullopt;
        value = *number;
    }
    header.width = values[0];
    header.height = values[1];
    return header;
}

// As the portable form, in floats: the decoder holds the pixels as read, and for colour a
// channel-swapped copy of them, before it converts them to bytes.
std::optional<ImageFileHeader> pfm_header(const Bytes& b) {
    std::optional<ImageFileHeader> header = pnm_header(b, "PFM");
    if (!header) return header;
    const bool colour = b[1] == 'F';
    const std::int64_t floats = saturating_product(saturating_product(header->width, header->height), colour ? 3 : 1);
    header->decoder_bytes = saturating_product(floats, colour ? 2 * sizeof(float) : sizeof(float));
    return header;
}

// "P7", then lines of a key and its value ("WIDTH 640") up to "ENDHDR".
std::optional<ImageFileHeader> pam_header(const Bytes& b) {
    ImageFileHeader header{"PAM"};
    for (std::size_t i = 3;;) {
        i = skip_blanks(b, i);
        const std::size_t start = i;
        while (i < b.size() && std::isalpha(static_cast<unsigned char>(b[i]))) ++i;
        const std::string_view key(b.data() + start, i - start);
        if (key == "ENDHDR") return header;
        if (i >= b.size()) break;
        std::int64_t* value = key == "WIDTH" ? &header.width : key == "HEIGHT" ? &header.height : nullptr;
        if (value) {
            i = skip_blanks(b, i);
            const std::optional<std::int64_t> number = decimal_at(b, i);
            if (!number) break;
            *value = *number;
        }
        while (i < b.size() && b[i] != '\n') ++i;
    }
    header.damage = "its PAM header ends before ENDHDR";
    header.width = header.height = 0;
    return header;
}

// `size` bytes (1 to 8) at `at` as an unsigned number in the given byte order; the caller has
// checked that they are there.
std::uint64_t uint_at(const Bytes& b, std::size_t at, std::size_t size, bool big_endian) {
    std::uint64_t value = 0;
    for (std::size_t k = 0; k < size; ++k) value = value << 8 | byte_at(b, at + (big_endian ? k : size - 1 - k));
    return value;
}

std::int64_t capped(std::uint64_t value) {
    return static_cast<std::int64_t>(std::min<std::uint64_t>(value, std::uint64_t{1} << 40));
}

// The fields of a TIFF file's first directory that size its image and the decoder's buffers.
struct TiffFields {
    std::uint64_t width = 0, length = 0;
    std::uint64_t samples = 1, bits = 1;
    std::uint64_t rows_per_strip = ~std::uint64_t{0};
    std::uint64_t tile_width = 0, tile_length = 0;
};

struct TiffForm {
    bool big_endian;
    bool big;  // BigTIFF: 8-byte counts and offsets, 20-byte entries
    std::size_t word() const { return big ? 8 : 4; }
};

// The first value of a SHORT, LONG or LONG8 entry, in the entry or where its offset points;
// none for another type or a value past the bytes.
std::optional<std::uint64_t> tiff_value(const Bytes& b, std::size_t entry, const TiffForm& form) {
    const std::uint64_t type = uint_at(b, entry + 2, 2, form.big_endian);
    const std::size_t size = type == 3 ? 2 : type == 4 ? 4 : type == 16 ? 8 : 0;
    if (size == 0) return std::nullopt;
    const std::uint64_t count = uint_at(b, entry + 4, form.word(), form.big_endian);
    std::uint64_t at = entry + 4 + form.word();
    if (count > form.word() / size) at = uint_at(b, at, form.word(), form.big_endian);
    if (count == 0 || at > b.size() || b.size() - at < size) return std::nullopt;
    return uint_at(b, at, size, form.big_endian);
}

void set_tiff_field(TiffFields& fields, std::uint64_t tag, std::uint64_t value) {
    switch (tag) {
        case 256: fields.width = value; break;
        case 257: fields.length = value; break;
        case 258: fields.bits = value; break;
        case 277: fields.samples = value; break;
        case 278: fields.rows_per_strip = value; break;
        case 322: fields.tile_width = value; break;
        case 323: fields.tile_length = value; break;
        default: break;
    }
}

// The decoder reads a strip or tile at a time: its samples as stored, and their RGBA form at
// four bytes a pixel.
std::int64_t tiff_decoder_bytes(const TiffFields& f) {
    const bool tiled = f.tile_width > 0 && f.tile_length > 0;
    const std::int64_t columns = capped(tiled ? f.tile_width : f.width);
    const std::int64_t rows = capped(tiled ? f.tile_length : std::min(f.rows_per_strip, f.length));
    const std::int64_t sample_bytes = (saturating_product(capped(f.samples), capped(f.bits)) + 7) / 8;
    return saturating_product(saturating_product(columns, rows), saturating_sum(sample_bytes, 4));
}

// "II" or "MM", 42 (or 43 for BigTIFF), the first directory's offset; there, a count of 12-byte
// (20-byte) entries of tag, type, count and value or offset.
std::optional<ImageFileHeader> tiff_header(const Bytes& b) {
    ImageFileHeader header{"TIFF"};
    const TiffForm form{b[0] == 'M', uint_at(b, 2, 2, b[0] == 'M') == 43};
    const std::size_t entry_size = form.big ? 20 : 12;
    const std::size_t count_size = form.big ? 8 : 2;
    const std::uint64_t directory = uint_at(b, form.big ? 8 : 4, form.word(), form.big_endian);
    if (directory > b.size() || b.size() - directory < count_size) {
        header.damage = "its TIFF data ends before its first directory";
        return header;
    }
    const std::uint64_t entries = uint_at(b, directory, count_size, form.big_endian);
    if (entries > (b.size() - directory - count_size) / entry_size) {
        header.damage = "its TIFF data ends inside its first directory";
        return header;
    }
    TiffFields fields;
    for (std::uint64_t k = 0; k < entries; ++k) {
        const std::size_t entry = directory + count_size + k * entry_size;
        if (const std::optional<std::uint64_t> value = tiff_value(b, entry, form))
            set_tiff_field(fields, uint_at(b, entry, 2, form.big_endian), *value);
    }
    header.width = capped(fields.width);
    header.height = capped(fields.length);
    header.decoder_bytes = tiff_decoder_bytes(fields);
    return header;
}

// A 32-byte header of big-endian words: magic, width, height, depth, ...; rows are decoded one
// at a time.
std::optional<ImageFileHeader> sun_raster_header(const Bytes& b) {
    ImageFileHeader header{"Sun raster"};
    if (cut_short(header, b, 32)) return header;
    header.width = be32(b, 4);
    header.height = be32(b, 8);
    return header;
}

// Text lines up to an empty one, then the resolution line: two of "-Y", "+Y", "-X", "+X", each
// with its size ("-Y 480 +X 640"). The decoder holds the pixels as floats (12 bytes a pixel)
// before it converts them.
std::optional<ImageFileHeader> radiance_header(const Bytes& b) {
    ImageFileHeader header{"Radiance HDR"};
    std::size_t i = 0;
    while (i + 1 < b.size() && !(b[i] == '\n' && b[i + 1] == '\n')) ++i;
    i += 2;
    for (int axis = 0; axis < 2; ++axis) {
        while (i < b.size() && b[i] == ' ') ++i;
        const bool signed_axis =
            i + 1 < b.size() && (b[i] == '-' || b[i] == '+') && (b[i + 1] == 'X' || b[i + 1] == 'Y');
        if (!signed_axis) break;
        std::int64_t& size = b[i + 1] == 'X' ? header.width : header.height;
        i += 2;
        while (i < b.size() && b[i] == ' ') ++i;
        const std::optional<std::int64_t> number = decimal_at(b, i);
        if (!number) break;
        size = *number;
    }
    if (header.width == 0 || header.height == 0) {
        header.damage = "its Radiance header has no resolution line";
        header.width = header.height = 0;
        return header;
    }
    header.decoder_bytes = saturating_product(saturating_product(header.width, header.height), 3 * sizeof(float));
    return header;
}

// Magic and version, then attributes of a name, a type name (both ending in a zero byte), a
// 4-byte size and the value, up to an empty name. The image is the data window, an int32 box of
// minimum and maximum corners, both inclusive. Lines are decoded a block at a time.
std::optional<ImageFileHeader> openexr_header(const Bytes& b) {
    ImageFileHeader header{"OpenEXR"};
    for (std::size_t i = 8; i < b.size();) {
        if (b[i] == '\0') break;
        const std::size_t name = i;
        while (i < b.size() && b[i] != '\0') ++i;
        const std::size_t type = ++i;
        while (i < b.size() && b[i] != '\0') ++i;
        if (++i + 4 > b.size()) break;
        const std::uint32_t size = le32(b, i);
        i += 4;
        if (size > b.size() - i) break;
        if (starts_with(b, "dataWindow", name) && b[name + 10] == '\0' && starts_with(b, "box2i", type) && size == 16) {
            const auto corner = [&](std::size_t k) {
                return std::int64_t{static_cast<std::int32_t>(le32(b, i + 4 * k))};
            };
            header.width = std::max<std::int64_t>(corner(2) - corner(0) + 1, 0);
            header.height = std::max<std::int64_t>(corner(3) - corner(1) + 1, 0);
            return header;
        }
        i += size;
    }
    header.damage = "its OpenEXR header ends before the data window";
    return header;
}

std::int64_t ceil_div(std::int64_t a, std::int64_t b) { return (a + b - 1) / b; }

// The codestream's size marker (FF51) right after its start (FF4F): the reference grid's size and
// the image's offset on it, the tiles, then per component its precision and subsampling. The
// decoder holds each component's samples as 4-byte integers, at the component's own size.
std::optional<ImageFileHeader> jpeg2000_codestream(const Bytes& b, std::size_t at) {
    ImageFileHeader header{"JPEG 2000"};
    const std::size_t siz = at + 4;
    if (at > b.size() || b.size() - at < 42 || be16(b, at + 2) != 0xFF51) {
        header.damage = "its JPEG 2000 codestream ends before its size marker";
        return header;
    }
    const std::int64_t x1 = be32(b, siz + 4), y1 = be32(b, siz + 8), x0 = be32(b, siz + 12), y0 = be32(b, siz + 16);
    const std::size_t components = be16(b, siz + 36);
    if (x1 <= x0 || y1 <= y0 || components > (b.size() - siz - 38) / 3) {
        header.damage = x1 <= x0 || y1 <= y0 ? "its JPEG 2000 size marker places the image outside its grid"
                                             : "its JPEG 2000 size marker is cut short";
        return header;
    }
    header.width = x1 - x0;
    header.height = y1 - y0;
    for (std::size_t c = 0; c < components; ++c) {
        const std::int64_t dx = std::max<std::uint32_t>(byte_at(b, siz + 39 + 3 * c), 1);
        const std::int64_t dy = std::max<std::uint32_t>(byte_at(b, siz + 40 + 3 * c), 1);
        const std::int64_t samples =
            saturating_product(ceil_div(x1, dx) - ceil_div(x0, dx), ceil_div(y1, dy) - ceil_div(y0, dy));
        header.decoder_bytes = saturating_sum(header.decoder_bytes, saturating_product(samples, sizeof(std::int32_t)));
    }
    return header;
}

// Boxes of a 4-byte length (1: an 8-byte one follows the type; 0: up to the file's end) and a
// 4-byte type; the image is the codestream of the "jp2c" box.
std::optional<ImageFileHeader> jp2_header(const Bytes& b) {
    for (std::size_t at = 0; b.size() - at >= 8;) {
        std::uint64_t length = be32(b, at);
        std::size_t data = at + 8;
        if (length == 1 && b.size() - at >= 16) {
            length = uint_at(b, at + 8, 8, true);
            data += 8;
        } else if (length == 0) {
            length = b.size() - at;
        }
        if (starts_with(b, "jp2c", at + 4)) return jpeg2000_codestream(b, data);
        if (length < data - at || length > b.size() - at) break;
        at += static_cast<std::size_t>(length);
    }
    ImageFileHeader header{"JPEG 2000"};
    header.damage = "its JPEG 2000 data ends before the codestream box";
    return header;
}

// How a DICOM data set writes its elements: the file meta group always with explicit value
// representations, little-endian; the rest as its transfer syntax says.
struct DicomForm {
    bool explicit_vr = true;
    bool big_endian = false;
};

constexpr std::uint64_t kUndefinedLength = 0xFFFFFFFF;

// An element: its tag (group in the high half), where its value starts and its length.
struct DicomElement {
    std::uint32_t tag;
    std::size_t value;
    std::uint64_t length;
};

// The element at `at`: a 4-byte tag; with explicit representations two letters, then a 2-byte
// length, or for the long ones two reserved bytes and a 4-byte length; without them (and for
// the item tags, group FFFE) a 4-byte length. None when the bytes end first.
std::optional<DicomElement> dicom_element(const Bytes& b, std::size_t at, const DicomForm& form) {
    if (at > b.size() || b.size() - at < 8) return std::nullopt;
    const auto group = static_cast<std::uint32_t>(uint_at(b, at, 2, form.big_endian));
    const std::uint32_t tag = group << 16 | static_cast<std::uint32_t>(uint_at(b, at + 2, 2, form.big_endian));
    if (!form.explicit_vr || group == 0xFFFE) return DicomElement{tag, at + 8, uint_at(b, at + 4, 4, form.big_endian)};
    const std::string_view vr(b.data() + at + 4, 2);
    constexpr std::string_view kLong[] = {"OB", "OD", "OF", "OL", "OV", "OW", "SQ", "SV", "UC", "UN", "UR", "UT", "UV"};
    if (std::find(std::begin(kLong), std::end(kLong), vr) == std::end(kLong))
        return DicomElement{tag, at + 8, uint_at(b, at + 6, 2, form.big_endian)};
    if (b.size() - at < 12) return std::nullopt;
    return DicomElement{tag, at + 12, uint_at(b, at + 8, 4, form.big_endian)};
}

// Where the value of undefined length that starts at `at` ends: past the first item or sequence
// delimiter at its own level, nested values of undefined length skipped alike. None when the
// bytes end first or the nesting is deeper than any real file's.
std::optional<std::size_t> dicom_skip_undefined(const Bytes& b, std::size_t at, const DicomForm& form, int depth) {
    if (depth > 16) return std::nullopt;
    for (;;) {
        const std::optional<DicomElement> e = dicom_element(b, at, form);
        if (!e) return std::nullopt;
        if (e->tag == 0xFFFEE00D || e->tag == 0xFFFEE0DD) return e->value;
        if (e->length == kUndefinedLength) {
            const std::optional<std::size_t> end = dicom_skip_undefined(b, e->value, form, depth + 1);
            if (!end) return std::nullopt;
            at = *end;
        } else if (e->length > b.size() - e->value) {
            return std::nullopt;
        } else {
            at = e->value + static_cast<std::size_t>(e->length);
        }
    }
}

// The form of the data set after the meta group, from its transfer syntax; none for a deflated
// data set, which only the decoder can read.
std::optional<DicomForm> dicom_form(std::string_view syntax) {
    while (!syntax.empty() && (syntax.back() == '\0' || syntax.back() == ' ')) syntax.remove_suffix(1);
    if (syntax == "1.2.840.10008.1.2") return DicomForm{false, false};
    if (syntax == "1.2.840.10008.1.2.2") return DicomForm{true, true};
    if (syntax == "1.2.840.10008.1.2.1.99") return std::nullopt;
    return DicomForm{};
}

// The image elements before the pixel data.
struct DicomImage {
    std::uint64_t rows = 0, columns = 0, samples = 1, bits = 8;
};

void set_dicom_field(DicomImage& image, const Bytes& b, const DicomElement& e, const DicomForm& form) {
    if (e.length < 2) return;
    const std::uint64_t value = uint_at(b, e.value, 2, form.big_endian);
    switch (e.tag) {
        case 0x00280002: image.samples = value; break;
        case 0x00280010: image.rows = value; break;
        case 0x00280011: image.columns = value; break;
        case 0x00280100: image.bits = value; break;
        default: break;
    }
}

// A 128-byte preamble, "DICM", the meta group (0002) and the data set, its elements in the order
// of their tags, up to the pixel data (7FE0,0010). The decoder holds one frame's samples as
// stored beside the decoded bytes.
std::optional<ImageFileHeader> dicom_header(const Bytes& b) {
    ImageFileHeader header{"DICOM"};
    DicomForm form;
    std::string_view syntax;
    DicomImage image;
    for (std::size_t at = 132;;) {
        if (!syntax.empty() && b.size() - at >= 2 && le16(b, at) != 0x0002) {
            const std::optional<DicomForm> data_set = dicom_form(syntax);
            if (!data_set) return std::nullopt;
            form = *data_set;
            syntax = {};
        }
        const std::optional<DicomElement> e = dicom_element(b, at, form);
        if (!e) break;
        if (e->tag == 0x7FE00010) {
            header.width = capped(image.columns);
            header.height = capped(image.rows);
            const std::int64_t sample_bytes = (capped(image.bits) + 7) / 8;
            header.decoder_bytes = saturating_product(saturating_product(header.width, header.height),
                                                      saturating_product(capped(image.samples), sample_bytes));
            return header;
        }
        if (e->length != kUndefinedLength && e->length > b.size() - e->value) break;
        if (e->tag == 0x00020010) syntax = std::string_view(b.data() + e->value, static_cast<std::size_t>(e->length));
        set_dicom_field(image, b, *e, form);
        const std::optional<std::size_t> end = e->length == kUndefinedLength
                                                   ? dicom_skip_undefined(b, e->value, form, 0)
                                                   : std::optional<std::size_t>(e->value + e->length);
        if (!end) break;
        at = *end;
    }
    header.damage = "its DICOM data ends before the pixel data";
    return header;
}

bool is_tiff(const Bytes& b) {
    if (b.size() < 16) return false;
    const bool big_endian = starts_with(b, "MM");
    if (!big_endian && !starts_with(b, "II")) return false;
    const std::uint32_t version = uint_at(b, 2, 2, big_endian);
    return version == 42 || version == 43;
}

}  // namespace

std::optional<ImageFileHeader> read_image_header(const std::vector<char>& bytes) {
    if (starts_with(bytes, "\x89PNG\r\n\x1a\n")) return png_header(bytes);
    if (bytes.size() >= 3 && byte_at(bytes, 0) == 0xFF && byte_at(bytes, 1) == 0xD8 && byte_at(bytes, 2) == 0xFF)
        return jpeg_header(bytes);
    if (starts_with(bytes, "BM")) return bmp_header(bytes);
    if (starts_with(bytes, "RIFF") && starts_with(bytes, "WEBP", 8)) return webp_header(bytes);
    const bool netpbm = bytes.size() >= 3 && bytes[0] == 'P' && std::isspace(static_cast<unsigned char>(bytes[2]));
    if (netpbm && bytes[1] >= '1' && bytes[1] <= '6') return pnm_header(bytes);
    if (netpbm && (bytes[1] == 'F' || bytes[1] == 'f')) return pfm_header(bytes);
    if (netpbm && bytes[1] == '7') return pam_header(bytes);
    if (is_tiff(bytes)) return tiff_header(bytes);
    if (starts_with(bytes, "\x59\xa6\x6a\x95")) return sun_raster_header(bytes);
    if (starts_with(bytes, "#?RADIANCE") || starts_with(bytes, "#?RGBE")) return radiance_header(bytes);
    if (starts_with(bytes, "\x76\x2f\x31\x01")) return openexr_header(bytes);
    if (starts_with(bytes, "\xff\x4f\xff\x51")) return jpeg2000_codestream(bytes, 0);
    if (starts_with(bytes, std::string_view("\0\0\0\x0cjP  \r\n\x87\n", 12))) return jp2_header(bytes);
    if (starts_with(bytes, "DICM", 128)) return dicom_header(bytes);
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
// Before that, the decoder may hold a wider form of the pixels beside the decoded bytes
// (`decoder_bytes`): the larger of the two counts.
void check_read_bytes(const std::string& path, std::int64_t width, std::int64_t height,
                      std::int64_t decoder_bytes = 0) {
    const std::int64_t decoded = saturating_product(saturating_product(width, height), 3);
    const std::int64_t floats = saturating_product(decoded, sizeof(float));
    const std::int64_t total = saturating_sum(decoded, std::max(floats, decoder_bytes));
    const std::int64_t cap = result_size_cap();
    if (total <= cap) return;
    const std::string parts =
        decoder_bytes <= floats
            ? fmt::format("{} for the decoded pixels, {} for their float copy", decoded, floats)
            : fmt::format(
                  "{} for the decoded pixels, {} for the decoder's wider copy of them (freed before their "
                  "float copy of {} is made)",
                  decoded, decoder_bytes, floats);
    ml_core::raise_for_user(
        "FromImageFileOp needs {} bytes to read image file \"{}\" of {} x {} pixels, more than the size cap of {} "
        "bytes: {}",
        total, path, width, height, cap, parts);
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
        check_read_bytes(path, header->width, header->height, header->decoder_bytes);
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
