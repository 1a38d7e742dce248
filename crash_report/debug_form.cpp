/*
 * Formats strings, floating-point numbers, optionals and system errors in the style of Rust's
 * Debug output. Text goes through append_quoted, which escapes what would not show plainly, and
 * the wrappers for optionals, errors and variants build on it. Numbers go through debug_f64, which
 * takes the shortest digits that read back as the same value and places the decimal point itself.
 */
#include "crash_report/debug_form.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "crash_report/escapes.h"
#include "crash_report/utf8.h"

namespace tavix::crash_report {
namespace {

// Control, format, separator (other than the blank), private-use and non-characters.
bool is_printable(char32_t c) {
    if (c < 0x20 || (c >= 0x7F && c <= 0xA0) || c == 0xAD) return false;
    if (c == 0x1680 || (c >= 0x2000 && c <= 0x200F) || (c >= 0x2028 && c <= 0x202F)) return false;
    if ((c >= 0x205F && c <= 0x206F) || c == 0x3000 || c == 0xFEFF) return false;
    if (c == 0x061C || c == 0x180E || (c >= 0xFFF0 && c <= 0xFFFB)) return false;
    if ((c >= 0xE000 && c <= 0xF8FF) || c >= 0xF0000) return false;
    // The first test catches the last two code points of each plane: 0x1FFFE and 0x1FFFF both give
    // 0xFFFE under the mask.
    if ((c & 0xFFFE) == 0xFFFE || (c >= 0xFDD0 && c <= 0xFDEF)) return false;
    if (c >= 0xE0000 && c <= 0xE0FFF) return false;
    return true;
}

}  // namespace

void append_quoted(std::string& out, std::string_view text) {
    static constexpr char HEX[] = "0123456789abcdef";
    out.push_back('"');
    std::size_t i = 0;
    while (i < text.size()) {
        const auto [cp, len] = decode_utf8(text, i);
        // A length of 0 marks a byte that does not decode. It is written as \x and two hex digits,
        // and only that one byte is skipped, so decoding picks up again at the next; a lone 0xC3
        // gives \xc3.
        if (len == 0) {
            const auto b = static_cast<unsigned char>(text[i]);
            out.append("\\x").push_back(HEX[b >> 4]);
            out.push_back(HEX[b & 0xF]);
            ++i;
            continue;
        }
        if (const char* escape = shared_escape(cp)) {
            out.append(escape);
        } else if (cp == 0) {
            out.append("\\0");
        } else if (is_printable(cp)) {
            out.append(text.substr(i, len));
        } else {
            char buf[16];
            const int n = std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(cp));
            out.append(buf, static_cast<std::size_t>(n));
        }
        i += len;
    }
    out.push_back('"');
}

std::string quoted(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    append_quoted(out, text);
    return out;
}

std::string debug_f64(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    // Shortest round-trip digits and exponent, then laid out in plain or exponent form.
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
    const bool negative = sci.front() == '-';
    if (negative) sci.remove_prefix(1);
    const auto e_pos = sci.find('e');
    std::string digits;
    // Dropping the point leaves the bare digits, with the first one worth 10 to the power exp:
    // 1234.5 arrives as 1.2345e+03 and becomes digits 12345 and exp 3.
    for (char c : sci.substr(0, e_pos))
        if (c != '.') digits.push_back(c);
    int exp = std::atoi(std::string(sci.substr(e_pos + 1)).c_str());
    std::string out = negative ? "-" : "";
    // Comes after the sign is set, so negative zero gives -0.0.
    if (value == 0.0) return out + "0.0";
    // Plain form covers 0.0001 up to but not including 1e16; outside that, a single digit stands
    // without a point, as in 1e16.
    if (exp < -4 || exp >= 16) {
        out.push_back(digits[0]);
        if (digits.size() > 1) out.append(".").append(digits.substr(1));
        out.append("e").append(std::to_string(exp));
        return out;
    }
    if (exp < 0) {
        // For 0.00012 the digits are 12 and exp is -4, so three zeros go between the point and the
        // digits.
        out.append("0.").append(static_cast<std::size_t>(-exp - 1), '0').append(digits);
        return out;
    }
    // With exp 3 four digits stand before the point: 12345 splits into 1234.5, while 12 is filled
    // up to 1200 and gets .0, so a whole number still reads as floating point.
    const auto int_len = static_cast<std::size_t>(exp) + 1;
    if (digits.size() <= int_len) {
        out.append(digits).append(int_len - digits.size(), '0').append(".0");
    } else {
        out.append(digits.substr(0, int_len)).append(".").append(digits.substr(int_len));
    }
    return out;
}

std::string debug_f64_sequence(std::span<const double> values) {
    std::string out = "[";
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i) out.append(", ");
        out.append(debug_f64(values[i]));
    }
    out.push_back(']');
    return out;
}

std::string debug_optional_text(const std::optional<std::string>& value) {
    if (!value) return "None";
    return "Some(" + quoted(*value) + ")";
}

std::string debug_optional_i64(const std::optional<std::int64_t>& value) {
    if (!value) return "None";
    return "Some(" + std::to_string(*value) + ")";
}

// Code 2 on Linux, for example, gives Os { code: 2, message: "No such file or directory" }.
std::string debug_os_error(int code) {
    return "Os { code: " + std::to_string(code) + ", message: " + quoted(std::strerror(code)) +
           " }";
}

std::string debug_variant(std::string_view name, std::string_view text) {
    std::string out(name);
    out.push_back('(');
    append_quoted(out, text);
    out.push_back(')');
    return out;
}

}  // namespace tavix::crash_report
