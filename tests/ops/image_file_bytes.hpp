// Image files made byte by byte, in forms or variants OpenCV does not write (BigTIFF, big-endian
// TIFF, a bare JPEG 2000 codestream, DICOM) or as headers alone that declare huge images.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quelt::test {

// Bytes of image headers, written as the forms store their numbers.
struct HeaderBytes {
    std::string bytes;
    HeaderBytes& text(const std::string& t) { return bytes += t, *this; }
    HeaderBytes& be(std::uint64_t value, int size) {
        for (int k = size - 1; k >= 0; --k) bytes += static_cast<char>(value >> (8 * k) & 0xFF);
        return *this;
    }
    HeaderBytes& le(std::uint64_t value, int size) {
        for (int k = 0; k < size; ++k) bytes += static_cast<char>(value >> (8 * k) & 0xFF);
        return *this;
    }
};

// A TIFF header and a first directory of width, length and RGB samples of 8 bits, and no image
// data; in BigTIFF form, the width as an 8-byte LONG8.
inline std::string tiff_header(bool big_endian, bool big, std::uint64_t width, std::uint64_t length) {
    HeaderBytes b;
    const auto put = [&](std::uint64_t value, int size) -> HeaderBytes& {
        return big_endian ? b.be(value, size) : b.le(value, size);
    };
    b.text(big_endian ? "MM" : "II");
    if (big)
        put(43, 2), put(8, 2), put(0, 2), put(16, 8), put(3, 8);
    else
        put(42, 2), put(8, 4), put(3, 2);
    const int word = big ? 8 : 4;
    const auto entry = [&](std::uint64_t tag, std::uint64_t type, std::uint64_t value, int size) {
        put(tag, 2), put(type, 2), put(1, word), put(value, size);
        if (size < word) put(0, word - size);
    };
    entry(256, big ? 16 : 4, width, big ? 8 : 4);
    entry(257, 4, length, 4);
    entry(277, 3, 3, 2);
    put(0, word);
    return b.bytes;
}

// A JPEG 2000 codestream's start and size marker: the image at the grid's origin, one tile,
// `components` components of 8 bits without subsampling.
inline std::string codestream(std::uint32_t width, std::uint32_t height, int components) {
    HeaderBytes b;
    b.be(0xFF4F, 2).be(0xFF51, 2).be(38 + 3 * components, 2).be(0, 2);
    b.be(width, 4).be(height, 4).be(0, 4).be(0, 4).be(width, 4).be(height, 4).be(0, 4).be(0, 4);
    b.be(components, 2);
    for (int c = 0; c < components; ++c) b.be(7, 1).be(1, 1).be(1, 1);
    return b.bytes;
}

// The same in the box form: signature, file type, header (image header box) and codestream.
inline std::string jp2(std::uint32_t width, std::uint32_t height, int components) {
    HeaderBytes b;
    b.be(12, 4).text("jP  ").be(0x0D0A870A, 4);
    b.be(20, 4).text("ftypjp2 ").be(0, 4).text("jp2 ");
    b.be(30, 4).text("jp2h").be(22, 4).text("ihdr").be(height, 4).be(width, 4).be(components, 2).be(0x07070000, 4);
    const std::string stream = codestream(width, height, components);
    b.be(8 + stream.size(), 4).text("jp2c").text(stream);
    return b.bytes;
}

// An OpenEXR header: a channel list first, then the data window from (x0, y0) to (x1, y1).
inline std::string openexr(std::int32_t x0, std::int32_t y0, std::int32_t x1, std::int32_t y1) {
    HeaderBytes b;
    b.le(20000630, 4).le(2, 4);
    b.text(std::string("channels\0chlist\0", 16)).le(19, 4).text(std::string("R\0", 2)).le(2, 4).le(0, 4);
    b.le(1, 4).le(1, 4).text(std::string(1, '\0'));
    b.text(std::string("dataWindow\0box2i\0", 17)).le(16, 4);
    for (const std::int32_t corner : {x0, y0, x1, y1}) b.le(static_cast<std::uint32_t>(corner), 4);
    b.text(std::string(1, '\0'));
    return b.bytes;
}

