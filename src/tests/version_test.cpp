// The node reports the same version as the ROS package it ships in.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "node.h"

TEST(Version, PackageXmlCarriesTheNodesVersion) {
    std::ifstream file(PACKAGE_XML);
    ASSERT_TRUE(file) << PACKAGE_XML;
    std::stringstream text;
    text << file.rdbuf();
    const std::string xml = text.str();
    std::smatch m;
    ASSERT_TRUE(std::regex_search(xml, m, std::regex("<version>([^<]*)</version>")));
    EXPECT_EQ(m[1].str(), tavix::NODE_VERSION);
}
