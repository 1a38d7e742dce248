/*
 * Turns a log record into a line and hands it to the installed sink, or to the console printer
 * when there is none. The level alone picks both the colour and the stream.
 */
#include "console/log.h"

#include <atomic>
#include <cstdio>

#include "console/console.h"

namespace tavix {
namespace {

// Null stands for the console printer. The pointer is atomic, so a sink can be swapped while other
// threads log.
std::atomic<LogSink> g_sink{nullptr};

std::string_view level_colour(LogLevel level) {
    switch (level) {
        case LogLevel::Warn:
            return "yellow";
        case LogLevel::Error:
        case LogLevel::Fatal:
            return "red";
        // An empty name means no colour, and callers test for it before colouring.
        default:
            return "";
    }
}

}  // namespace

std::string_view level_name(LogLevel level) {
    switch (level) {
        case LogLevel::Debug:
            return "DEBUG";
        case LogLevel::Info:
            return "INFO";
        case LogLevel::Warn:
            return "WARN";
        case LogLevel::Error:
            return "ERROR";
        case LogLevel::Fatal:
            return "FATAL";
    }
    // Reached only by a value outside the enumerators.
    return "UNKNOWN";
}

void log(LogLevel level, std::string_view text, std::source_location where) {
    // Loaded once, so the null test and the call use the same pointer even if the sink changes in
    // between.
    const LogSink sink = g_sink.load();
    (sink ? sink : print_console_line)(level, text, where.file_name(), where.line());
}

void set_log_sink(LogSink sink) {
    g_sink.store(sink);
}

std::string format_console_line(LogLevel level, std::string_view text, const char* file,
                                std::uint32_t line) {
    std::string tag = "[";
    tag.append(level_name(level)).append(" @ ").append(file).append(":");
    tag.append(std::to_string(line)).append("]:");
    std::string out;
    // The 16 spare bytes cover the space and the colour codes: 1 + 5 for "\x1b[31m" + 4 for the
    // reset = 10.
    out.reserve(tag.size() + text.size() + 16);
    const std::string_view colour = level_colour(level);
    if (colour.empty()) {
        out.append(tag);
    } else {
        append_colored(out, tag, colour);
    }
    out.append(" ").append(text);
    return out;
}

namespace {
std::FILE* stream_for(LogLevel level) {
    return level == LogLevel::Info || level == LogLevel::Debug ? stdout : stderr;
}
}  // namespace

void print_console_line(LogLevel level, std::string_view text, const char* file,
                        std::uint32_t line) {
    write_line(stream_for(level), format_console_line(level, text, file, line));
}

void print_preformatted_line(LogLevel level, std::string_view line) {
    const std::string_view colour = level_colour(level);
    // Both branches give a std::string that lives until write_line returns, so the view passed to
    // it stays valid.
    write_line(stream_for(level), colour.empty() ? std::string(line) : colored(line, colour));
}

}  // namespace tavix
