/*
 * Renders the calling thread's stack as text through libbacktrace. render_backtrace has the
 * library walk the stack and call on_frame for each symbol, which gathers entries in a Capture;
 * the listing is then written from the crash entry on, leaving out the frames of the capture
 * itself. The library state is shared by the whole process, so captures take turns under a mutex.
 */
#include <backtrace.h>
#include <cxxabi.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "crash_report/report.h"

namespace tavix::crash_report {
namespace {

// One symbol of one captured frame; inlined functions give several entries with one address.
struct BacktraceEntry {
    std::uintptr_t address = 0;
    bool has_symbol = false;
    std::string display_name;
    std::string file;
    int line = 0;
};

// The name of the crash entry as it shows in a call stack; the listing starts there.
constexpr std::string_view CRASH_ENTRY = "tavix::crash_report::crash(";

backtrace_state* state() {
    // Created once and kept for the life of the process, as libbacktrace has no call to free a
    // state. The 1 asks for a state that several threads may use.
    static backtrace_state* s = backtrace_create_state(nullptr, 1, nullptr, nullptr);
    return s;
}

std::string demangle(const char* name) {
    int status = 0;
    char* d = abi::__cxa_demangle(name, nullptr, nullptr, &status);
    // A name that is not a mangled C++ one, such as main, fails here and is shown as it stands.
    if (status != 0 || d == nullptr) return name;
    std::string out(d);
    std::free(d);
    return out;
}

struct Capture {
    std::vector<BacktraceEntry> entries;
    std::string symbol;  // the result of the latest symbol-table lookup
};

void on_symbol(void* data, std::uintptr_t, const char* name, std::uintptr_t, std::uintptr_t) {
    static_cast<Capture*>(data)->symbol = name ? name : "";
}

// Takes the name from the debug information if there is one, else from the symbol table. Returning
// 0 tells libbacktrace to go on; any other value would end the walk.
int on_frame(void* data, std::uintptr_t pc, const char* file, int line, const char* function) {
    auto* capture = static_cast<Capture*>(data);
    if (pc == static_cast<std::uintptr_t>(-1)) return 0;  // end of stack marker
    BacktraceEntry entry;
    entry.address = pc;
    if (function) {
        entry.has_symbol = true;
        entry.display_name = demangle(function);
    } else {
        // Cleared first, so that a lookup that finds nothing does not leave the previous frame's
        // name in place.
        capture->symbol.clear();
        backtrace_syminfo(state(), pc, on_symbol, nullptr, capture);
        if (!capture->symbol.empty()) {
            entry.has_symbol = true;
            entry.display_name = demangle(capture->symbol.c_str());
        } else if (file) {
            entry.has_symbol = true;
            entry.display_name = "<unknown>";
        } else {
            entry.display_name = "<unresolved>";
        }
    }
    if (file && line > 0) {
        entry.file = file;
        entry.line = line;
    }
    capture->entries.push_back(std::move(entry));
    return 0;
}

void on_error(void*, const char*, int) {}

}  // namespace

std::string render_backtrace() {
    Capture capture;
    if (backtrace_state* s = state()) {
        // libbacktrace keeps state of its own; one capture at a time.
        static std::mutex mutex;
        std::lock_guard lock(mutex);
        backtrace_full(s, 0, on_frame, on_error, &capture);
    }
    // Without a crash entry in the stack, for instance when names are unresolved, the listing
    // starts at the first captured frame.
    std::size_t start = 0;
    for (std::size_t i = 0; i < capture.entries.size(); ++i) {
        if (std::string_view(capture.entries[i].display_name).starts_with(CRASH_ENTRY)) {
            start = i;
            break;
        }
    }
    std::string out;
    char buf[64];
    for (std::size_t i = start; i < capture.entries.size(); ++i) {
        const BacktraceEntry& e = capture.entries[i];
        char address[32];
        std::snprintf(address, sizeof address, "0x%lx", static_cast<unsigned long>(e.address));
        // Numbering restarts at 0 from the first frame shown. The width of 18 fits 0x and 16 hex
        // digits, so the names line up.
        std::snprintf(buf, sizeof buf, "%4zu: %18s - ", i - start, address);
        out.append(buf).append(e.display_name).append("\n");
        if (e.has_symbol && !e.file.empty()) {
            out.append(24, ' ').append("at ").append(e.file).append(":");
            out.append(std::to_string(e.line)).append("\n");
        }
    }
    return out;
}

}  // namespace tavix::crash_report
