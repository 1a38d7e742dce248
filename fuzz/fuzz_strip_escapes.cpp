// Escape-sequence removal: nothing of a sequence is left, and text without ESC is untouched.
#include <string>

#include "crash_report/hook.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::string out = tavix::crash_report::strip_escape_sequences(text);
    if (out.find('\x1b') != std::string::npos) __builtin_trap();
    if (out.size() > text.size()) __builtin_trap();
    if (text.find('\x1b') == std::string::npos && out != text) __builtin_trap();
    if (tavix::crash_report::strip_escape_sequences(out) != out) __builtin_trap();
    return 0;
}
