/*
 * Converts between UTF-8 bytes and code points and classifies white space. The decoder checks
 * every sequence as it reads and the encoder replaces invalid values, so text passed through both
 * comes out well-formed.
 */
#include "inference/tokenizer/utf8.hpp"

#include <utf8proc.h>

namespace tokenizer {

// The lead byte gives the number of continuation bytes and the first payload bits; each further
// byte adds six. E2 82 AC goes 0x2, 0x82, 0x20AC.
void decode_utf8(std::string_view text, std::vector<char32_t>& out) {
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const size_t n = text.size();
    size_t i = 0;
    while (i < n) {
        const unsigned char b = s[i];
        if (b < 0x80) {
            out.push_back(b);
            ++i;
            continue;
        }
        int need;
        char32_t cp;
        unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
        // C0 and C1 are left out because they could only start overlong forms of ASCII.
        if (b >= 0xC2 && b <= 0xDF) {
            need = 1;
            cp = b & 0x1F;
        } else if (b >= 0xE0 && b <= 0xEF) {
            need = 2;
            cp = b & 0x0F;
            // The narrowed second byte rules out overlong forms after E0 and F0, surrogates after
            // ED and values above U+10FFFF after F4.
            if (b == 0xE0) lo = 0xA0;
            if (b == 0xED) hi = 0x9F;
        } else if (b >= 0xF0 && b <= 0xF4) {
            need = 3;
            cp = b & 0x07;
            if (b == 0xF0) lo = 0x90;
            if (b == 0xF4) hi = 0x8F;
        } else {
            out.push_back(kReplacementCharacter);
            ++i;
            continue;
        }
        size_t j = i + 1;
        bool ok = true;
        for (int k = 0; k < need; ++k, ++j) {
            // The zero stands in past the end, so a truncated sequence fails without reading
            // outside the text.
            const unsigned char c = j < n ? s[j] : 0;
            const unsigned char min = k == 0 ? lo : 0x80;
            const unsigned char max = k == 0 ? hi : 0xBF;
            if (j >= n || c < min || c > max) {
                ok = false;
                break;
            }
            cp = (cp << 6) | (c & 0x3F);
        }
        out.push_back(ok ? cp : kReplacementCharacter);
        // The breaking byte is read again as a possible start: E2 41 gives U+FFFD and then "A".
        i = j;  // on failure: go on at the byte that broke the sequence
    }
}

void append_utf8(char32_t cp, std::string& out) {
    // Replaced before the length is chosen, so such a value takes the three-byte branch.
    if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = kReplacementCharacter;
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

std::string to_utf8(const std::vector<char32_t>& code_points) {
    std::string out;
    // Exact for ASCII; longer forms make the string grow.
    out.reserve(code_points.size());
    for (char32_t cp : code_points) append_utf8(cp, out);
    return out;
}

bool is_unicode_space(char32_t cp) {
    if (cp == '\t' || cp == '\n' || cp == '\v' || cp == '\f' || cp == '\r' || cp == ' ' || cp == 0xFEFF) return true;
    // The remaining ASCII is settled without a category lookup.
    if (cp < 0x80) return false;
    const auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(cp));
    return cat == UTF8PROC_CATEGORY_ZS || cat == UTF8PROC_CATEGORY_ZL || cat == UTF8PROC_CATEGORY_ZP;
}

}  // namespace tokenizer
