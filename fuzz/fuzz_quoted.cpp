// The debug form's quoted text: always one double-quoted token whose escapes read back to
// the input.
#include <string>

#include "crash_report/debug_form.h"

namespace {
void put_utf8(std::string& out, unsigned long cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | cp >> 6));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | cp >> 12));
        out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | cp >> 18));
        out.push_back(static_cast<char>(0x80 | (cp >> 12 & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// Reads the quoted form back into bytes, independently of the code that wrote it. The caller has
// checked the outer quotes; a malformed number makes std::stoul throw, which ends the run as a
// failure as well.
std::string unquote(const std::string& q) {
    std::string out;
    // Starting at 1 and stopping before the last character leaves out the two quotes.
    for (std::size_t i = 1; i + 1 < q.size(); ++i) {
        if (q[i] != '\\') {
            out.push_back(q[i]);
            continue;
        }
        const char e = q[++i];
        switch (e) {
            case 't':
                out.push_back('\t');
                break;
            case 'r':
                out.push_back('\r');
                break;
            case 'n':
                out.push_back('\n');
                break;
            case '0':
                out.push_back('\0');
                break;
            case 'x':
                // Exactly two digits follow the x and give one raw byte. The index ends on the
                // second digit, and the loop's own step moves past it.
                out.push_back(static_cast<char>(std::stoul(q.substr(i + 1, 2), nullptr, 16)));
                i += 2;
                break;
            case 'u': {
                const auto close = q.find('}', i);
                put_utf8(out, std::stoul(q.substr(i + 2, close - i - 2), nullptr, 16));
                i = close;
                break;
            }
            default:
                // An escaped quote or backslash stands for itself.
                out.push_back(e);
        }
    }
    return out;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::string q = tavix::crash_report::quoted(text);
    // The size check matters because a lone quote would pass as both front and back.
    if (q.size() < 2 || q.front() != '"' || q.back() != '"') __builtin_trap();
    for (unsigned char c : q)
        if (c < 0x20 || c == 0x7F) __builtin_trap();  // nothing raw that a console would act on
    // Getting the exact bytes back shows that no two inputs share a quoted form, even when they
    // are not valid UTF-8.
    if (unquote(q) != text) __builtin_trap();
    return 0;
}
