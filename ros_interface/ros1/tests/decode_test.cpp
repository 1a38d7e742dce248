/*
 * Checks which XML-RPC values the text and integer decoders accept, and how errors print in debug
 * form. The values are built in memory, so no master is contacted.
 */
#include <gtest/gtest.h>

#include <climits>

#include "ros1/param_server.h"

using namespace tavix::ros1;
using XmlRpc::XmlRpcValue;

namespace {
// Must match the prefix the decoders put before their description, word for word.
const std::string UNEXPECTED = "Server error: Response data has unexpected structure: ";

// Demands the error kind and the prefix together, so a failure for some other reason does not pass
// as a refusal.
template <class T>
bool refused(const Result<T>& r) {
    const auto* e = std::get_if<RosInterfaceError>(&r);
    return e && e->kind == RosInterfaceError::Kind::RosError && e->text.starts_with(UNEXPECTED);
}

// Assigning through an integer index turns the empty value into an array; a string key, as in
// struct_value, makes it a struct.
XmlRpcValue array_value() {
    XmlRpcValue v;
    v[0] = 1;
    return v;
}
XmlRpcValue struct_value() {
    XmlRpcValue v;
    v["a"] = 1;
    return v;
}
}  // namespace

TEST(DecodeText, OnlyStrings) {
    EXPECT_EQ(std::get<std::string>(decode_text(XmlRpcValue("can0"))), "can0");
    // An empty string is valid text, though the integer decoder below refuses it.
    EXPECT_EQ(std::get<std::string>(decode_text(XmlRpcValue(""))), "");
    EXPECT_TRUE(refused(decode_text(XmlRpcValue(5))));
    EXPECT_TRUE(refused(decode_text(XmlRpcValue(true))));
    EXPECT_TRUE(refused(decode_text(XmlRpcValue(1.0))));
    EXPECT_TRUE(refused(decode_text(array_value())));
    EXPECT_TRUE(refused(decode_text(struct_value())));
}

TEST(DecodeI64, IntegersAndDecimalStrings) {
    struct Case {
        const char* text;
        std::int64_t value;
    };
    // Covers both ends of the 64-bit range, and leading zeros, which are read as decimal and not
    // octal.
    const Case accepted[] = {
        {"3", 3},
        {"-7", -7},
        {"+12", 12},
        {"007", 7},
        {"9223372036854775807", LLONG_MAX},
        {"-9223372036854775808", LLONG_MIN},
    };
    for (const auto& c : accepted)
        EXPECT_EQ(std::get<std::int64_t>(decode_i64(XmlRpcValue(c.text))), c.value) << c.text;
    // The long number is one above the largest accepted value; "7.0" and "1e3" are whole numbers
    // but not plain digits.
    for (const char* text :
         {"7.0", "", "+", "-", " 1", "1 ", "0x10", "9223372036854775808", "1e3", "--1"})
        EXPECT_TRUE(refused(decode_i64(XmlRpcValue(text)))) << text;
    EXPECT_EQ(std::get<std::int64_t>(decode_i64(XmlRpcValue(4))), 4);
    EXPECT_EQ(std::get<std::int64_t>(decode_i64(XmlRpcValue(INT_MIN))), INT_MIN);
    EXPECT_TRUE(refused(decode_i64(XmlRpcValue(1.0))));
    // A boolean is not taken as 0 or 1.
    EXPECT_TRUE(refused(decode_i64(XmlRpcValue(false))));
    EXPECT_TRUE(refused(decode_i64(array_value())));
}

TEST(RosInterfaceError, DebugForm) {
    EXPECT_EQ(RosInterfaceError::parameter_not_found("can_device").debug(),
              R"(ParameterNotFound("can_device"))");
    EXPECT_EQ(RosInterfaceError::ros_error("Invalid parameter name format").debug(),
              R"(RosError("Invalid parameter name format"))");
    // Quotes inside the text come out escaped by a backslash.
    EXPECT_EQ(RosInterfaceError::ros_error("say \"x\"").debug(), R"(RosError("say \"x\""))");
}
