#include <mpd/demo/toString.h>

#include <gtest/gtest.h>

#include <climits>
#include <utility>

using namespace mpd;

namespace {

TEST(ToStringTest, GivesPlainDecimalDigits) {
    const std::pair<unsigned int, const char*> cases[] = {
        {0u, "0"}, {1u, "1"}, {7u, "7"}, {10u, "10"}, {1234567u, "1234567"}};
    for (const auto& [number, text] : cases) EXPECT_EQ(toString(number), text) << number;
    EXPECT_EQ(toString(UINT_MAX), std::to_string(UINT_MAX)) << "no sign, no grouping";
}

}  // namespace
