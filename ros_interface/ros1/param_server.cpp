/*
 * Reads parameters from the ROS master and converts them to C++ types, with an error that names
 * the type found when it does not fit. lookup_param does the asking through call_master, and the
 * typed getters build a global name, look it up and hand the value to a decoder. Each value found
 * is also kept in a process-wide record behind a mutex. register_again later takes a copy of that
 * record to fill in what a restarted master lacks.
 */
#include "ros1/param_server.h"

#include <ros/names.h>
#include <ros/this_node.h>

#include <charconv>
#include <cmath>
#include <mutex>

#include "ros1/master.h"

namespace tavix::ros1 {
namespace {

// Only for error texts; an unset value falls to the default branch.
const char* type_name(const XmlRpc::XmlRpcValue& value) {
    switch (const_cast<XmlRpc::XmlRpcValue&>(value).getType()) {
        case XmlRpc::XmlRpcValue::TypeBoolean:
            return "boolean";
        case XmlRpc::XmlRpcValue::TypeInt:
            return "int";
        case XmlRpc::XmlRpcValue::TypeDouble:
            return "double";
        case XmlRpc::XmlRpcValue::TypeString:
            return "string";
        case XmlRpc::XmlRpcValue::TypeDateTime:
            return "dateTime.iso8601";
        case XmlRpc::XmlRpcValue::TypeBase64:
            return "base64";
        case XmlRpc::XmlRpcValue::TypeArray:
            return "array";
        case XmlRpc::XmlRpcValue::TypeStruct:
            return "struct";
        default:
            return "invalid value";
    }
}

// Shared by all threads that look parameters up; found may be touched only with the mutex held.
struct ReadRecord {
    std::mutex mutex;
    std::vector<ParamRead> found;
};

// The local static is built on first use, and the language makes that safe when several threads
// arrive together.
ReadRecord& read_record() {
    static ReadRecord record;
    return record;
}

// Keeps one entry per resolved name. In node "/n", asking for "~rate" and then "/n/rate" leaves a
// single entry with the later value.
void remember(const std::string& resolved, const XmlRpc::XmlRpcValue& value) {
    ReadRecord& record = read_record();
    std::lock_guard lock(record.mutex);
    for (ParamRead& p : record.found)
        if (p.name == resolved) {
            p.value = value;
            return;
        }
    record.found.push_back({resolved, value});
}

RosInterfaceError unexpected_structure(const std::string& description) {
    return RosInterfaceError::ros_error("Server error: Response data has unexpected structure: " +
                                        description);
}

// Asks the master about one parameter.
Result<XmlRpc::XmlRpcValue> ask_about(const char* method, const std::string& name) {
    // The master's parameter calls take the caller's name first, then the parameter's name.
    XmlRpc::XmlRpcValue request;
    request[0] = ros::this_node::getName();
    request[1] = name;
    return call_master(method, request);
}

// The leading slash makes the name global, so the calling node's namespace is not put in front:
// "imu" and "rate" become "/imu/rate". A lookup error passes through unchanged, and an absent
// parameter becomes an error here, where lookup_param reports it as an empty optional.
template <class T>
Result<T> get_param(std::string_view node_name, std::string_view name,
                    Result<T> (*decode)(const XmlRpc::XmlRpcValue&)) {
    auto found = lookup_param("/" + std::string(node_name) + "/" + std::string(name));
    if (auto* e = std::get_if<RosInterfaceError>(&found)) return *e;
    const auto& value = std::get<std::optional<XmlRpc::XmlRpcValue>>(found);
    if (!value) return RosInterfaceError::parameter_not_found(std::string(name));
    return decode(*value);
}

}  // namespace

// The cast to a reference needs a non-const value; it is only read, and only after its type is
// known, since a mismatch would throw.
Result<std::string> decode_text(const XmlRpc::XmlRpcValue& value) {
    auto& v = const_cast<XmlRpc::XmlRpcValue&>(value);
    if (v.getType() != XmlRpc::XmlRpcValue::TypeString)
        return unexpected_structure(std::string("expected string, found ") + type_name(value));
    return static_cast<std::string&>(v);
}

Result<std::int64_t> decode_i64(const XmlRpc::XmlRpcValue& value) {
    auto& v = const_cast<XmlRpc::XmlRpcValue&>(value);
    if (v.getType() == XmlRpc::XmlRpcValue::TypeInt)
        return static_cast<std::int64_t>(static_cast<int&>(v));
    if (v.getType() != XmlRpc::XmlRpcValue::TypeString)
        return unexpected_structure(std::string("expected i64, found ") + type_name(value));
    const std::string& text = static_cast<std::string&>(v);
    std::string_view digits = text;
    const bool negative = digits.starts_with('-');
    // At most one sign is taken off, so "+-5" still holds a "-" and fails the digit test below.
    if (negative || digits.starts_with('+')) digits.remove_prefix(1);
    const auto bad = [&text] {
        return unexpected_structure("expected i64, found string \"" + text + "\"");
    };
    // Rejects "", a lone sign, blanks, "1.5" and "0x10" before parsing.
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos)
        return bad();
    // Parsed with its sign so that the most negative value fits.
    std::string signed_digits = (negative ? "-" : "") + std::string(digits);
    // from_chars accepts no "+", so the text is rebuilt with only a minus: "+7" is parsed as "7".
    std::int64_t out = 0;
    const auto [end, ec] =
        std::from_chars(signed_digits.data(), signed_digits.data() + signed_digits.size(), out);
    // "9223372036854775808" is one too large and is refused, while "-9223372036854775808" is
    // accepted.
    if (ec != std::errc() || end != signed_digits.data() + signed_digits.size()) return bad();
    return out;
}

