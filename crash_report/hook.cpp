/*
 * Turns a crash into a report file, a notice on stderr and exit status 1. install_hook stores the
 * metadata, then points std::terminate and the crash entry here, so an escaping exception first
 * becomes a crash() call and reaches crash_hook through hook_entry. crash_hook writes the report
 * before the notice, because the notice names the report's path. The notice is built with colour
 * codes, which strip_escape_sequences takes out again when stderr_colour_rule says no.
 */
#include "crash_report/hook.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>

#include "crash_report/exit_output.h"
#include "crash_report/language.h"
#include "crash_report/report.h"
#include "crash_report/utf8.h"

namespace tavix::crash_report {
namespace {

constexpr std::string_view RED = "\x1b[31m";
constexpr std::string_view RESET = "\x1b[0m";
constexpr std::string_view NO_FILE = "<Failed to store file to disk>";

// Set once by install_hook and never changed afterwards.
const CrashMetadata* g_metadata = nullptr;

// Adapts crash_hook to the plain function pointer a CrashHandler is. It dereferences g_metadata
// unchecked, so it may only be registered after the metadata is stored.
void hook_entry(const CrashInfo& info) {
    crash_hook(*g_metadata, info);
}

[[noreturn]] void on_terminate() {
    // Declared outside the try so that the copied what() text outlives the exception handlers;
    // crash() gets only a view of it.
    std::optional<std::string> text;
    // Null when std::terminate was called with no exception in flight, for example by destroying a
    // joinable std::thread; the crash then carries no message.
    if (std::exception_ptr current = std::current_exception()) {
        try {
            // Rethrowing is how the type is found out: a std::exception gives its what(), while
            // anything else, such as a thrown int, leaves the text empty.
            std::rethrow_exception(current);
        } catch (const std::exception& e) {
            text = e.what();
        } catch (...) {
        }
    }
    // The default source location is taken at this call, so the report names this line and not the
    // place of the throw.
    crash(text ? std::optional<std::string_view>(*text) : std::nullopt);
}

struct NoticePieces {
    std::string a, b, c, d;
};

// Both languages fill the same four slots, which crash_hook joins in the order a, b, c, d without
// knowing the language.
NoticePieces notice_pieces(const CrashMetadata& m, std::string_view reason,
                           std::string_view location) {
    const bool chinese = is_chinese_language(m.language);
    NoticePieces p;
    const std::string r(reason);
    const std::string loc(location);
    if (chinese) {
        p.a = m.name + " 因为下列原因意外退出: \n\n" + r + "\n\n";
        p.b = "请检查崩溃原因，确保您正确使用本程序。\n\n";
        p.c =
            "如果你认为这并非是由于如 缺乏关键参数/关键参数错误 等使用不当而导致的，"
            "请联系技术人员并将此问题报告给我们，以便我们诊断问题。\n\n";
        p.d = "报告文件位于 \"" + loc + "\". \n\n";
    } else {
        p.a = m.name + " had a problem and crashed with reason: \n\n" + r + "\n\n";
        p.b =
            "Please check the crash reason to make sure you are using this program "
            "correctly.\n\n";
        p.c =
            "If you believe this is not due to improper use such as lack of key "
            "parameters/key parameter errors, please contact the technical staff and "
            "report this issue to us so that we can diagnose the problem.\n\n";
        p.d = "The report file is located at \"" + loc + "\". \n\n";
    }
    return p;
}

bool stderr_colour_enabled() {
    return stderr_colour_rule(std::getenv("NO_COLOR"), std::getenv("CLICOLOR_FORCE"),
                              std::getenv("CLICOLOR"), isatty(STDERR_FILENO) == 1,
                              std::getenv("TERM"), std::getenv("CI"));
}

}  // namespace

// The first matching test decides, so the order is the rule. An empty NO_COLOR or CLICOLOR_FORCE
// counts as unset, and a forced colour wins even when stderr is a pipe. On a terminal with
// TERM=dumb, CLICOLOR=1 still gives colour; with CLICOLOR unset too, only the presence of CI does.
bool stderr_colour_rule(const char* no_color, const char* clicolor_force, const char* clicolor,
                        bool stderr_is_terminal, const char* term, const char* ci) {
    if (no_color && *no_color) return false;
    if (clicolor_force && *clicolor_force) return true;
    if (clicolor && std::strcmp(clicolor, "0") == 0) return false;
    if (!stderr_is_terminal) return false;
    if (term && std::strcmp(term, "dumb") != 0) return true;
    if (clicolor) return true;
    return ci != nullptr;
}

// Copies ordinary bytes and skips whole sequences: in ESC [31mred the bytes 3 and 1 are skipped, m
// ends the sequence, and "red" remains. A sequence cut off by the end of the text is dropped up to
// that end.
std::string strip_escape_sequences(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (c != '\x1b') {
            out.push_back(c);
            ++i;
            continue;
        }
        ++i;  // ESC
        if (i >= text.size()) break;
        const char kind = text[i++];
        if (kind == '[') {  // CSI: parameters and intermediates up to a final byte @..~
            while (i < text.size() && !(text[i] >= 0x40 && text[i] <= 0x7E)) ++i;
            if (i < text.size()) ++i;
        } else if (kind == ']' || kind == 'P' || kind == '_' || kind == '^' || kind == 'X') {
            // String sequences end at BEL or ESC backslash.
            while (i < text.size() && text[i] != '\x07' &&
                   !(text[i] == '\x1b' && i + 1 < text.size() && text[i + 1] == '\\'))
                ++i;
            // The loop stops at an ESC only if a backslash follows it, so stepping over two bytes
            // stays inside the text.
            if (i < text.size()) i += text[i] == '\x07' ? 1 : 2;
        } else {
            // Other escapes: intermediates 0x20..0x2F, then one final byte.
            if (kind >= 0x20 && kind <= 0x2F) {
                while (i < text.size() && text[i] >= 0x20 && text[i] <= 0x2F) ++i;
                if (i < text.size()) ++i;
            }
        }
    }
    return out;
}

