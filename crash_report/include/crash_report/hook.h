// The process-wide crash hook: report file, the bilingual notice on stderr, exit status 1.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "crash_report/fatal.h"

namespace tavix::crash_report {

struct CrashMetadata {
    std::string name;
    std::string version;
    std::string language;  // LANG as chosen at start-up; decides the notice's language
};

// Installs the hook for every crash on every thread, escaping exceptions included, in place
// of the default handling. The metadata is kept unchanged for the life of the process.
void install_hook(CrashMetadata metadata);

// Writes the report, prints the notice and ends the process with status 1.
[[noreturn]] void crash_hook(const CrashMetadata& metadata, const CrashInfo& info);

// The colour rule for standard error (values are nullptr when unset).
bool stderr_colour_rule(const char* no_color, const char* clicolor_force, const char* clicolor,
                        bool stderr_is_terminal, const char* term, const char* ci);

// The text with every terminal escape sequence removed.
std::string strip_escape_sequences(std::string_view text);

// Sends exceptions that escape anywhere to the crash entry (their what() as the message).
void route_escaping_exceptions_to_crash();

}  // namespace tavix::crash_report
