// The bilingual message catalogue and the console language.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tavix {

using NamedArg = std::pair<std::string_view, std::string_view>;

// Reads LANG, sets the console locale ("zh-CN" when LANG starts with "zh", else "en-US"),
// prints the green "Setting language to ..." line and gives back LANG's value ("en" when
// LANG is unset or not UTF-8).
std::string select_language();

// The console locale: "en-US" or "zh-CN" (the language rule is crash_report/language.h).
void set_locale(std::string_view locale);
std::string current_locale();

// The key's text in the current locale, walking up the locale's parents, then "en"; the key
// itself when no locale has it. A copy, so a temporary key cannot leave it dangling.
std::string translate(std::string_view key);
std::string translate(std::string_view key, std::initializer_list<NamedArg> args);

// "en-US" gives "en"; a locale without "-" has no parent.
std::optional<std::string> fallback_locale(std::string_view locale);

// Replaces each "%{name}" with the argument of that name; unknown names stay as they are.
std::string substitute(std::string_view text, std::initializer_list<NamedArg> args);

// "<green lead text><green model-number text>:<type>-<number>", shared by the "Set IMU device"
// and "Found IMU device" lines.
std::string identity_line(std::string_view lead_key, std::int64_t type_id, std::int64_t number);

}  // namespace tavix
