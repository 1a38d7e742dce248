// The diagnostic rendering ("debug form") of values shown in crash messages and log lines.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tavix::crash_report {

// A text in double quotes: '"' and '\' escaped, \t \r \n \0, and every other control or
// non-printable character as \u{hex}. Bytes that are not UTF-8 show as \x and two hex digits.
std::string quoted(std::string_view text);
void append_quoted(std::string& out, std::string_view text);

// A 64-bit float the way diagnostic output writes it: shortest text that reads back to the
// same value, always with a fractional part or an exponent ("0.0", "1.5", "1e-7", "1e16").
std::string debug_f64(double value);

// Floats between square brackets, separated by ", ".
std::string debug_f64_sequence(std::span<const double> values);

// None, or Some(...) around the rendered value.
std::string debug_optional_text(const std::optional<std::string>& value);
std::string debug_optional_i64(const std::optional<std::int64_t>& value);

// A system error: Os { code: 19, message: "No such device" }.
std::string debug_os_error(int code);

// A variant with one text payload: Name("text").
std::string debug_variant(std::string_view name, std::string_view text);

}  // namespace tavix::crash_report
