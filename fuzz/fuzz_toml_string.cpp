// Every TOML string form the report writes reads back, through a real TOML parser, as the
// text it was made from (UTF-8 first: a report is UTF-8).
#include <toml++/toml.h>

#include <string>

#include "crash_report/report.h"
#include "crash_report/utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text =
        tavix::crash_report::to_utf8_lossy(std::string(reinterpret_cast<const char*>(data), size));
    const std::string document = "cause = " + tavix::crash_report::toml_string(text) + "\n";
    try {
        const toml::table parsed = toml::parse(document);
        const auto value = parsed["cause"].value<std::string>();
        if (!value || *value != text) __builtin_trap();
    } catch (const toml::parse_error&) {
        __builtin_trap();  // every form written must parse
    }
    return 0;
}
