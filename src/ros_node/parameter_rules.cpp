/*
 * Judges parameter values that were fetched elsewhere and turns each into a typed setting or an
 * error text. number_rule is the base of the numeric ones: diagnostic_period_rule adds a default
 * and an upper limit to it, and magnetic_field_rule combines two of its results. An unset value is
 * accepted by each rule that takes one. Nothing here keeps state, so a result depends on the
 * arguments alone.
 */
#include "ros_node/parameter_rules.h"

#include <charconv>
#include <cmath>

#include "crash_report/debug_form.h"
#include "ros1/param_server.h"

namespace tavix {
namespace {

// The name comes without its "~", and `accepted` has to read on from "must be". A period of 7200
// gives "~diagnostic_period must be at most 3600 (seconds): found 7200".
ros1::RosInterfaceError refused(std::string_view name, std::string_view accepted,
                                std::string_view reason) {
    return ros1::RosInterfaceError::ros_error("~" + std::string(name) + " must be " +
                                              std::string(accepted) + ": " + std::string(reason));
}

// A number that reached the master as text: `rosparam set ~x 1e-6` and YAML files store 1e-6
// as a string, for YAML's floats want a dot and a signed exponent (1.0e-6, 1.0e+5); a quoted
// number is text too. Nothing for text that is no finite number.
std::optional<std::string> number_as_text(const XmlRpc::XmlRpcValue& value) {
    if (value.getType() != XmlRpc::XmlRpcValue::TypeString) return std::nullopt;
    // XmlRpcValue's conversion to std::string& is not const, hence the cast. The type check above
    // has to come first, as the conversion throws on a value of another type.
    const std::string& text =
        static_cast<const std::string&>(const_cast<XmlRpc::XmlRpcValue&>(value));
    double number = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    // The whole text must be the number: "5 V" stops the parse early and is turned down.
    // from_chars also reads "inf" and "nan", which is why isfinite is asked as well.
    if (text.empty() || error != std::errc() || end != text.data() + text.size() ||
        !std::isfinite(number))
        return std::nullopt;
    std::string fixed = text;
    const auto exponent = fixed.find_first_of("eE");
    if (exponent != std::string::npos) {
        // A character after the "e" is certain here, since from_chars would have stopped before an
        // exponent without digits. The sign goes in first because it lies behind `exponent` and
        // leaves that index valid for the ".0": 1e5 becomes 1e+5, then 1.0e+5.
        if (fixed[exponent + 1] != '-' && fixed[exponent + 1] != '+')
            fixed.insert(exponent + 1, "+");
        if (fixed.find('.') == std::string::npos) fixed.insert(exponent, ".0");
    }
    return "found the text " + crash_report::quoted(text) + " (write the number as YAML reads " +
           "one: " + fixed + ", unquoted)";
}

bool is_text(const ParamValue& value, std::string_view text) {
    if (!value || value->getType() != XmlRpc::XmlRpcValue::TypeString) return false;
    return static_cast<const std::string&>(const_cast<XmlRpc::XmlRpcValue&>(*value)) == text;
}

}  // namespace

std::string shortest(double value) {
    // The longest shortest-form double takes 24 characters, so the buffer cannot run out and the
    // error code needs no look. to_chars writes no terminating zero; the string is built from the
    // range.
    char number[40];
    const auto end = std::to_chars(number, number + sizeof number, value).ptr;
    return std::string(number, end);
}

ros1::Result<std::optional<double>> number_rule(std::string_view name, Bound bound, bool squared,
                                                const ParamValue& value) {
    const bool positive = bound == Bound::AboveZero;
    const std::string_view accepted = positive
                                          ? "a finite number greater than 0 (double or integer)"
                                          : "a finite number of at least 0 (double or integer)";
    if (!value) return std::optional<double>();
    auto decoded = ros1::decode_finite_double(*value);
    // The text form is tried only once decoding has failed. When it has nothing to say, as for a
    // list or a word, the decoder's own reason is used.
    if (auto* e = std::get_if<ros1::RosInterfaceError>(&decoded))
        return refused(name, accepted, number_as_text(*value).value_or(e->text));
    const double number = std::get<double>(decoded);
    // Negative zero equals 0 in both comparisons, so AtLeastZero takes it and AboveZero refuses
    // it.
    if (number < 0 || (positive && number == 0))
        return refused(name, accepted, "found " + shortest(number));
    // A finite number can still overflow when squared: 1e200 would give 1e400, beyond a double's
    // range of about 1.8e308, while 1e150 gives 1e300 and passes.
    if (squared && !std::isfinite(number * number))
        return refused(
            name, accepted,
            "found " + shortest(number) + ", whose square (the covariance) is not finite");
    return std::optional<double>(number);
}

ros1::Result<double> diagnostic_period_rule(const ParamValue& value) {
    auto ruled = number_rule("diagnostic_period", Bound::AboveZero, false, value);
    if (auto* e = std::get_if<ros1::RosInterfaceError>(&ruled)) return *e;
    const double seconds = std::get<std::optional<double>>(ruled).value_or(1.0);
    if (seconds > LONGEST_DIAGNOSTIC_PERIOD_S)
        return refused("diagnostic_period", "at most 3600 (seconds)", "found " + shortest(seconds));
    return seconds;
}

bool stamps_by_this_computer(const ParamValue& source) {
    return is_text(source, "reception") || is_text(source, "imu_clock");
}

ros1::Result<StampSource> stamp_source_rule(const ParamValue& source,
                                            const ParamValue& use_sim_time) {
    constexpr std::string_view accepted = "\"publish\", \"reception\" or \"imu_clock\"";
    if (!source) return StampSource{};
    auto text = ros1::decode_text(*source);
    if (auto* e = std::get_if<ros1::RosInterfaceError>(&text))
        return refused("stamp_source", accepted, e->text);
    const std::string& given = std::get<std::string>(text);
    // Returns before the simulated-time test, so "publish" is accepted whatever /use_sim_time
    // holds. Both flags stay false, as they do for an unset parameter; only `given` tells the two
    // apart.
    if (given == "publish") return StampSource{.given = given};
    if (!stamps_by_this_computer(source))
        return refused("stamp_source", accepted, "found " + crash_report::quoted(given));
    // A receive stamp is wall-clock time; under simulated time it would sit beside stamps of
    // another clock.
    if (use_sim_time && use_sim_time->getType() == XmlRpc::XmlRpcValue::TypeBoolean &&
        static_cast<bool>(const_cast<XmlRpc::XmlRpcValue&>(*use_sim_time)))
        return refused("stamp_source", "\"publish\" while /use_sim_time is true",
                       given + " stamps are the computer's own clock");
    // "reception" sets the first flag alone and "imu_clock" sets both, so imu_clock never stands
    // without reception.
    return StampSource{.given = given, .reception = true, .imu_clock = given == "imu_clock"};
}

ros1::Result<std::optional<MagneticFieldOptions>> magnetic_field_rule(
    std::optional<double> to_tesla, std::optional<double> stddev) {
    // A deviation alone is refused, neither value gives an empty result, and a factor alone gives
    // options whose deviation is empty.
    if (stddev && !to_tesla)
        return refused("magnetic_field_stddev", "set together with ~magnetic_field_to_tesla",
                       "the stamped field is published only with its factor to tesla");
    if (!to_tesla) return std::optional<MagneticFieldOptions>();
    return std::optional<MagneticFieldOptions>(MagneticFieldOptions{*to_tesla, stddev});
}

}  // namespace tavix
