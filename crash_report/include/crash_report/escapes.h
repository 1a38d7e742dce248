// The escapes both quoted forms of outside text share (the debug form's and the TOML report's
// basic strings): each form adds its own for the other characters.
#pragma once

namespace tavix::crash_report {

struct Escape {
    char32_t character;
    const char* text;
};

inline constexpr Escape SHARED_ESCAPES[] = {
    {U'"', "\\\""}, {U'\\', "\\\\"}, {U'\t', "\\t"}, {U'\r', "\\r"}, {U'\n', "\\n"},
};

// The shared escape of `c`; nothing for a character each form treats its own way.
constexpr const char* shared_escape(char32_t c) {
    for (const Escape& escape : SHARED_ESCAPES)
        if (escape.character == c) return escape.text;
    return nullptr;
}

}  // namespace tavix::crash_report
