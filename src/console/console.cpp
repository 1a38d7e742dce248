/*
 * Builds coloured text and writes whole lines. The environment and the terminal test settle once
 * whether colour is on, and append_colored then wraps text in escape codes or passes it through
 * plain. colored and print_colored are built on append_colored, and printed lines end in
 * write_line, which holds the stream's lock for the whole line.
 */
#include "console/console.h"

#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace tavix {
namespace {

constexpr std::string_view RESET = "\x1b[0m";

int colour_number(std::string_view colour) {
    static constexpr std::array<std::string_view, 8> NAMES = {"black", "red",     "green", "yellow",
                                                              "blue",  "magenta", "cyan",  "white"};
    // Foreground codes run from 30 and bright ones from 90 in the order of NAMES, so "bright_red"
    // gives 90 + 1 = 91.
    int base = 30;
    if (colour.starts_with("bright_")) {
        colour.remove_prefix(7);
        base = 90;
    }
    for (std::size_t i = 0; i < NAMES.size(); ++i)
        if (NAMES[i] == colour) return base + static_cast<int>(i);
    // An unknown or empty name gives -1, which append_colored takes as plain text.
    return -1;
}

}  // namespace

bool stdout_colour_rule(const char* clicolor_force, const char* no_color, const char* clicolor,
                        bool stdout_is_terminal) {
    // The order matters: a force value other than "0", even an empty one, wins before NO_COLOR is
    // looked at.
    if (clicolor_force && std::strcmp(clicolor_force, "0") != 0) return true;
    if (no_color) return false;
    if (clicolor && std::strcmp(clicolor, "0") == 0) return false;
    return stdout_is_terminal;
}

bool stdout_colour_enabled() {
    static const bool enabled =
        stdout_colour_rule(std::getenv("CLICOLOR_FORCE"), std::getenv("NO_COLOR"),
                           std::getenv("CLICOLOR"), isatty(STDOUT_FILENO) == 1);
    return enabled;
}

void append_colored(std::string& out, std::string_view text, std::string_view colour) {
    const int number = colour_number(colour);
    if (!stdout_colour_enabled() || number < 0) {
        out.append(text);
        return;
    }
    const std::string code = "\x1b[" + std::to_string(number) + "m";
    out.append(code);
    for (std::size_t pos = 0;;) {
        const std::size_t hit = text.find(RESET, pos);
        if (hit == std::string_view::npos) {
            out.append(text.substr(pos));
            break;
        }
        // Copies up to and including the inner reset, then opens the colour again for what
        // follows.
        out.append(text.substr(pos, hit - pos + RESET.size())).append(code);
        pos = hit + RESET.size();
    }
    out.append(RESET);
}

std::string colored(std::string_view text, std::string_view colour) {
    std::string out;
    append_colored(out, text, colour);
    return out;
}

void write_line(std::FILE* stream, std::string_view text) {
    // The lock spans text, line feed and flush, as the unlocked calls take none themselves.
    flockfile(stream);
    fwrite_unlocked(text.data(), 1, text.size(), stream);
    fputc_unlocked('\n', stream);
    fflush_unlocked(stream);
    funlockfile(stream);
}

void print_colored(std::string_view text, std::string_view colour) {
    write_stdout_line(colored(text, colour));
}

}  // namespace tavix
