/*
 * Fetches the parameters from the ROS master, passes the private ones through their rules and
 * gathers everything in one Params. Two kinds of fetch meet here: the get_param calls report an
 * absent parameter as an error, while lookup_param gives an empty value that the rules accept. The
 * read helpers return an error or nothing, and write their target only on success, so load_params
 * can leave at the first error. The remaining functions render a Params as text for the log.
 */
#include "ros_node/parameters.h"

#include "crash_report/debug_form.h"
#include "ros1/param_server.h"
#include "ros_node/parameter_rules.h"

namespace tavix {
namespace {

// An absent parameter is no error for the optional fields.
template <class T>
std::optional<ros1::RosInterfaceError> read_optional(ros1::Result<T> result,
                                                     std::optional<T>& field) {
    // The returned optional carries the error, so nullopt means "go on". For an unset frame_name
    // the field stays empty and nullopt comes back.
    if (auto* value = std::get_if<T>(&result)) {
        field = std::move(*value);
        return std::nullopt;
    }
    auto& error = std::get<ros1::RosInterfaceError>(result);
    // Only absence is forgiven; an error of another kind, even for an optional parameter, stops
    // the loading.
    if (error.kind == ros1::RosInterfaceError::Kind::ParameterNotFound) return std::nullopt;
    return error;
}

// Asks for ~name and applies its number rule.
std::optional<ros1::RosInterfaceError> read_number(std::string_view name, Bound bound,
                                                   std::optional<double>& field,
                                                   bool squared = false) {
    // The name is passed without "~", because number_rule puts its own in front when it words a
    // refusal.
    auto found = ros1::lookup_param("~" + std::string(name));
    if (auto* e = std::get_if<ros1::RosInterfaceError>(&found)) return *e;
    auto ruled = number_rule(name, bound, squared, std::get<ParamValue>(found));
    if (auto* e = std::get_if<ros1::RosInterfaceError>(&ruled)) return *e;
    // An unset parameter is written too, as an empty optional, so whatever the field held before
    // is replaced.
    field = std::get<std::optional<double>>(ruled);
    return std::nullopt;
}

std::optional<ros1::RosInterfaceError> read_magnetic_field(
    std::optional<MagneticFieldOptions>& field) {
    // Both numbers are read into locals because the pair is judged together: a deviation without a
    // factor passes both reads and is refused only by magnetic_field_rule. Until then `field` is
    // untouched.
    std::optional<double> to_tesla, stddev;
    if (auto e = read_number("magnetic_field_to_tesla", Bound::AboveZero, to_tesla)) return e;
    // Only the deviation is checked for a finite square; the factor is not used as a variance.
    if (auto e = read_number("magnetic_field_stddev", Bound::AtLeastZero, stddev, true)) return e;
    auto ruled = magnetic_field_rule(to_tesla, stddev);
    if (auto* e = std::get_if<ros1::RosInterfaceError>(&ruled)) return *e;
    field = std::get<std::optional<MagneticFieldOptions>>(ruled);
    return std::nullopt;
}

// ~stamp_source, and /use_sim_time only for a source stamped by this computer's clock.
std::optional<ros1::RosInterfaceError> read_stamp_source(std::optional<std::string>& field,
                                                         ImuMessageOptions& options) {
    auto found = ros1::lookup_param("~stamp_source");
    if (auto* e = std::get_if<ros1::RosInterfaceError>(&found)) return *e;
    const ParamValue& source = std::get<ParamValue>(found);
    // Stays empty when /use_sim_time is not asked for, and stamp_source_rule takes empty as "not
    // simulated". An unknown source also skips the question and is refused by the rule for its own
    // text.
    ParamValue sim_time;
    if (stamps_by_this_computer(source)) {
        auto asked = ros1::lookup_param("/use_sim_time");
        if (auto* e = std::get_if<ros1::RosInterfaceError>(&asked)) return *e;
        sim_time = std::move(std::get<ParamValue>(asked));
    }
    auto ruled = stamp_source_rule(source, sim_time);
    if (auto* e = std::get_if<ros1::RosInterfaceError>(&ruled)) return *e;
    const StampSource& stamps = std::get<StampSource>(ruled);
    field = stamps.given;
    options.reception_stamp = stamps.reception;
    options.imu_clock_stamp = stamps.imu_clock;
    return std::nullopt;
}

// Gives an empty string for an unset value, which the `add` in private_params_text drops together
// with its separator.
std::string number_text(const char* name, const std::optional<double>& value) {
    if (!value) return {};
    return std::string(name) + ": " + shortest(*value);
}

}  // namespace

std::string Params::private_params_text() const {
    std::string text;
    // The comma goes in front of an item and only when text is already there, so skipped items
    // leave no stray separators. Deviations of 0.01 for orientation and 0.02 for angular velocity
    // give "orientation_stddev: 0.01, angular_velocity_stddev: 0.02".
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
    // Read without read_optional, so an absent can_device is returned as an error like any other;
    // this is what makes it the one required parameter.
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
    {
        auto found = ros1::lookup_param("~diagnostic_period");
        if (auto* e = std::get_if<ros1::RosInterfaceError>(&found)) return *e;
        auto ruled = diagnostic_period_rule(std::get<ParamValue>(found));
        if (auto* e = std::get_if<ros1::RosInterfaceError>(&ruled)) return *e;
        // For an unset parameter the rule has already put in 1 second, so this assignment needs no
        // case of its own.
        params.diagnostic_period = std::get<double>(ruled);
    }
    // A reference into `params`: the helpers below fill the message options in place, and the
    // final return carries them out.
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
