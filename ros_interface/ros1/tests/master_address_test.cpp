/*
 * Checks the form a master address must have and where it is taken from, without starting a
 * client.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "ros1/node.h"

using namespace tavix::ros1;

TEST(MasterAddress, ParseableByTheClientLibrarysRule) {
    struct Case {
        const char* address;
        bool parseable;
    };
    const Case cases[] = {
        {"http://localhost:11311", true},
        {"http://127.0.0.1:11311/", true},
        {"rosrpc://host:1", true},
        {"http://:11311", true},
        {"http://host:abc/", true},  // the port is read by atoi, as the library does
        {"http://localhost", false},
        {"localhost:11311", false},
        {"foo", false},
        {"", false},
        {"https://host:11311", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_parseable_master_address(c.address), c.parseable) << c.address;
}

// Changes the environment of the whole process and leaves the variable unset afterwards.
TEST(MasterAddress, LastRemappingThenTheEnvironment) {
    setenv("ROS_MASTER_URI", "http://env:1", 1);
    EXPECT_EQ(master_address({"node", "__master:=a", "x:=y", "__master:=b"}), "b");
    EXPECT_EQ(master_address({"node"}), "http://env:1");
    unsetenv("ROS_MASTER_URI");
    EXPECT_EQ(master_address({"node"}), std::nullopt);
}
