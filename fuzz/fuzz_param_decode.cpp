// The decoding of a parameter's XML-RPC value into text and into a 64-bit integer.
#include <cerrno>
#include <cstdlib>
#include <regex>
#include <string>

#include "ros1/param_server.h"

using namespace tavix::ros1;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return -1;
    const std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
    XmlRpc::XmlRpcValue value;
    // The first byte picks the type of the value and the rest supplies its content, so the fuzzer
    // can reach all five types.
    switch (data[0] % 5) {
        case 0:
            value = rest;
            break;
        case 1:
            // The top byte is shifted as unsigned because it may reach the sign bit of an int.
            // Fewer than four content bytes give 0.
            value = size >= 5 ? static_cast<int>(data[1] | data[2] << 8 | data[3] << 16 |
                                                 unsigned(data[4]) << 24)
                              : 0;
            break;
        case 2:
            value = static_cast<double>(size);
            break;
        case 3:
            value = (size % 2) == 0;
            break;
        case 4:
            // Indexing an empty value turns it into an array, here with one string inside.
            value[0] = rest;
            break;
    }
    const auto text = decode_text(value);
    // Text must decode exactly when the value is a string; no other type is converted.
    if (std::holds_alternative<std::string>(text) != (data[0] % 5 == 0)) __builtin_trap();
    const auto number = decode_i64(value);
    if (data[0] % 5 == 0) {
        // Reference: an optional sign, digits only, within 64 bits.
        static const std::regex decimal("[+-]?[0-9]+");
        // strtoll sets errno on overflow but never clears it, so an ERANGE from an earlier input
        // would linger.
        errno = 0;
        char* end = nullptr;
        const long long reference = std::strtoll(rest.c_str(), &end, 10);
        // strtoll alone is too lenient as a reference: it skips the space in " 7" and stops
        // quietly at the x in "7x".
        const bool valid = rest.find('\0') == std::string::npos &&
                           std::regex_match(rest, decimal) && errno != ERANGE;
        if (std::holds_alternative<std::int64_t>(number) != valid) __builtin_trap();
        if (valid && std::get<std::int64_t>(number) != reference) __builtin_trap();
    } else if (data[0] % 5 != 1 && std::holds_alternative<std::int64_t>(number)) {
        __builtin_trap();
    }
    // Any error must carry this prefix, whichever type caused it.
    if (const auto* e = std::get_if<RosInterfaceError>(&number);
        e && !e->text.starts_with("Server error: Response data has unexpected structure: "))
        __builtin_trap();
    return 0;
}
