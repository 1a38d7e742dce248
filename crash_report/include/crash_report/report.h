// The crash report: a TOML file with the program, the system, where and why it crashed, and
// the call stack of the crashing thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

#include "crash_report/exit_output.h"
#include "crash_report/fatal.h"

namespace tavix::crash_report {

enum class Method { Panic };

// The report's fields under the names of its TOML keys, which tools parse ("crate_version"
// included): fixed output, not names to tidy.
struct Report {
    std::string name;
    std::string operating_system;
    std::string crate_version;
    std::string explanation;
    std::string cause;
    Method method = Method::Panic;
    std::string backtrace;
};

// A TOML string value in the first form that fits: literal for texts with a double quote or
// backslash that a literal string can hold, basic (escaped) otherwise; multi-line forms for
// texts with a line feed.
std::string toml_string(std::string_view text);

// The seven keys in field order, one "key = value" line each.
std::string to_toml(const Report& report);

// The report's path in a directory: "report-<uuid v4>.toml" joined to the directory with one
// "/" (none for an empty directory).
std::string report_path(std::string_view directory, std::string_view uuid);

// Writes a new file in TMPDIR (or /tmp). Never follows or reuses an existing name.
std::variant<std::string, std::error_code> write_file(const Report& report);

// Builds the report for a crash and writes it; when the file cannot be written, the TOML text
// and an empty line go to stderr (as much as it takes by `end`) and no path is given back.
std::optional<std::string> write_crash_report(std::string_view name, std::string_view version,
                                              const CrashInfo& info, ExitClock::time_point end);

// "Name version (edition) (codename) [64-bit]" from an os-release text and the output of
// `getconf LONG_BIT`.
std::string describe_operating_system(std::string_view os_release, std::string_view long_bit);
std::string operating_system_text();

// The numbered call stack of the calling thread, from the crash entry on.
std::string render_backtrace();

}  // namespace tavix::crash_report
