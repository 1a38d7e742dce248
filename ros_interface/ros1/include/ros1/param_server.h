// Typed access to single node parameters on the ROS parameter server, and the decoding of the
// master's XML-RPC values.
#pragma once

#include <xmlrpcpp/XmlRpcValue.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ros1/error.h"

namespace tavix::ros1 {

// The XML-RPC value as text: only a string is accepted.
Result<std::string> decode_text(const XmlRpc::XmlRpcValue& value);
// As a signed 64-bit integer: a 32-bit integer, or a string holding a decimal integer
// ("+"/"-" then digits, no blanks) within 64 bits.
Result<std::int64_t> decode_i64(const XmlRpc::XmlRpcValue& value);

// As a finite 64-bit float: a double or an integer.
Result<double> decode_finite_double(const XmlRpc::XmlRpcValue& value);

// Looks a name up as ROS resolves it ("~name" in the node's private namespace, "/name"
// global): "hasParam", then "getParam"; nothing when it is not set.
Result<std::optional<XmlRpc::XmlRpcValue>> lookup_param(std::string_view name);

// Each parameter lookup_param found set, under its resolved name, with the value it had (the
// last one, if asked twice): what a master started again is given back.
struct ParamRead {
    std::string name;
    XmlRpc::XmlRpcValue value;
};
std::vector<ParamRead> params_read();

// Looks "/<node>/<name>" up on the master: "hasParam", then "getParam". Blocking; call only
// after init_node. ParameterNotFound carries the short name.
Result<std::string> get_param_text(std::string_view node_name, std::string_view name);
Result<std::int64_t> get_param_i64(std::string_view node_name, std::string_view name);

}  // namespace tavix::ros1
