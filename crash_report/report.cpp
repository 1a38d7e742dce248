/*
 * Collects the facts of a crash, renders them as TOML and stores them in a new file.
 * write_crash_report fills a Report, write_file serialises it through to_toml and creates the
 * file, and if that fails the same TOML goes to stderr instead. Text values pass through
 * toml_string, which repairs invalid UTF-8 and picks a quoting form, so the crash message can hold
 * arbitrary bytes.
 */
#include "crash_report/report.h"

#include <fcntl.h>
#include <unistd.h>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <cstdio>
#include <cstdlib>

#include "crash_report/escapes.h"
#include "crash_report/utf8.h"

namespace tavix::crash_report {
namespace {

// Takes an unsigned char on purpose: as a negative plain char, a UTF-8 byte from 0x80 up would
// compare below 0x20 and be escaped.
bool is_control(unsigned char c) {
    return c < 0x20 || c == 0x7F;
}

// Says whether a literal string is both useful and possible. Without a quote or backslash there is
// nothing to gain from it. Literal strings have no escapes, so other control characters, a run of
// three single quotes, or a final single quote that would merge with the closing delimiter rule it
// out.
bool fits_literal(std::string_view text) {
    if (text.find_first_of("\"\\") == std::string_view::npos) return false;
    for (unsigned char c : text)
        if (is_control(c) && c != '\t' && c != '\n') return false;
    if (text.find("'''") != std::string_view::npos) return false;
    return !text.ends_with('\'');
}

void append_basic_escaped(std::string& out, std::string_view text, bool multi_line) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        // Must come before the shared escapes, which would turn the line feed into a backslash and
        // n.
        if (c == '\n' && multi_line) {
            out.push_back('\n');
        } else if (const char* escape = shared_escape(c)) {
            out.append(escape);
        } else if (c == '\b') {
            out.append("\\b");
        } else if (c == '\f') {
            out.append("\\f");
        } else if (is_control(c)) {
            out.append("\\u00").push_back(HEX[c >> 4]);
            out.push_back(HEX[c & 0xF]);
        } else {
            out.push_back(ch);
        }
    }
}

std::string_view method_text(Method) {
    return "Panic";
}

}  // namespace

std::string toml_string(std::string_view raw) {
    // TOML is UTF-8: bytes that are not become U+FFFD.
    const std::string text = to_utf8_lossy(raw);
    const bool multi_line = text.find('\n') != std::string::npos;
    std::string out;
    if (fits_literal(text)) {
        // TOML drops a line feed directly after the opening delimiter, so this one adds nothing to
        // the value; the basic form below relies on the same rule.
        if (multi_line) return "'''\n" + text + "'''";
        // A single quote inside the text needs the triple delimiter even on one line: it's "x" is
        // written between ''' and '''.
        if (text.find('\'') != std::string::npos) return "'''" + text + "'''";
        return "'" + text + "'";
    }
    out.append(multi_line ? "\"\"\"\n" : "\"");
    append_basic_escaped(out, text, multi_line);
    out.append(multi_line ? "\"\"\"" : "\"");
    return out;
}

std::string to_toml(const Report& r) {
    std::string out;
    const auto pair = [&out](std::string_view key, std::string_view value) {
        out.append(key).append(" = ").append(toml_string(value)).append("\n");
    };
    // The keys and their order are fixed: tools parse the report.
    pair("name", r.name);
    pair("operating_system", r.operating_system);
    pair("crate_version", r.crate_version);
    pair("explanation", r.explanation);
    pair("cause", r.cause);
    pair("method", method_text(r.method));
    pair("backtrace", r.backtrace);
    return out;
}

std::string report_path(std::string_view directory, std::string_view uuid) {
    std::string path(directory);
    // Both "/tmp" and "/tmp/" give "/tmp/report-" followed by the uuid and ".toml".
    if (!path.empty() && !path.ends_with('/')) path.push_back('/');
    path.append("report-").append(uuid).append(".toml");
    return path;
}

std::variant<std::string, std::error_code> write_file(const Report& report) {
    const std::string uuid = boost::uuids::to_string(boost::uuids::random_generator()());
    const char* tmpdir = std::getenv("TMPDIR");
    const std::string path = report_path(tmpdir ? tmpdir : "/tmp", uuid);
    const std::string text = to_toml(report);
    // A fresh name only: a link planted in a shared directory can never redirect the write.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return std::error_code(errno, std::generic_category());
    std::size_t done = 0;
    // write(2) may take only part of the text, so the loop goes on from what is done and retries
    // after a signal.
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // Saved before close, which may overwrite errno. A write of zero bytes sets no errno
            // and is reported as EIO, which also keeps the loop from spinning.
            const int err = n < 0 ? errno : EIO;
            ::close(fd);
            return std::error_code(err, std::generic_category());
        }
        done += static_cast<std::size_t>(n);
    }
    // Some file systems report a failed write only at close, so its result counts too; an
    // interrupted close is accepted as done.
    if (::close(fd) != 0 && errno != EINTR) return std::error_code(errno, std::generic_category());
    return path;
}

std::optional<std::string> write_crash_report(std::string_view name, std::string_view version,
                                              const CrashInfo& info, ExitClock::time_point end) {
    Report report;
    report.name = name;
    report.crate_version = version;
    report.cause = info.message ? *info.message : "Unknown";
    // The final line feed makes toml_string choose a multi-line form for this value.
    report.explanation =
        "Panic occurred in file '" + info.file + "' at line " + std::to_string(info.line) + "\n";
    report.method = Method::Panic;
    report.operating_system = operating_system_text();
    // Has to run on the crashing thread, since it renders the stack of its caller.
    report.backtrace = render_backtrace();
    auto written = write_file(report);
    if (auto* path = std::get_if<std::string>(&written)) return *path;
    // Shares the caller's deadline, so time spent here is taken from the notice that follows.
    write_before(stderr, to_toml(report) + "\n", end);
    return std::nullopt;
}

}  // namespace tavix::crash_report
