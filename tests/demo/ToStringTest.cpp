#include <mpd/demo/toString.h>

#include <gtest/gtest.h>

#include <climits>
#include <locale>
#include <sstream>
#include <string>
#include <utility>

using namespace mpd;

namespace {

const std::pair<unsigned int, const char*> kCases[] = {
    {0u, "0"}, {1u, "1"}, {7u, "7"}, {10u, "10"}, {1234567u, "1234567"}};

TEST(ToStringTest, GivesPlainDecimalDigits) {
    for (const auto& [number, text] : kCases) EXPECT_EQ(toString(number), text) << number;
    EXPECT_EQ(toString(UINT_MAX), std::to_string(UINT_MAX)) << "no sign, no grouping";
}

// Groups digits in threes with a comma, as many national locales do.
struct GroupingPunct : std::numpunct<char> {
    char do_thousands_sep() const override { return ','; }
    std::string do_grouping() const override { return "\3"; }
};

// Installs a grouping global locale for one test, and puts the old one back.
class GroupingGlobalLocale : public ::testing::Test {
protected:
    GroupingGlobalLocale()
        : previous_(std::locale::global(std::locale(std::locale::classic(), new GroupingPunct))) {}
    ~GroupingGlobalLocale() override { std::locale::global(previous_); }

private:
    std::locale previous_;
};

TEST_F(GroupingGlobalLocale, LeavesDigitsUngrouped) {
    std::ostringstream grouped;  // shows that the locale would group a stream's numbers
    grouped << 1234567u;
    ASSERT_EQ(grouped.str(), "1,234,567");
    for (const auto& [number, text] : kCases) EXPECT_EQ(toString(number), text) << number;
}

}  // namespace