// A 32-bit integer converts to double exactly. Text is refused even if it holds a number, unlike
// in decode_i64.
Result<double> decode_finite_double(const XmlRpc::XmlRpcValue& value) {
    auto& v = const_cast<XmlRpc::XmlRpcValue&>(value);
    double out = 0;
    if (v.getType() == XmlRpc::XmlRpcValue::TypeDouble)
        out = static_cast<double&>(v);
    else if (v.getType() == XmlRpc::XmlRpcValue::TypeInt)
        out = static_cast<int&>(v);
    else
        return unexpected_structure(std::string("expected double, found ") + type_name(value));
    if (!std::isfinite(out)) return RosInterfaceError::ros_error("not a finite number");
    return out;
}

// An empty optional means the master said the parameter is not set; errors are kept apart from
// that. A parameter deleted between the two requests comes back as an error from getParam, not as
// empty.
Result<std::optional<XmlRpc::XmlRpcValue>> lookup_param(std::string_view name) {
    std::string resolved;
    try {
        // resolve throws on a name with characters ROS does not allow.
        resolved = ros::names::resolve(std::string(name));
    } catch (const std::exception&) {
        return RosInterfaceError::ros_error("Invalid parameter name format");
    }
    auto has = ask_about("hasParam", resolved);
    if (auto* e = std::get_if<RosInterfaceError>(&has)) return *e;
    auto& present = std::get<XmlRpc::XmlRpcValue>(has);
    if (present.getType() != XmlRpc::XmlRpcValue::TypeBoolean)
        return unexpected_structure(std::string("expected boolean, found ") + type_name(present));
    if (!static_cast<bool>(present)) return std::optional<XmlRpc::XmlRpcValue>();
    auto value = ask_about("getParam", resolved);
    if (auto* e = std::get_if<RosInterfaceError>(&value)) return *e;
    // Must come before the return below, which moves the value out. Absent parameters and failed
    // lookups are not recorded.
    remember(resolved, std::get<XmlRpc::XmlRpcValue>(value));
    return std::optional<XmlRpc::XmlRpcValue>(std::move(std::get<XmlRpc::XmlRpcValue>(value)));
}

// Returns a copy, so the caller can go through it during slow master calls without holding the
// mutex.
std::vector<ParamRead> params_read() {
    ReadRecord& record = read_record();
    std::lock_guard lock(record.mutex);
    return record.found;
}

Result<std::string> get_param_text(std::string_view node_name, std::string_view name) {
    return get_param<std::string>(node_name, name, decode_text);
}

Result<std::int64_t> get_param_i64(std::string_view node_name, std::string_view name) {
    return get_param<std::int64_t>(node_name, name, decode_i64);
}

}  // namespace tavix::ros1
