#include "ros_node/parameters.h"

#include <charconv>
#include <cmath>

#include "crash_report/debug_form.h"
#include "ros1/param_server.h"

namespace tavix {
namespace {

// An absent parameter is no error for the optional fields.
template <class T>
std::optional<ros1::RosInterfaceError> read_optional(ros1::Result<T> result,
                                                     std::optional<T>& field) {
    if (auto* value = std::get_if<T>(&result)) {
        field = std::move(*value);
        return std::nullopt;
    }
    auto& error = std::get<ros1::RosInterfaceError>(result);
    if (error.kind == ros1::RosInterfaceError::Kind::ParameterNotFound) return std::nullopt;
    return error;
}

// The shortest digits that read back as the same number: 1e-06, not 9.9999999999999995e-07.
std::string shortest(double value) {
    char number[40];
    const auto end = std::to_chars(number, number + sizeof number, value).ptr;
    return std::string(number, end);
}

ros1::RosInterfaceError refused(std::string_view name, std::string_view accepted,
                                std::string_view reason) {
    return ros1::RosInterfaceError::ros_error("~" + std::string(name) + " must be " +
                                              std::string(accepted) + ": " + std::string(reason));
}

// The lower bound of a number parameter: a standard deviation may be 0, a factor may not.
enum class Bound { AtLeastZero, AboveZero };

// A number that reached the master as text: `rosparam set ~x 1e-6` and YAML files store 1e-6
// as a string, for YAML's floats want a dot and a signed exponent (1.0e-6, 1.0e+5); a quoted
// number is text too. Nothing for text that is no finite number.
std::optional<std::string> number_as_text(const XmlRpc::XmlRpcValue& value) {
    if (value.getType() != XmlRpc::XmlRpcValue::TypeString) return std::nullopt;
    const std::string& text =
        static_cast<const std::string&>(const_cast<XmlRpc::XmlRpcValue&>(value));
    double number = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    if (text.empty() || error != std::errc() || end != text.data() + text.size() ||
        !std::isfinite(number))
        return std::nullopt;
    std::string fixed = text;
    const auto exponent = fixed.find_first_of("eE");
    if (exponent != std::string::npos) {
        if (fixed[exponent + 1] != '-' && fixed[exponent + 1] != '+')
            fixed.insert(exponent + 1, "+");
        if (fixed.find('.') == std::string::npos) fixed.insert(exponent, ".0");
    }
    return "found the text " + crash_report::quoted(text) + " (write the number as YAML reads " +
           "one: " + fixed + ", unquoted)";
}

// A standard deviation becomes a covariance by its square, which must be finite too.
bool square_is_finite(double number) {
    return std::isfinite(number * number);
}

// A finite number within its bound.
std::optional<ros1::RosInterfaceError> read_number(std::string_view name, Bound bound,
                                                   std::optional<double>& field,
                                                   bool squared = false) {
    const bool positive = bound == Bound::AboveZero;
    const std::string_view accepted = positive
                                          ? "a finite number greater than 0 (double or integer)"
                                          : "a finite number of at least 0 (double or integer)";
    auto found = ros1::lookup_param("~" + std::string(name));
    if (auto* e = std::get_if<ros1::RosInterfaceError>(&found)) return *e;
    auto& value = std::get<std::optional<XmlRpc::XmlRpcValue>>(found);
    if (!value) return std::nullopt;
    auto decoded = ros1::decode_finite_double(*value);
    if (auto* e = std::get_if<ros1::RosInterfaceError>(&decoded))
        return refused(name, accepted, number_as_text(*value).value_or(e->text));
    const double number = std::get<double>(decoded);
    if (number < 0 || (positive && number == 0))
        return refused(name, accepted, "found " + shortest(number));
    if (squared && !square_is_finite(number))
        return refused(
            name, accepted,
            "found " + shortest(number) + ", whose square (the covariance) is not finite");
    field = number;
    return std::nullopt;
}

// The stamped field's factor and, only beside it, its standard deviation.
std::optional<ros1::RosInterfaceError> read_magnetic_field(
    std::optional<MagneticFieldOptions>& field) {
    std::optional<double> to_tesla, stddev;
    if (auto e = read_number("magnetic_field_to_tesla", Bound::AboveZero, to_tesla)) return e;
    if (auto e = read_number("magnetic_field_stddev", Bound::AtLeastZero, stddev, true)) return e;
    if (stddev && !to_tesla)
        return refused("magnetic_field_stddev", "set together with ~magnetic_field_to_tesla",
                       "the stamped field is published only with its factor to tesla");
    if (to_tesla) field = MagneticFieldOptions{*to_tesla, stddev};
    return std::nullopt;
}

std::optional<ros1::RosInterfaceError> read_stamp_source(std::optional<std::string>& field,
                                                         ImuMessageOptions& options) {
    constexpr std::string_view accepted = "\"publish\", \"reception\" or \"imu_clock\"";
    auto found = ros1::lookup_param("~stamp_source");
    if (auto* e = std::get_if<ros1::RosInterfaceError>(&found)) return *e;
    auto& value = std::get<std::optional<XmlRpc::XmlRpcValue>>(found);
    if (!value) return std::nullopt;
    auto text = ros1::decode_text(*value);
    if (auto* e = std::get_if<ros1::RosInterfaceError>(&text))
        return refused("stamp_source", accepted, e->text);
    const std::string& source = std::get<std::string>(text);
    if (source == "publish") {
        field = source;
        return std::nullopt;
    }
    if (source != "reception" && source != "imu_clock")
        return refused("stamp_source", accepted, "found " + crash_report::quoted(source));
    // A receive stamp is wall-clock time; under simulated time it would sit beside stamps of
    // another clock.
    auto sim_time = ros1::lookup_param("/use_sim_time");
    if (auto* e = std::get_if<ros1::RosInterfaceError>(&sim_time)) return *e;
    auto& sim = std::get<std::optional<XmlRpc::XmlRpcValue>>(sim_time);
    if (sim && sim->getType() == XmlRpc::XmlRpcValue::TypeBoolean && static_cast<bool>(*sim))
        return refused("stamp_source", "\"publish\" while /use_sim_time is true",
                       source + " stamps are the computer's own clock");
    field = source;
    options.reception_stamp = true;
    options.imu_clock_stamp = source == "imu_clock";
    return std::nullopt;
}

std::string number_text(const char* name, const std::optional<double>& value) {
    if (!value) return {};
    return std::string(name) + ": " + shortest(*value);
}

}  // namespace

std::string Params::private_params_text() const {
    std::string text;
    const auto add = [&text](const std::string& item) {
        if (item.empty()) return;
        if (!text.empty()) text += ", ";
        text += item;
    };
    if (stamp_source) add("stamp_source: " + crash_report::quoted(*stamp_source));
    add(number_text("orientation_stddev", message_options.orientation_stddev));
    add(number_text("angular_velocity_stddev", message_options.angular_velocity_stddev));
    add(number_text("linear_acceleration_stddev", message_options.linear_acceleration_stddev));
    if (const auto& field = message_options.magnetic_field) {
        add(number_text("magnetic_field_to_tesla", field->to_tesla));
        add(number_text("magnetic_field_stddev", field->stddev));
    }
    return text;
}

std::string Params::debug() const {
    return "Params { can_device: " + crash_report::quoted(can_device) +
           ", frame_name: " + crash_report::debug_optional_text(frame_name) +
           ", specify_id_type: " + crash_report::debug_optional_i64(specify_id_type) +
           ", specify_id_number: " + crash_report::debug_optional_i64(specify_id_number) + " }";
}

ros1::Result<Params> load_params(const std::string& node_name) {
    Params params;
    auto device = ros1::get_param_text(node_name, "can_device");
    if (auto* e = std::get_if<ros1::RosInterfaceError>(&device)) return *e;
    params.can_device = std::move(std::get<std::string>(device));
    if (auto e = read_optional(ros1::get_param_text(node_name, "frame_name"), params.frame_name))
        return *e;
    if (auto e = read_optional(ros1::get_param_i64(node_name, "specify_id_type"),
                               params.specify_id_type))
        return *e;
    if (auto e = read_optional(ros1::get_param_i64(node_name, "specify_id_number"),
                               params.specify_id_number))
        return *e;
    ImuMessageOptions& options = params.message_options;
    if (auto e = read_stamp_source(params.stamp_source, options)) return *e;
    if (auto e =
            read_number("orientation_stddev", Bound::AtLeastZero, options.orientation_stddev, true))
        return *e;
    if (auto e = read_number("angular_velocity_stddev", Bound::AtLeastZero,
                             options.angular_velocity_stddev, true))
        return *e;
    if (auto e = read_number("linear_acceleration_stddev", Bound::AtLeastZero,
                             options.linear_acceleration_stddev, true))
        return *e;
    if (auto e = read_magnetic_field(options.magnetic_field)) return *e;
    return params;
}

}  // namespace tavix
