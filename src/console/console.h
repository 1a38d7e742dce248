// Console output on standard output: the colour decision and whole, unbuffered lines.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace tavix {

// The colour rule for standard output, from the environment values (nullptr when unset).
bool stdout_colour_rule(const char* clicolor_force, const char* no_color, const char* clicolor,
                        bool stdout_is_terminal);

// Decided once, at the first call, from the environment and standard output.
bool stdout_colour_enabled();

// The text wrapped in the colour's codes when colour output is on; a reset code inside the
// text re-opens the colour, so a nested coloured piece does not end the outer colour.
// Colour names: black, red, green, yellow, blue, magenta, cyan, white, and bright_<name>.
std::string colored(std::string_view text, std::string_view colour);
void append_colored(std::string& out, std::string_view text, std::string_view colour);

// Writes the text and a line feed to the stream in one piece, flushed at once, so that lines
// from several threads never mix and none waits in a buffer when the stream is a pipe.
void write_line(std::FILE* stream, std::string_view text);
inline void write_stdout_line(std::string_view text) {
    write_line(stdout, text);
}

// print_colored: one line on standard output, coloured when colour output is on.
void print_colored(std::string_view text, std::string_view colour);

}  // namespace tavix
