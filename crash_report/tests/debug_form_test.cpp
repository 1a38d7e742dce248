/*
 * Compares the functions that write values in debug form with tables of exact outputs. The larger
 * forms are built from the smaller ones: text inside an optional or a variant comes out quoted and
 * escaped, and numbers in a sequence follow the rules for a single double. The calls share no
 * state, so cases can be added in any order.
 */
#include "crash_report/debug_form.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

using namespace tavix::crash_report;

TEST(Quoted, EscapesLikeTheDiagnosticForm) {
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"can0", R"("can0")"},
        {"", R"("")"},
        {"a\"b\\c", R"("a\"b\\c")"},
        {"tab\tcr\rlf\n", R"("tab\tcr\rlf\n")"},
        {std::string("nul\0end", 7), R"("nul\0end")"},
        {"it's", R"("it's")"},
        {"\x1b[31m", R"("\u{1b}[31m")"},
        {"\x7f", R"("\u{7f}")"},
        {"\xc2\xa0", R"("\u{a0}")"},        // no-break space
        {"\xe2\x80\x8b", R"("\u{200b}")"},  // zero-width space
        {"设备已上线", "\"设备已上线\""},   // printable non-ASCII stays as it is
        {"\xff"
         "a",
         R"("\xffa")"},                 // a byte that is not UTF-8
        {"\xe8\xae", R"("\xe8\xae")"},  // truncated sequence
    };
    for (const auto& c : cases) EXPECT_EQ(tavix::crash_report::quoted(c.in), c.out) << c.out;
}

TEST(DebugF64, ShortestRoundTripWithFractionOrExponent) {
    struct Case {
        double in;
        const char* out;
    };
    // The cases sit on both sides of the switch to an exponent: 0.0001 and 1e15 are still written
    // out, 0.00001 and 1e16 are not. A whole number written out keeps ".0", one with an exponent
    // does not.
    const Case cases[] = {
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {1.0, "1.0"},
        {-2.5, "-2.5"},
        {0.1, "0.1"},
        {1.7453292519943295, "1.7453292519943295"},
        {0.0001, "0.0001"},
        {0.00001, "1e-5"},
        {1.5e-7, "1.5e-7"},
        {1e15, "1000000000000000.0"},
        {1e16, "1e16"},
        {123456.0, "123456.0"},
        {std::numeric_limits<double>::infinity(), "inf"},
        {-std::numeric_limits<double>::infinity(), "-inf"},
        {std::numeric_limits<double>::quiet_NaN(), "NaN"},
    };
    // Comparing text also tells -0.0 from 0.0 and lets NaN be checked, neither of which == on
    // doubles could do.
    for (const auto& c : cases) EXPECT_EQ(debug_f64(c.in), c.out) << c.out;
}

TEST(DebugForms, SequencesOptionalsAndVariants) {
    const double eight[8] = {0, 0, 0, 0, 0, 0, 0, 1.5};
    EXPECT_EQ(debug_f64_sequence(eight), "[0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 1.5]");
    EXPECT_EQ(debug_f64_sequence({}), "[]");
    EXPECT_EQ(debug_optional_text(std::nullopt), "None");
    EXPECT_EQ(debug_optional_text(std::string("")), R"(Some(""))");
    EXPECT_EQ(debug_optional_i64(-7), "Some(-7)");
    EXPECT_EQ(debug_optional_i64(std::nullopt), "None");
    EXPECT_EQ(debug_variant("ParameterNotFound", "can_device"),
              R"(ParameterNotFound("can_device"))");
}

TEST(DebugForms, OsErrorNamesTheSystemError) {
    // 19 is ENODEV on Linux, and the message is the system's own text for it.
    EXPECT_EQ(debug_os_error(19), R"(Os { code: 19, message: "No such device" })");
}
