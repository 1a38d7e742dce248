/*
 * Decodes UTF-8 strictly, one character at a time, and builds a validity check and a repairing
 * copy on top. Both loops advance by the length the decoder returns, and rely on an empty result
 * having length 0 to mark a bad sequence: the check stops there, the copy replaces one byte and
 * tries again at the next.
 */
#include "crash_report/utf8.h"

namespace tavix::crash_report {

Utf8Char decode_utf8(std::string_view text, std::size_t pos) {
    // The caller must keep pos below text.size(); both loops below do.
    const auto b0 = static_cast<unsigned char>(text[pos]);
    if (b0 < 0x80) return {b0, 1};
    std::size_t len = 0;
    char32_t cp = 0;
    char32_t min = 0;
    if ((b0 & 0xE0) == 0xC0) {
        len = 2, cp = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3, cp = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4, cp = b0 & 0x07, min = 0x10000;
    } else {
        return {};
    }
    if (pos + len > text.size()) return {};
    for (std::size_t k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(text[pos + k]);
        if ((b & 0xC0) != 0x80) return {};
        // Each following byte adds six bits: E2 80 8B goes from 0x2 to 0x80 to 0x200B.
        cp = (cp << 6) | (b & 0x3F);
    }
    // The minimum rejects overlong forms, such as C0 80 for 0; surrogates and values above
    // 0x10FFFF are not characters either.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {};
    return {cp, len};
}

bool is_valid_utf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const Utf8Char c = decode_utf8(text, i);
        if (c.length == 0) return false;
        i += c.length;
    }
    return true;
}

std::string to_utf8_lossy(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const Utf8Char c = decode_utf8(text, i);
        if (c.length == 0) {
            out.append("\xEF\xBF\xBD");
            // Only one byte is skipped, so a truncated E8 AE yields two replacement characters.
            ++i;
        } else {
            out.append(text.substr(i, c.length));
            i += c.length;
        }
    }
    return out;
}

}  // namespace tavix::crash_report
