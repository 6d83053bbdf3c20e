// The work on one line: FNV-1a against the published values, the word count
// on every kind of separator, and the result's text.
#include "LineWork.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace {

using async_pipeline::appendLine;
using async_pipeline::countWords;
using async_pipeline::fnv1a64;
using async_pipeline::Result;

using namespace std::string_view_literals;

TEST(Fnv1a64, GivesThePublishedValues) {
    EXPECT_EQ(fnv1a64(""), 0xcbf29ce484222325u);
    EXPECT_EQ(fnv1a64("a"), 0xaf63dc4c8601ec8cu);
    EXPECT_EQ(fnv1a64("foobar"), 0x85944171f73967e8u);
}

// Bytes above 0x7F and NUL are hashed as the unsigned bytes they are.
TEST(Fnv1a64, TakesEveryByteUnsigned) {
    EXPECT_EQ(fnv1a64("\0"sv), 0xaf63bd4c8601b7dfu);
    EXPECT_NE(fnv1a64("\xff"), fnv1a64("\x7f"));
    EXPECT_NE(fnv1a64("ab"), fnv1a64("ba"));
}

TEST(CountWords, CountsRunsBetweenTheSixSpaceBytes) {
    const struct {
        std::string_view line;
        std::uint64_t words;
    } cases[] = {
        {"", 0},
        {" \t\v\f\r\n", 0},
        {"one", 1},
        {"  leading and trailing  ", 3},
        {"a\tb\vc\fd\re\nf g", 7},
        {"x\0y"sv, 1},                // NUL is part of a word
        {"gr\xc3\xbc\xc3\x9f e", 2},  // so are the bytes of UTF-8
        {"\xc2\xa0", 1},              // and a no-break space
        {"a  b", 2},
    };
    for (const auto& c : cases) EXPECT_EQ(countWords(c.line), c.words) << '"' << std::string(c.line) << '"';
}

TEST(AppendLine, WritesTheFourFieldsWithTheHashInSixteenDigits) {
    std::string text = "before\n";
    appendLine(text, Result{1, 0xcbf29ce484222325u, 0, 0});
    appendLine(text, Result{20000, 0x1f, 3, 17});
    appendLine(text, Result{UINT64_MAX, UINT64_MAX, UINT64_MAX, UINT64_MAX});
    EXPECT_EQ(text,
              "before\n"
              "1\tcbf29ce484222325\t0\t0\n"
              "20000\t000000000000001f\t3\t17\n"
              "18446744073709551615\tffffffffffffffff\t18446744073709551615\t18446744073709551615\n");
}

TEST(Analyse, GivesTheLinesNumberHashWordsAndBytes) {
    const Result result = async_pipeline::analyse({7, "hello world"});
    EXPECT_EQ(result, (Result{7, 0x779a65e7023cd2e7u, 2, 11}));
}

}  // namespace