void install_hook(CrashMetadata metadata) {
    // Leaked on purpose: crashes on other threads read it until the process ends.
    g_metadata = new CrashMetadata(std::move(metadata));
    // Comes after the metadata is stored and before the handler is set: an exception escaping in
    // between still reaches crash(), with whatever handler is current.
    route_escaping_exceptions_to_crash();
    set_crash_handler(hook_entry);
}

void route_escaping_exceptions_to_crash() {
    std::set_terminate(on_terminate);
}

void crash_hook(const CrashMetadata& metadata, const CrashInfo& info) {
    // The report's fallback, the notice and stdout's flush share one bound: the exit follows.
    const ExitClock::time_point end = ExitClock::now() + EXIT_OUTPUT_BUDGET;
    const std::optional<std::string> path =
        write_crash_report(metadata.name, metadata.version, info, end);
    const std::string reason = info.message ? *info.message : std::string("Unknown panic");
    // The path can contain arbitrary bytes from TMPDIR, so it is made valid UTF-8 before it goes
    // into the notice.
    const std::string location = path ? to_utf8_lossy(*path) : std::string(NO_FILE);
    const NoticePieces p = notice_pieces(metadata, reason, location);
    std::string notice = std::string(RED) + p.a + p.b + p.c + p.d + std::string(RESET);
    // Runs over the finished notice, so escape sequences inside the crash reason go as well as the
    // colour codes added above.
    if (!stderr_colour_enabled()) notice = strip_escape_sequences(notice);

    // One write under stderr's lock, when it can be had: two crashing threads never interleave
    // their notices.
    if (write_before(stderr, notice, end) == ExitWrite::error) {
        // Only a refused write ends in abort; a timed-out one goes on to the normal exit with
        // status 1. The note bypasses stdio and its lock.
        const char note[] =
            "fatal runtime error: failed printing the crash notice to the console\n";
        [[maybe_unused]] auto ignored = ::write(STDERR_FILENO, note, sizeof note - 1);
        std::abort();
    }
    flush_before(stdout, end);
    // Other threads keep running: end without static destructors they may still use.
    _exit(1);
}

}  // namespace tavix::crash_report
