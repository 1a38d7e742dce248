/*
 * Checks the pieces a crash report is made of, each as a function of its arguments: TOML quoting,
 * the assembled document, the file path, the operating system line, the removal of escape
 * sequences and the colour decision. Most tests are tables of input and exact output, so the
 * environment is passed in as values instead of being changed. The one call that reads the real
 * machine is checked only by its ending.
 */
#include "crash_report/report.h"

#include <gtest/gtest.h>

#include "crash_report/hook.h"

using namespace tavix::crash_report;

TEST(TomlString, FirstFormThatFits) {
    struct Case {
        std::string in;
        std::string out;
    };
    // A plain basic string is used when nothing needs escaping, then a literal in single quotes,
    // then one in three single quotes, and a basic string with escapes when no literal can hold
    // the text. Text with line feeds takes a multi-line form; TOML drops the line feed right after
    // its opening quotes, so the one written there does not become part of the value.
    const Case cases[] = {
        {"tavix_imu", R"("tavix_imu")"},
        {"say \"hi\"", R"('say "hi"')"},
        {"C:\\path", R"('C:\path')"},
        {"it's \"x\"", R"('''it's "x"''')"},
        {"a\"\nb", "'''\na\"\nb'''"},
        {"ends '\"'", R"("ends '\"'")"},  // a literal cannot end in '
        {"'''\"", R"("'''\"")"},          // nor hold three single quotes
        {"tab\t\"", "'tab\t\"'"},         // tab is fine in a literal
        {"cr\r\"", R"("cr\r\"")"},        // other controls force the basic form
        {"line\nfeed", "\"\"\"\nline\nfeed\"\"\""},
        {"Panic occurred in file 'src/main.cpp' at line 3\n",
         "\"\"\"\nPanic occurred in file 'src/main.cpp' at line 3\n\"\"\""},
        {"\b\f\x1b\x7f", R"("\b\f\u001B\u007F")"},
        {"", R"("")"},
        {"\xff", "\"\xEF\xBF\xBD\""},  // TOML is UTF-8
    };
    for (const auto& c : cases) EXPECT_EQ(toml_string(c.in), c.out) << c.out;
}

TEST(ToToml, SevenKeysInOrder) {
    // Explanation and backtrace end in a line feed, which puts their closing quotes on a line of
    // their own, while the one-line values stay on the line of their key.
    Report r{"tavix_imu",
             "Debian 12.0.0 (bookworm) [64-bit]",
             "2.1.0",
             "Panic occurred in file 'src/a.cpp' at line 7\n",
             "boom",
             Method::Panic,
             "   0:     0x1 - main\n"};
    EXPECT_EQ(to_toml(r),
              "name = \"tavix_imu\"\n"
              "operating_system = \"Debian 12.0.0 (bookworm) [64-bit]\"\n"
              "crate_version = \"2.1.0\"\n"
              "explanation = \"\"\"\nPanic occurred in file 'src/a.cpp' at line 7\n\"\"\"\n"
              "cause = \"boom\"\n"
              "method = \"Panic\"\n"
              "backtrace = \"\"\"\n   0:     0x1 - main\n\"\"\"\n");
}

TEST(ReportPath, SeparatorRule) {
    const std::string uuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
    EXPECT_EQ(report_path("/tmp", uuid), "/tmp/report-" + uuid + ".toml");
    EXPECT_EQ(report_path("/var/tmp/", uuid), "/var/tmp/report-" + uuid + ".toml");
    EXPECT_EQ(report_path("", uuid), "report-" + uuid + ".toml");
    // 7 characters for "report-", 36 for the UUID and 5 for ".toml" make 48.
    EXPECT_EQ(report_path("", uuid).size(), 48u);
}

TEST(OperatingSystem, NameVersionEditionCodenameBitness) {
    // The first two fields stand for the contents of an os-release file and the printed word size,
    // so any system can be described on any machine.
    struct Case {
        const char* os_release;
        const char* long_bit;
        const char* out;
    };
    // Versions are read as numbers and filled up to three parts: "12" becomes 12.0.0 and "22.04"
    // becomes 22.4.0. One with four parts, 2024.1.2.3, is kept as written. The word size counts
    // only with its line feed, so a bare "64" gives unknown bitness, and empty input falls back to
    // "Linux".
    const Case cases[] = {
        {"ID=debian\nVERSION_ID=\"12\"\nVERSION_CODENAME=bookworm\n", "64\n",
         "Debian 12.0.0 (bookworm) [64-bit]"},
        {"NAME=\"Ubuntu\"\nID=ubuntu\nVERSION_ID=\"22.04\"\nVERSION_CODENAME=jammy\n", "32\n",
         "Ubuntu 22.4.0 (jammy) [32-bit]"},
        {"NAME=\"Arch Linux\"\nID=arch\nBUILD_ID=rolling\n", "64\n",
         "Arch Linux Rolling Release [64-bit]"},
        {"NAME=\"Fedora Linux\"\nID=fedora\nVERSION_ID=39\nVARIANT=\"Workstation Edition\"\n", "64",
         "Fedora 39.0.0 (Workstation Edition) [unknown bitness]"},
        {"NAME=\"Custom OS\"\nID=custom\nVERSION_ID=2024.1.2.3\n", "",
         "Custom OS 2024.1.2.3 [unknown bitness]"},
        {"", "64\n", "Linux [64-bit]"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(describe_operating_system(c.os_release, c.long_bit), c.out);
    // An undetermined word size would end in "unknown bitness]" and fail here.
    EXPECT_TRUE(operating_system_text().ends_with("-bit]"));
}

TEST(StripEscapeSequences, RemovesEverySequenceKeepsText) {
    EXPECT_EQ(strip_escape_sequences("\x1b[31mred\x1b[0m"), "red");
    EXPECT_EQ(strip_escape_sequences("a\x1b[1;38;5;200mb"), "ab");
    // A title or link sequence runs up to its terminator, which may be the bell character or
    // escape and backslash; both kinds are covered.
    EXPECT_EQ(strip_escape_sequences("x\x1b]0;title\x07y\x1b]8;;url\x1b\\z"), "xyz");
    // The literal is split because a hex escape takes as many digits as follow, and "\x1b7" would
    // be read as one number.
    EXPECT_EQ(strip_escape_sequences("k\x1b(Bl\x1b"
                                     "7m"),
              "klm");
    EXPECT_EQ(strip_escape_sequences("line\n\ttab 设备"), "line\n\ttab 设备");
    // An escape character with nothing after it is dropped too.
    EXPECT_EQ(strip_escape_sequences("dangling\x1b"), "dangling");
}

TEST(StderrColourRule, FirstMatchingRowWins) {
    // A null pointer means that the variable is not set, which differs from an empty string.
    struct Case {
        const char *no_color, *force, *clicolor;
        bool tty;
        const char *term, *ci;
        bool on;
    };
    // The earlier rules come first: NO_COLOR, then force, then a CLICOLOR of "0", then the
    // terminal check. On a terminal, TERM must be set and not "dumb", unless CLICOLOR is "1" or CI
    // is present, even if empty.
    const Case cases[] = {
        {"1", "1", nullptr, true, "xterm", nullptr, false},
        {"", "1", nullptr, false, nullptr, nullptr, true},       // empty NO_COLOR does not count
        {nullptr, "", nullptr, false, nullptr, nullptr, false},  // nor an empty force
        {nullptr, nullptr, "0", true, "xterm", nullptr, false},
        {nullptr, nullptr, nullptr, false, "xterm", "true", false},
        {nullptr, nullptr, nullptr, true, "xterm", nullptr, true},
        {nullptr, nullptr, nullptr, true, "dumb", nullptr, false},
        {nullptr, nullptr, "1", true, "dumb", nullptr, true},
        {nullptr, nullptr, nullptr, true, "dumb", "", true},
        {nullptr, nullptr, nullptr, true, nullptr, nullptr, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(stderr_colour_rule(c.no_color, c.force, c.clicolor, c.tty, c.term, c.ci), c.on);
}
