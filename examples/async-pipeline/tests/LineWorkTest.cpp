// The work on one line: FNV-1a against the published values, the word count
// on every kind of separator, and the result's text; and on a batch of lines,
// against the reference.
#include "LineWork.h"
#include "Reference.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace {

using async_pipeline::appendLine;
using async_pipeline::Batch;
using async_pipeline::countLines;
using async_pipeline::countWords;
using async_pipeline::fnv1a64;
using async_pipeline::Output;
using async_pipeline::Result;
using async_pipeline::resultsOf;

using namespace std::string_literals;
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
    const Result result = async_pipeline::analyse(7, "hello world");
    EXPECT_EQ(result, (Result{7, 0x779a65e7023cd2e7u, 2, 11}));
}

// A batch is whole lines, but for the input's last, which may lack its '\n':
// its results are the reference's for the same text, numbered on from the
// batch's first number, and the count is the reference's.
TEST(ResultsOf, GivesTheReferencesResultsNumberedOnFromTheBatchsFirstLine) {
    const std::string lines[] = {
        "",
        "\n",
        "one\n",
        "no newline",
        "two\nlines",
        "\n\nempty lines\n\n",
        " spaced \t out \r\n\0nul\n"s,
        reference::generatedLines(300, 60, 8),
    };
    for (const std::string& text : lines) {
        SCOPED_TRACE('"' + text.substr(0, 40) + '"');
        const std::uint64_t count = reference::lines(text).size();
        EXPECT_EQ(countLines(text), count);
        for (const std::uint64_t first : {std::uint64_t{1}, std::uint64_t{42}}) {
            const Output output = resultsOf(Batch{5, first, text});
            EXPECT_EQ(output.sequence, 5u);
            EXPECT_EQ(output.count, count);
            // The reference numbers from 1: as many empty lines before the
            // batch shift its numbers, and their results are left out.
            const std::string before(first - 1, '\n');
            EXPECT_EQ(output.text, reference::output(before + text).substr(reference::output(before).size()));
        }
    }
}

}  // namespace
