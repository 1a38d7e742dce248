// The ROS interface layer's error, and the result every call of the layer gives. Plain C++17:
// the diagnostics publisher, built as C++17, gives its results in the same form.
#pragma once

#include <string>
#include <variant>

namespace tavix::ros1 {

struct RosInterfaceError {
    enum class Kind { RosError, ParameterNotFound };
    Kind kind = Kind::RosError;
    std::string text;  // the client's error text, or the short parameter name

    static RosInterfaceError ros_error(std::string text) {
        return {Kind::RosError, std::move(text)};
    }
    static RosInterfaceError parameter_not_found(std::string name) {
        return {Kind::ParameterNotFound, std::move(name)};
    }
    // RosError("...") or ParameterNotFound("...").
    std::string debug() const;
    friend bool operator==(const RosInterfaceError& a, const RosInterfaceError& b) {
        return a.kind == b.kind && a.text == b.text;
    }
};

template <class T>
using Result = std::variant<T, RosInterfaceError>;

}  // namespace tavix::ros1
