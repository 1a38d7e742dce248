// UTF-8 decoding shared by every place that shows outside text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tavix::crash_report {

struct Utf8Char {
    char32_t code_point = 0;
    std::size_t length = 0;  // 0: the byte at the position starts no valid sequence
};

// Decodes the sequence starting at text[pos] (pos < text.size()).
Utf8Char decode_utf8(std::string_view text, std::size_t pos);

bool is_valid_utf8(std::string_view text);

// Invalid bytes replaced by U+FFFD, one per maximal invalid run start.
std::string to_utf8_lossy(std::string_view text);

}  // namespace tavix::crash_report
