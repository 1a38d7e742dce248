/*
 * Runs a separate crashing program for each case and checks from outside what it leaves behind:
 * the exit code or signal, the text on its output streams and the TOML report file. The fixture
 * gives each test a folder of its own and makes it the child's TMPDIR and working directory, so
 * the reports found there come from that test's children. The first argument selects how the child
 * crashes, and a second one, where given, carries the reason text. Expected notices are rebuilt
 * here from the reason and the report's path and compared as whole strings. A test that checks the
 * report after each of several runs has to delete it before the next one.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "test_support/process.h"

using tavix::test::ProcessOptions;
using tavix::test::ProcessResult;
using tavix::test::run_process;

namespace {

namespace fs = std::filesystem;

const std::string EN_B =
    "Please check the crash reason to make sure you are using this program correctly.\n\n";
const std::string EN_C =
    "If you believe this is not due to improper use such as lack of key parameters/key parameter "
    "errors, please contact the technical staff and report this issue to us so that we can "
    "diagnose the problem.\n\n";
const std::string ZH_B = "请检查崩溃原因，确保您正确使用本程序。\n\n";
const std::string ZH_C =
    "如果你认为这并非是由于如 缺乏关键参数/关键参数错误 "
    "等使用不当而导致的，请联系技术人员并将此问题报告给我们，以便我们诊断问题。\n\n";

// Reason and location go in exactly as given, because the result is compared with the whole of
// standard error. A caller whose reason holds colour sequences has to remove them first, and the
// location may be a full path, a bare file name or the placeholder for a failed write.
std::string english(const std::string& reason, const std::string& location) {
    return "tavix_imu had a problem and crashed with reason: \n\n" + reason + "\n\n" + EN_B + EN_C +
           "The report file is located at \"" + location + "\". \n\n";
}

std::string chinese(const std::string& reason, const std::string& location) {
    return "tavix_imu 因为下列原因意外退出: \n\n" + reason + "\n\n" + ZH_B + ZH_C +
           "报告文件位于 \"" + location + "\". \n\n";
}

class CrashHook : public testing::Test {
  protected:
    void SetUp() override {
        // Process id and test name together keep apart tests that run at the same time, whether in
        // one process after another or in parallel processes.
        dir_ = fs::temp_directory_path() /
               ("crash-hook-" + std::to_string(::getpid()) + "-" +
                testing::UnitTest::GetInstance()->current_test_info()->name());
        // Process ids are reused, so a folder left by an earlier run that was killed could still
        // hold reports and spoil the counts.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Runs the crashing child with no colour variables, no terminal and TMPDIR in our folder.
    ProcessResult crash(std::vector<std::string> args,
                        std::map<std::string, std::optional<std::string>> env = {}) {
        ProcessOptions options;
        options.env = {{"TMPDIR", dir_.string()},
                       {"LANG", std::nullopt},
                       {"NO_COLOR", std::nullopt},
                       {"CLICOLOR", std::nullopt},
                       {"CLICOLOR_FORCE", std::nullopt},
                       {"CI", std::nullopt},
                       {"TERM", std::nullopt}};
        // The caller's entries are applied after the defaults and replace them, so a test can set
        // LANG or even point TMPDIR elsewhere.
        for (auto& [k, v] : env) options.env[k] = v;
        // With an empty TMPDIR the report is written under a bare name in the working directory,
        // so this keeps it where reports() looks.
        options.working_directory = dir_.string();
        // The program goes in front, so callers pass only the mode and its text.
        args.insert(args.begin(), CRASH_CHILD);
        return run_process(args, options);
    }

    // The report files in the test folder.
    std::vector<fs::path> reports() const {
        // Every entry in the folder counts, whatever its name, and the order is unspecified. Tests
        // therefore check that the size is 1 before using the first entry, and a test that writes
        // a file of its own here must do so after its last call.
        std::vector<fs::path> out;
        for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path());
        return out;
    }

    fs::path dir_;
};

// The report's keys and values as a real TOML parser reads them, in file order.
std::vector<std::pair<std::string, std::string>> parse_toml(const fs::path& file) {
    // Values contain line feeds, so keys and values are separated by NUL characters instead of
    // lines. The script joins each value as a string, so a value of another TOML type raises an
    // error and shows up as a non-zero exit code.
    const ProcessResult r =
        run_process({"/usr/bin/python3", "-c",
                     "import sys, tomllib\n"
                     "d = tomllib.load(open(sys.argv[1], 'rb'))\n"
                     "sys.stdout.write(''.join(k + '\\0' + v + '\\0' for k, v in d.items()))\n",
                     file.string()});
    // The ASSERT macros return without a value and cannot be used in a function that returns one,
    // so a failure is only recorded here and the caller goes on with whatever was read.
    EXPECT_EQ(r.exit_code, 0) << r.err;
    const auto parts = tavix::test::split(r.out, '\0');
    std::vector<std::pair<std::string, std::string>> out;
    // Requiring i + 1 to be in range leaves out an unpaired last piece, such as an empty one after
    // the final NUL.
    for (std::size_t i = 0; i + 1 < parts.size(); i += 2) out.emplace_back(parts[i], parts[i + 1]);
    return out;
}

std::string value_of(const std::vector<std::pair<std::string, std::string>>& toml,
                     const std::string& key) {
    for (const auto& [k, v] : toml)
        if (k == key) return v;
    // A marker instead of an empty string lets a failing comparison name the key that was not
    // there, and keeps a missing key apart from an empty value.
    return "<missing " + key + ">";
}

}  // namespace

TEST_F(CrashHook, EnglishNoticeAndAReportATomlParserReads) {
    const ProcessResult r = crash({"text", "boom"});
    EXPECT_EQ(r.exit_code, 1);
    // The notice belongs on standard error alone, so that a crash does not mix text into the
    // program's normal output.
    EXPECT_EQ(r.out, "");
    const auto files = reports();
    ASSERT_EQ(files.size(), 1u);
    const std::string name = files[0].filename().string();
    // The name holds a random (version 4) UUID: the third group starts with 4, and the fourth with
    // 8, 9, a or b, which is the variant.
    EXPECT_TRUE(std::regex_match(
        name,
        std::regex(
            "report-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\\.toml")))
        << name;
    EXPECT_EQ(r.err, english("boom", files[0].string()));

    const auto toml = parse_toml(files[0]);
    std::vector<std::string> keys;
    for (const auto& kv : toml) keys.push_back(kv.first);
    // Comparing the list as a whole checks the order as well as the presence of the keys, and
    // fails on an extra one.
    EXPECT_EQ(keys, (std::vector<std::string>{"name", "operating_system", "crate_version",
                                              "explanation", "cause", "method", "backtrace"}));
    EXPECT_EQ(value_of(toml, "name"), "tavix_imu");
    EXPECT_EQ(value_of(toml, "crate_version"), "2.1.0");
    EXPECT_EQ(value_of(toml, "cause"), "boom");
    EXPECT_EQ(value_of(toml, "method"), "Panic");
    // The line number is left open so that edits to the child program do not break the test, but
    // the path must be the one relative to the source root.
    EXPECT_TRUE(std::regex_match(
        value_of(toml, "explanation"),
        std::regex("Panic occurred in file 'crash_report/tests/crash_child.cpp' at line [0-9]+\n")))
        << value_of(toml, "explanation");
    // Name and version depend on the machine running the test, so only the bitness at the end is
    // checked.
    EXPECT_TRUE(std::regex_search(value_of(toml, "operating_system"),
                                  std::regex(" \\[(64-bit|32-bit|unknown bitness)\\]$")));
    // The call stack starts at the crash entry, numbered from 0, with the fixed columns.
    const std::string bt = value_of(toml, "backtrace");
    // Entry 0 is the crash function itself, so the caller's frames follow from entry 1.
    EXPECT_TRUE(
        std::regex_search(bt, std::regex("^   0: +0x[0-9a-f]+ - tavix::crash_report::crash\\(")))
        << bt;
    EXPECT_TRUE(
        std::regex_search(bt, std::regex("\n {24}at [^\n]*crash_report/fatal.cpp:[0-9]+\n")))
        << bt;
    EXPECT_NE(bt.find(" - main\n"), std::string::npos) << bt;
    // Every entry line has the number in 4 columns and the address in 18.
    for (const auto& line : tavix::test::split(bt, '\n')) {
        // Source positions stand on lines of their own, indented by 24 spaces. They are skipped,
        // so whatever remains must be an entry line.
        if (line.starts_with("                        at ")) continue;
        // Eighteen characters hold "0x" and the 16 digits of a 64-bit address; shorter addresses
        // are padded with spaces on the left.
        EXPECT_TRUE(std::regex_match(line, std::regex(" *[0-9]{1,4}: [ 0-9a-fx]{18} - .+")))
            << line;
        // The pattern above accepts any number of leading spaces, so this pins the column: "   0:
        // " and "  12: " both have the colon at index 4.
        EXPECT_EQ(line.find(": "), 4u) << line;
    }
}

TEST_F(CrashHook, InlinedFunctionIsItsOwnEntryWithTheSameAddress) {
    const ProcessResult r = crash({"inline", "x"});
    ASSERT_EQ(r.exit_code, 1);
    const auto files = reports();
    ASSERT_EQ(files.size(), 1u);
    // The string needs a name because the match results below point into it, and a temporary would
    // be gone before they are read.
    const std::string bt = value_of(parse_toml(files[0]), "backtrace");
    std::smatch m;
    // Entry 1 is the inlined function and entry 2 the one it was inlined into, with exactly one
    // line, the source position, between them. The two groups capture the addresses, which must
    // agree because inlined code has no call frame of its own.
    ASSERT_TRUE(
        std::regex_search(bt, m,
                          std::regex("\n   1: +(0x[0-9a-f]+) - [^\n]*inlined_raise[^\n]*\n[^\n]*\n "
                                     "  2: +(0x[0-9a-f]+) - [^\n]*outer_function")))
        << bt;
    EXPECT_EQ(m[1], m[2]);
}

TEST_F(CrashHook, ChineseNoticeFollowsLang) {
    for (const char* lang : {"zh_CN.UTF-8", "zh_TW.UTF-8", "zh"}) {
        const ProcessResult r = crash({"text", "boom"}, {{"LANG", lang}});
        EXPECT_EQ(r.exit_code, 1);
        const auto files = reports();
        ASSERT_EQ(files.size(), 1u);
        EXPECT_EQ(r.err, chinese("boom", files[0].string())) << lang;
        // The next pass expects exactly one report again.
        fs::remove(files[0]);
    }
    // Near misses that must stay English: a value shorter than "zh", other languages, and upper
    // case, which shows that the comparison is case-sensitive. Reports may pile up here since this
    // loop does not look at them.
    for (const char* lang : {"z", "C", "en_US.UTF-8", "ZH_CN"}) {
        const ProcessResult r = crash({"text", "boom"}, {{"LANG", lang}});
        EXPECT_TRUE(r.err.starts_with("tavix_imu had a problem")) << lang;
    }
}

TEST_F(CrashHook, CrashWithoutTextFromThreadsAndEscapingExceptions) {
    // The reason is what the notice shows and the cause is what the report stores. They are
    // separate because a crash without text reads "Unknown panic" in the one and "Unknown" in the
    // other.
    struct Case {
        const char* mode;
        const char* reason;
        const char* cause;
    };
    const Case cases[] = {
        {"none", "Unknown panic", "Unknown"},
        {"thread", "boom", "boom"},
        {"exception", "boom", "boom"},
        {"nontext", "Unknown panic", "Unknown"},
    };
    for (const auto& c : cases) {
        const ProcessResult r = crash({c.mode, "boom"});
        EXPECT_EQ(r.exit_code, 1) << c.mode;
        const auto files = reports();
        ASSERT_EQ(files.size(), 1u) << c.mode;
        EXPECT_EQ(r.err, english(c.reason, files[0].string())) << c.mode;
        EXPECT_EQ(value_of(parse_toml(files[0]), "cause"), c.cause) << c.mode;
        fs::remove(files[0]);
    }
}

TEST_F(CrashHook, ReasonsWithQuotesLineFeedsAndEscapesRoundTrip) {
    const std::string reasons[] = {
        "say \"hi\"",          // literal form
        "it's \"quoted\"",     // literal form with three single quotes around
        "two\nlines \\ here",  // multi-line literal
        "two\nlines only",     // multi-line basic
        "ends with '\"",       // basic: a literal string cannot end in a single quote
        "tab\there \x1b[31mred\x1b[0m \x7f",  // control characters are escaped
        "'''triple''' \"",
    };
    for (const std::string& reason : reasons) {
        const ProcessResult r = crash({"text", reason});
        EXPECT_EQ(r.exit_code, 1);
        const auto files = reports();
        ASSERT_EQ(files.size(), 1u);
        // The report keeps the reason byte for byte, escape sequences included; only the printed
        // notice is stripped.
        EXPECT_EQ(value_of(parse_toml(files[0]), "cause"), reason);
        // Without colour the notice loses every escape sequence, the reason's included.
        std::string printed = reason;
        // "\x1b[31m" is 5 bytes and "\x1b[0m" is 4, hence the erase lengths. Of the sixth reason
        // "tab\there red \x7f" remains: the tab and 0x7F are control characters but not escape
        // sequences, so the notice still prints them.
        for (std::size_t p; (p = printed.find("\x1b[31m")) != std::string::npos;)
            printed.erase(p, 5);
        for (std::size_t p; (p = printed.find("\x1b[0m")) != std::string::npos;)
            printed.erase(p, 4);
        EXPECT_EQ(r.err, english(printed, files[0].string()));
        fs::remove(files[0]);
    }
}

TEST_F(CrashHook, ColourRuleForStandardError) {
    // stderr is a pipe here.
    auto r = crash({"text", "boom"}, {{"CLICOLOR_FORCE", "1"}});
    EXPECT_TRUE(r.err.starts_with("\x1b[31mtavix_imu had a problem")) << r.err;
    // The reset comes after the closing empty line, so the colour covers the whole notice.
    EXPECT_TRUE(r.err.ends_with(". \n\n\x1b[0m"));
    // NO_COLOR outranks CLICOLOR_FORCE when both are set.
    r = crash({"text", "boom"}, {{"CLICOLOR_FORCE", "1"}, {"NO_COLOR", "1"}});
    EXPECT_EQ(r.err.find('\x1b'), std::string::npos);
    r = crash({"text", "boom"}, {{"CLICOLOR_FORCE", "1"}, {"NO_COLOR", ""}});
    EXPECT_TRUE(r.err.starts_with("\x1b[31m"));  // an empty NO_COLOR does not count
    r = crash({"text", "boom"}, {{"CI", "true"}, {"TERM", "xterm"}, {"CLICOLOR", "1"}});
    EXPECT_EQ(r.err.find('\x1b'), std::string::npos);  // not a terminal
}

TEST_F(CrashHook, TmpdirForms) {
    // Ending in "/": no doubled separator.
    auto r = crash({"text", "boom"}, {{"TMPDIR", dir_.string() + "/"}});
    auto files = reports();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(r.err, english("boom", dir_.string() + "/" + files[0].filename().string()));
    fs::remove(files[0]);
    // Empty: the bare name in the working directory.
    r = crash({"text", "boom"}, {{"TMPDIR", ""}});
    files = reports();
    ASSERT_EQ(files.size(), 1u);
    // The notice repeats the path as the child built it, so here it is the file name without any
    // folder.
    EXPECT_EQ(r.err, english("boom", files[0].filename().string()));
    fs::remove(files[0]);
}

TEST_F(CrashHook, UnwritableDirectoryPrintsTheReportThenTheNotice) {
    // The folder named here is never created, so the report file cannot be opened.
    const ProcessResult r = crash({"text", "boom"}, {{"TMPDIR", (dir_ / "missing").string()}});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(reports().empty());
    const std::string notice = english("boom", "<Failed to store file to disk>");
    ASSERT_TRUE(r.err.ends_with(notice)) << r.err;
    // The notice is known exactly and comes last, so whatever stands before it is the printed
    // report.
    const std::string toml = r.err.substr(0, r.err.size() - notice.size());
    EXPECT_TRUE(toml.starts_with("name = \"tavix_imu\"\noperating_system = ")) << toml;
    EXPECT_TRUE(toml.ends_with("\"\"\"\n\n")) << toml;  // the text, then an empty line
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // parser opens it. It is written only after the check that the folder is empty, which it would
    // otherwise fail.
    std::ofstream(dir_ / "printed.toml") << toml;
    const auto parsed = parse_toml(dir_ / "printed.toml");
    EXPECT_EQ(value_of(parsed, "cause"), "boom");
}

TEST_F(CrashHook, TwoCrashingThreadsNeverInterleave) {
    // Which thread crashes first depends on scheduling, so one run proves little; twenty give an
    // overlap a chance to show.
    for (int i = 0; i < 20; ++i) {
        const ProcessResult r = crash({"two-threads"});
        EXPECT_EQ(r.exit_code, 1);
        // The first notice is whole; a second one may be cut short but starts after it.
        EXPECT_TRUE(r.err.starts_with("tavix_imu had a problem and crashed with reason: \n\n"));
        const auto end = r.err.find("\". \n\n");
        ASSERT_NE(end, std::string::npos);
        // The end marker is 5 characters long (quote, full stop, space and two line feeds), so end
        // + 5 includes it in the first notice.
        const std::string first = r.err.substr(0, end + 5);
        EXPECT_TRUE(first.find("first") != std::string::npos ||
                    first.find("second") != std::string::npos);
        // The notice's own "had a problem" starts at index 10, so a search from 20 finds only a
        // second one that has broken into the first.
        EXPECT_EQ(first.find("had a problem", 20), std::string::npos) << r.err;
        for (const auto& f : reports()) fs::remove(f);
    }
}

TEST_F(CrashHook, CrashInsideTheHandlerOnItsOwnThreadAbortsOnOtherThreadsRunsIt) {
    // The crashing thread is already inside the handler, so running the handler again could
    // recurse without end. A fixed line and an abort take its place, and the handler's own line
    // appears only once.
    const ProcessResult again = crash({"throw-in-handler", "boom"});
    EXPECT_EQ(again.signal, SIGABRT);
    EXPECT_EQ(again.err,
              "handler entered\nfatal runtime error: crashed again while handling a crash\n");

    // A crash on a different thread is not a repeat, so the handler runs for it too and the
    // process ends with the normal exit code.
    const ProcessResult other = crash({"crash-on-another-thread-in-handler"});
    EXPECT_EQ(other.exit_code, 1);
    EXPECT_EQ(other.err, "handler entered for first\nhandler entered for second\n");
}

#if defined(__SANITIZE_THREAD__)
// GCC announces the thread sanitizer with a macro of its own, while Clang answers through
// __has_feature.
#define TAVIX_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
// The nested #if is needed because a compiler without __has_feature could not parse the call in
// the same condition as the defined() test.
#define TAVIX_THREAD_SANITIZER 1
#endif
#endif

TEST_F(CrashHook, AStreamHeldByAWriterStuckOnAFullPipeNeverHoldsTheExit) {
#ifdef TAVIX_THREAD_SANITIZER
    // ThreadSanitizer's own _exit flushes stdout and stderr under their locks, which the stuck
    // writer holds: the sanitized child can never end. The plain _exit is the system call.
    GTEST_SKIP() << "the thread sanitizer's _exit waits on the streams' locks";
#endif
    // stderr stuck: the notice has nowhere to go, the report and the exit still happen.
    const ProcessResult err = crash({"stuck-stderr", "boom"});
    EXPECT_EQ(err.exit_code, 1) << err.err;
    EXPECT_EQ(reports().size(), 1u);
    // The second half counts reports again and expects just one.
    for (const auto& f : reports()) fs::remove(f);
    // stdout stuck: the notice on stderr whole, then the exit.
    const ProcessResult out = crash({"stuck-stdout", "boom"});
    EXPECT_EQ(out.exit_code, 1) << out.err;
    ASSERT_EQ(reports().size(), 1u);
    EXPECT_EQ(out.err, english("boom", reports()[0].string()));
}

TEST_F(CrashHook, FailingNoticeWriteAborts) {
    // When the notice cannot be written the process ends by SIGABRT instead of exit code 1, so the
    // failure is still visible from outside.
    const ProcessResult r = crash({"closed-stderr", "boom"});
    EXPECT_EQ(r.signal, SIGABRT);
    EXPECT_EQ(reports().size(), 1u);  // the report was written before the notice
}
