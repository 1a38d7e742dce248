// The node's logging call: a level, a text and the calling source location.
#pragma once

#include <cstdint>
#include <source_location>
#include <string>
#include <string_view>

namespace tavix {

// The levels of the ROS log message.
enum class LogLevel : std::uint8_t { Debug = 1, Info = 2, Warn = 4, Error = 8, Fatal = 16 };

std::string_view level_name(LogLevel level);

void log(LogLevel level, std::string_view text,
         std::source_location where = std::source_location::current());

// Where log records go. The default prints console lines; the node routes records through
// the ROS client library (so they also reach /rosout), tests capture them.
using LogSink = void (*)(LogLevel level, std::string_view text, const char* file,
                         std::uint32_t line);
void set_log_sink(LogSink sink);  // nullptr restores the console printer

// The console form: "[LEVEL @ file:line]: text", INFO and DEBUG on stdout, the rest on stderr,
// the level tag coloured when colour output is on.
std::string format_console_line(LogLevel level, std::string_view text, const char* file,
                                std::uint32_t line);
void print_console_line(LogLevel level, std::string_view text, const char* file,
                        std::uint32_t line);

// A line already in a format of the user's: on the level's stream, the whole line in the
// level's colour when colour output is on.
void print_preformatted_line(LogLevel level, std::string_view line);

}  // namespace tavix
