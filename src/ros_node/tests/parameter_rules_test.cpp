/*
 * Runs the parameter rules over a table of values and compares what each gives, as text, with a
 * hand-written expectation. Small lambdas call the rules with fixed names, bounds and flags, and
 * one template flattens their differently typed results into a common pair of strings, so a single
 * loop can check them all. Refusals are compared as whole messages, so a change of wording in a
 * rule has to be matched here. The last checks cover the predicate that picks out the stamp
 * sources tied to this computer's clock.
 */
#include "ros_node/parameter_rules.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace tavix {
namespace {

using XmlRpc::XmlRpcValue;

// What a rule gave: the value it made, as text, or the refusal's text.
struct Outcome {
    // One of the two strings is filled and the other left empty. An empty refusal is what marks an
    // accepted value, so the printer below tells the cases apart by it alone.
    std::string made;
    std::string refused;
    // Compares both strings, so a value made where a refusal was expected fails even before the
    // wording matters.
    friend bool operator==(const Outcome&, const Outcome&) = default;
};

// GoogleTest finds this by argument-dependent lookup and uses it to show both sides of a failed
// comparison, for example "made 0.5" against "refused ~diagnostic_period must be ...".
std::ostream& operator<<(std::ostream& out, const Outcome& o) {
    return out << (o.refused.empty() ? "made " + o.made : "refused " + o.refused);
}

// Callers name T explicitly: it cannot be deduced from a lambda passed for a std::function
// parameter, and once it is given the lambda converts implicitly.
template <class T>
Outcome outcome(const ros1::Result<T>& result, const std::function<std::string(const T&)>& text) {
    // The error is tried first, through a pointer that is null when the result holds a value. Only
    // then does the std::get below run, which would throw on a result holding the error.
    if (auto* e = std::get_if<ros1::RosInterfaceError>(&result)) return {"", e->text};
    return {text(std::get<T>(result)), ""};
}

// Keeps an absent number apart from zero: an unset deviation reads "unset", one of 0 reads "0".
// Expected texts in the table must use the form shortest gives, such as "1e-06" for 1e-6 and
// "3600" for 3600.0.
std::string number_text(const std::optional<double>& n) {
    return n ? shortest(*n) : "unset";
}

Outcome number(const char* name, Bound bound, bool squared, const ParamValue& value) {
    return outcome<std::optional<double>>(number_rule(name, bound, squared, value), number_text);
}

// Starts with a space and ends after the colon because each row puts "~" and the parameter's name
// before it and the specific finding after it.
const std::string STDDEV = " must be a finite number of at least 0 (double or integer): ";
const std::string FACTOR = " must be a finite number greater than 0 (double or integer): ";

// Every rule on the private parameters, each refusal with its whole text.
TEST(ParameterRules, EachValueAcceptedOrRefusedWithItsReason) {
    struct Case {
        const char* name;
        Outcome got;
        Outcome expected;
    };
    // Passing true for squared also bounds the value by its square, since the covariance is the
    // deviation squared. The largest double is about 1.798e308: 1.3e154 squared is 1.69e308 and
    // passes, while 1.4e154 squared is 1.96e308, overflows and is refused although the deviation
    // itself is finite.
    const auto stddev = [](const char* name, ParamValue v) {
        return number(name, Bound::AtLeastZero, true, v);
    };
    // Zero is refused here but accepted for a deviation, and no square is checked because the
    // factor is not squared.
    const auto factor = [](ParamValue v) {
        return number("magnetic_field_to_tesla", Bound::AboveZero, false, v);
    };
    // The text is the given word followed by the flags that are set, so "reception reception" is
    // the word and then its flag. The imu_clock source sets both flags and reads "imu_clock
    // reception imu_clock". Leaving out sim stands for /use_sim_time being unset.
    const auto source = [](ParamValue v, ParamValue sim = {}) {
        return outcome<StampSource>(stamp_source_rule(v, sim), [](const StampSource& s) {
            return s.given.value_or("unset") + (s.reception ? " reception" : "") +
                   (s.imu_clock ? " imu_clock" : "");
        });
    };
    // Takes numbers already read, since this rule judges only the pair: a factor alone is enough,
    // a deviation alone is refused, and neither gives no field at all.
    const auto field = [](std::optional<double> to_tesla, std::optional<double> stddev) {
        return outcome<std::optional<MagneticFieldOptions>>(
            magnetic_field_rule(to_tesla, stddev),
            [](const std::optional<MagneticFieldOptions>& f) {
                return f ? shortest(f->to_tesla) + " " + number_text(f->stddev) : "unset";
            });
    };
    // The result is a plain double, not an optional, because an unset period still yields a value,
    // 1.
    const auto diagnostic_period = [](ParamValue v) {
        return outcome<double>(diagnostic_period_rule(v), [](double s) { return shortest(s); });
    };
    // Shared by the infinite, not-a-number and zero rows. The upper limit has a message of its
    // own: 1e300 is finite and above zero, so it passes this check and is refused for exceeding
    // 3600.
    const std::string PERIOD = " must be a finite number greater than 0 (double or integer): ";
    // The rules run while this list is being built, so the loop below only compares. Among the
    // text rows, one that reads as a number gets a hint with a spelling YAML takes as a float, so
    // "1e5" becomes 1.0e+5 with a dot and a signed exponent, whereas "small" gets the type error
    // instead.
    const std::vector<Case> cases = {
        // The diagnostics period: it must convert to a period.
        {"period unset", diagnostic_period({}), {"1", ""}},
        {"period", diagnostic_period(XmlRpcValue(0.5)), {"0.5", ""}},
        {"period an integer", diagnostic_period(XmlRpcValue(2)), {"2", ""}},
        {"period an hour", diagnostic_period(XmlRpcValue(3600.0)), {"3600", ""}},
        {"period over an hour",
         diagnostic_period(XmlRpcValue(1e300)),
         {"", "~diagnostic_period must be at most 3600 (seconds): found 1e+300"}},
        {"period infinite",
         diagnostic_period(XmlRpcValue(std::numeric_limits<double>::infinity())),
         {"", "~diagnostic_period" + PERIOD + "not a finite number"}},
        {"period not a number",
         diagnostic_period(XmlRpcValue(std::numeric_limits<double>::quiet_NaN())),
         {"", "~diagnostic_period" + PERIOD + "not a finite number"}},
        {"period zero",
         diagnostic_period(XmlRpcValue(0.0)),
         {"", "~diagnostic_period" + PERIOD + "found 0"}},
        // Standard deviations (orientation, angular velocity, linear acceleration, field).
        {"unset", stddev("orientation_stddev", {}), {"unset", ""}},
        {"zero", stddev("orientation_stddev", XmlRpcValue(0.0)), {"0", ""}},
        {"an integer", stddev("angular_velocity_stddev", XmlRpcValue(2)), {"2", ""}},
        {"negative",
         stddev("orientation_stddev", XmlRpcValue(-0.5)),
         {"", "~orientation_stddev" + STDDEV + "found -0.5"}},
        {"not a number",
         stddev("angular_velocity_stddev", XmlRpcValue(std::nan(""))),
         {"", "~angular_velocity_stddev" + STDDEV + "not a finite number"}},
        {"infinite",
         stddev("linear_acceleration_stddev", XmlRpcValue(HUGE_VAL)),
         {"", "~linear_acceleration_stddev" + STDDEV + "not a finite number"}},
        {"text",
         stddev("linear_acceleration_stddev", XmlRpcValue("0.1")),
         {"", "~linear_acceleration_stddev" + STDDEV +
                  "found the text \"0.1\" (write the number as YAML reads one: 0.1, unquoted)"}},
        {"text without a dot or a sign",
         stddev("linear_acceleration_stddev", XmlRpcValue("1e5")),
         {"", "~linear_acceleration_stddev" + STDDEV +
                  "found the text \"1e5\" (write the number as YAML reads one: 1.0e+5, unquoted)"}},
        {"text that is no number",
         stddev("orientation_stddev", XmlRpcValue("small")),
         {"", "~orientation_stddev" + STDDEV +
                  "Server error: Response data has unexpected structure: expected double, found "
                  "string"}},
        {"a boolean",
         stddev("orientation_stddev", XmlRpcValue(true)),
         {"", "~orientation_stddev" + STDDEV +
                  "Server error: Response data has unexpected structure: expected double, found "
                  "boolean"}},
        {"square not finite",
         stddev("orientation_stddev", XmlRpcValue(1.4e154)),
         {"", "~orientation_stddev" + STDDEV +
                  "found 1.4e+154, whose square (the covariance) is not finite"}},
        {"largest whose square is finite",
         stddev("orientation_stddev", XmlRpcValue(1.3e154)),
         {"1.3e+154", ""}},
        {"field stddev square not finite",
         stddev("magnetic_field_stddev", XmlRpcValue(1e155)),
         {"", "~magnetic_field_stddev" + STDDEV +
                  "found 1e+155, whose square (the covariance) is not finite"}},
        // The factor to tesla.
        {"factor", factor(XmlRpcValue(1e-6)), {"1e-06", ""}},
        {"zero factor",
         factor(XmlRpcValue(0.0)),
         {"", "~magnetic_field_to_tesla" + FACTOR + "found 0"}},
        {"negative factor",
         factor(XmlRpcValue(-1e-6)),
         {"", "~magnetic_field_to_tesla" + FACTOR + "found -1e-06"}},
        {"factor not a number",
         factor(XmlRpcValue(std::nan(""))),
         {"", "~magnetic_field_to_tesla" + FACTOR + "not a finite number"}},
        {"factor as text",
         factor(XmlRpcValue("1e-6")),
         {"", "~magnetic_field_to_tesla" + FACTOR +
                  "found the text \"1e-6\" (write the number as YAML reads one: 1.0e-6, "
                  "unquoted)"}},
        // The field's two together.
        {"field with its stddev", field(1e-6, 2e-7), {"1e-06 2e-07", ""}},
        {"field without a stddev", field(1e-4, {}), {"1e-04 unset", ""}},
        {"no field", field({}, {}), {"unset", ""}},
        {"field stddev without the factor",
         field({}, 1e-6),
         {"",
          "~magnetic_field_stddev must be set together with ~magnetic_field_to_tesla: the "
          "stamped field is published only with its factor to tesla"}},
        // The stamp source, and simulated time.
        {"no source", source({}), {"unset", ""}},
        {"publish", source(XmlRpcValue("publish")), {"publish", ""}},
        {"reception", source(XmlRpcValue("reception")), {"reception reception", ""}},
        {"imu_clock", source(XmlRpcValue("imu_clock")), {"imu_clock reception imu_clock", ""}},
        {"unknown source",
         source(XmlRpcValue("kernel")),
         {"",
          "~stamp_source must be \"publish\", \"reception\" or \"imu_clock\": found "
          "\"kernel\""}},
        {"source of a wrong type",
         source(XmlRpcValue(1)),
         {"",
          "~stamp_source must be \"publish\", \"reception\" or \"imu_clock\": Server "
          "error: Response data has unexpected structure: expected string, found int"}},
        {"reception under simulated time",
         source(XmlRpcValue("reception"), XmlRpcValue(true)),
         {"",
          "~stamp_source must be \"publish\" while /use_sim_time is true: reception stamps "
          "are the computer's own clock"}},
        {"imu_clock under simulated time",
         source(XmlRpcValue("imu_clock"), XmlRpcValue(true)),
         {"",
          "~stamp_source must be \"publish\" while /use_sim_time is true: imu_clock stamps "
          "are the computer's own clock"}},
        {"publish under simulated time",
         source(XmlRpcValue("publish"), XmlRpcValue(true)),
         {"publish", ""}},
        {"simulated time off",
         source(XmlRpcValue("reception"), XmlRpcValue(false)),
         {"reception reception", ""}},
    };
    // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the streamed
    // name tells which row failed.
    for (const Case& c : cases) EXPECT_EQ(c.got, c.expected) << c.name;

    // /use_sim_time is asked for only for the sources this computer's clock stamps.
    EXPECT_TRUE(stamps_by_this_computer(XmlRpcValue("reception")));
    EXPECT_TRUE(stamps_by_this_computer(XmlRpcValue("imu_clock")));
    // Agrees with the table, where publish is accepted even with simulated time on, so its answer
    // does not depend on that setting.
    EXPECT_FALSE(stamps_by_this_computer(XmlRpcValue("publish")));
    // An unset source counts as not stamped by this computer, in line with the "no source" row,
    // which shows neither flag.
    EXPECT_FALSE(stamps_by_this_computer(ParamValue{}));
}

}  // namespace
}  // namespace tavix
