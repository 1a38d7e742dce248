#include "ros_node/ros_log.h"

#include <ros/console.h>
#include <ros/console_backend.h>

#include <array>
#include <clocale>
#include <cstdlib>
#include <mutex>
#include <string>

#include "console/log.h"

namespace tavix {
namespace {

ros::console::Level to_ros_level(LogLevel level) {
    switch (level) {
        case LogLevel::Debug:
            return ros::console::levels::Debug;
        case LogLevel::Info:
            return ros::console::levels::Info;
        case LogLevel::Warn:
            return ros::console::levels::Warn;
        case LogLevel::Error:
            return ros::console::levels::Error;
        case LogLevel::Fatal:
            return ros::console::levels::Fatal;
    }
    return ros::console::levels::Info;
}

LogLevel from_ros_level(ros::console::Level level) {
    switch (level) {
        case ros::console::levels::Debug:
            return LogLevel::Debug;
        case ros::console::levels::Warn:
            return LogLevel::Warn;
        case ros::console::levels::Error:
            return LogLevel::Error;
        case ros::console::levels::Fatal:
            return LogLevel::Fatal;
        default:
            return LogLevel::Info;
    }
}

void* logger_for(ros::console::Level level) {
    static std::array<ros::console::LogLocation, ros::console::levels::Count> locations{};
    static std::once_flag once;
    std::call_once(once, [] {
        for (int l = 0; l < ros::console::levels::Count; ++l) {
            ros::console::initializeLogLocation(&locations[l], "ros.tavix_imu",
                                                static_cast<ros::console::Level>(l));
        }
    });
    ros::console::LogLocation& loc = locations[level];
    if (!loc.logger_enabled_) ros::console::checkLogLocationEnabled(&loc);
    return loc.logger_enabled_ ? loc.logger_ : nullptr;
}

void rosconsole_sink(LogLevel level, std::string_view text, const char* file, std::uint32_t line) {
    const ros::console::Level ros_level = to_ros_level(level);
    void* logger = logger_for(ros_level);
    if (!logger) return;  // the level is switched off for our logger
    thread_local std::string buffer;
    buffer.assign(text);
    ros::console::print(nullptr, logger, ros_level, file, static_cast<int>(line), "", "%s",
                        buffer.c_str());
}

void console_printer(void*, ros::console::Level level, const char* str, const char* file,
                     const char*, int line) {
    print_console_line(from_ros_level(level), str, file, static_cast<std::uint32_t>(line));
}

// The user's ROSCONSOLE_FORMAT, rendered by rosconsole's own formatter. rosconsole's printer
// colours every line, even into a file or a pipe; this one follows the node's colour rule.
void user_format_printer(void* logger, ros::console::Level level, const char* str, const char* file,
                         const char* function, int line) {
    print_preformatted_line(from_ros_level(level), ros::console::g_formatter.getTokenStrings(
                                                       logger, level, str, file, function, line));
}

}  // namespace

void route_log_through_rosconsole() {
    // rosconsole passes every record through the process's character conversion: in the
    // default "C" locale any non-ASCII byte (all the Chinese texts) would come out as '?'.
    std::setlocale(LC_CTYPE, "C.UTF-8");
    ros::console::initialize();
    ros::console::backend::function_print =
        std::getenv("ROSCONSOLE_FORMAT") == nullptr ? console_printer : user_format_printer;
    set_log_sink(rosconsole_sink);
}

}  // namespace tavix
