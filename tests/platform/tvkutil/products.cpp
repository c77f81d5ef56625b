// The product directory names of the update service: they name directories
// of stored repositories and mirrors, so they never change.
#include "platform/tvkutil/products.hpp"

#include <cstring>
#include <set>
#include <string>

#include <gtest/gtest.h>

namespace {

TEST(Products, directory_names) {
    const struct {
        const char* constant;
        std::size_t size;  // of the array, terminating NUL included
        const char* name;
    } cases[] = {
        {id_tvkdefs, sizeof id_tvkdefs, "tvkdefs"},
        {id_tvkmobile, sizeof id_tvkmobile, "tvkmobile"},
        {id_tvkstation, sizeof id_tvkstation, "tvkstation"},
        {id_tvkrelaydefs, sizeof id_tvkrelaydefs, "tvkrelaydefs"},
        {id_tvkjunkdefs, sizeof id_tvkjunkdefs, "tvkjunkdefs"},
    };
    std::set<std::string> seen;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_STREQ(c.constant, c.name);
        EXPECT_EQ(c.size, std::strlen(c.name) + 1);
        EXPECT_TRUE(seen.insert(c.constant).second);
    }
}

}  // namespace
