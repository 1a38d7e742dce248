#include "ros_node/parameters.h"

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

}  // namespace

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
    return params;
}

}  // namespace tavix