// A DICOM file of `rows` x `columns` pixels of `samples` 8-bit samples: preamble, "DICM", the
// meta group, then the data set in the transfer syntax `syntax` (explicit little-endian by
// default; "1.2.840.10008.1.2" implicit, "1.2.840.10008.1.2.2" explicit big-endian). A sequence
// of undefined length, with an item of undefined length, comes before the image elements.
// `pixels` are the pixel data's bytes; without them the pixel data element claims its full
// length and the file ends there.
inline std::string dicom(int rows, int columns, int samples, const std::string& pixels,
                         const std::string& syntax = "1.2.840.10008.1.2.1") {
    struct Form {
        bool explicit_vr;
        bool big_endian;
    };
    const Form meta_form{true, false};
    const Form form{syntax != "1.2.840.10008.1.2", syntax == "1.2.840.10008.1.2.2"};
    HeaderBytes b;
    const auto put = [&b](const Form& f, std::uint64_t value, int size) {
        f.big_endian ? b.be(value, size) : b.le(value, size);
    };
    const auto element = [&](const Form& f, std::uint32_t tag, const std::string& vr, const std::string& value,
                             std::uint64_t length) {
        put(f, tag >> 16, 2);
        put(f, tag & 0xFFFF, 2);
        if (!f.explicit_vr || vr.empty()) {
            put(f, length, 4);
        } else if (vr == "OB" || vr == "OW" || vr == "SQ" || vr == "UN") {
            b.text(vr);
            put(f, 0, 2);
            put(f, length, 4);
        } else {
            b.text(vr);
            put(f, length, 2);
        }
        b.text(value);
    };
    const auto value = [&](const Form& f, std::uint32_t tag, const std::string& vr, const std::string& text) {
        element(f, tag, vr, text, text.size());
    };
    const auto number = [&](std::uint32_t tag, std::uint64_t n) {
        HeaderBytes v;
        form.big_endian ? v.be(n, 2) : v.le(n, 2);
        value(form, tag, "US", v.bytes);
    };
    const auto uid = [](std::string text) { return text.size() % 2 ? text + '\0' : text; };
    b.text(std::string(128, '\0')).text("DICM");
    const std::size_t group_length = b.bytes.size();
    value(meta_form, 0x00020000, "UL", std::string(4, '\0'));
    const std::size_t meta_start = b.bytes.size();
    value(meta_form, 0x00020001, "OB", std::string("\0\1", 2));
    value(meta_form, 0x00020002, "UI", uid("1.2.840.10008.5.1.4.1.1.7"));
    value(meta_form, 0x00020010, "UI", uid(syntax));
    b.bytes.replace(group_length + 8, 4, HeaderBytes().le(b.bytes.size() - meta_start, 4).bytes);
    // A referenced image sequence: an item of undefined length holding one UID, then the delimiters.
    constexpr std::uint64_t kUndefined = 0xFFFFFFFF;
    element(form, 0x00081140, "SQ", "", kUndefined);
    element(form, 0xFFFEE000, "", "", kUndefined);
    value(form, 0x00081150, "UI", uid("1.2.3"));
    element(form, 0xFFFEE00D, "", "", 0);
    element(form, 0xFFFEE0DD, "", "", 0);
    number(0x00280002, samples);
    value(form, 0x00280004, "CS", samples == 3 ? "RGB " : "MONOCHROME2 ");
    if (samples == 3) number(0x00280006, 0);
    number(0x00280010, rows);
    number(0x00280011, columns);
    number(0x00280100, 8);
    number(0x00280101, 8);
    number(0x00280102, 7);
    number(0x00280103, 0);
    const std::uint64_t length = pixels.empty() ? std::uint64_t{1} * rows * columns * samples : pixels.size();
    element(form, 0x7FE00010, "OB", pixels, length & 0xFFFFFFFF);
    return b.bytes;
}

}  // namespace quelt::test
