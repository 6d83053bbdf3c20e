// The command line read as wc's getopt_long reads it: short options alone and
// together, long ones and their prefixes, values attached or following,
// options among operands, "--", and each problem with getopt's words.
#include "CommandLine.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Rows fill this by position, so the members that most cases need come first and the defaulted
// ones last. {"-j4", "a"} stops at workers, while a row with a files0From must also spell out 0
// workers and the chunk size before it.
struct CommandLineCase {
    std::vector<std::string> args;
    std::string counts;  // the counts asked for, as letters in wc's order
    std::vector<std::string> operands;
    std::string problem;
    // 0 means that no -j was given; run() in main.cpp then takes the number of processors.
    unsigned workers = 0;
    std::size_t chunkSize = std::size_t{1} << 20;
    std::string files0From = "";  // "" for none
    pwc::CommandLine::Action action = pwc::CommandLine::Action::count;
};

// The order is fixed here, whatever order the options came in: "-Lcmwl" gives "lwmcL". Comparing
// one string checks all five flags and shows them together on failure.
std::string letters(const pwc::Wanted& w) {
    return std::string(w.lines ? "l" : "") + (w.words ? "w" : "") + (w.chars ? "m" : "") + (w.bytes ? "c" : "") +
           (w.maxLine ? "L" : "");
}

// The rows with options after operands, such as a -l b -c, need POSIXLY_CORRECT to be unset, since
// it would turn the later options into operands.
TEST(CommandLine, ReadAsGetoptLongReadsIt) {
    using Action = pwc::CommandLine::Action;
    // Repeats the default of chunkSize for the rows that must pass over it to set a later member.
    const std::size_t mib = std::size_t{1} << 20;
    // clang-format off: a table, laid out by hand
    const std::vector<CommandLineCase> cases = {
        {{}, "lwc", {}, ""},
        {{"a", "b"}, "lwc", {"a", "b"}, ""},
        {{"-l"}, "l", {}, ""},
        {{"-m", "-L"}, "mL", {}, ""},
        {{"-Lcmwl"}, "lwmcL", {}, ""},
        {{"--lines", "--words", "--chars", "--bytes", "--max-line-length"}, "lwmcL", {}, ""},
        {{"--li", "--max", "--w", "--b"}, "lwcL", {}, ""},
        {{"a", "-l", "b", "-c"}, "lc", {"a", "b"}, ""},
        {{"-l", "--", "-w", "-"}, "l", {"-w", "-"}, ""},
        {{"-", "-l"}, "l", {"-"}, ""},
        {{"-j4", "a"}, "lwc", {"a"}, "", 4},
        {{"-j", "7"}, "lwc", {}, "", 7},
        {{"-lj", "2"}, "l", {}, "", 2},
        {{"--jobs=3"}, "lwc", {}, "", 3},
        {{"--jobs", "256"}, "lwc", {}, "", 256},
        {{"--chunk-size=5"}, "lwc", {}, "", 0, 5},
        {{"--chunk-size", "1"}, "lwc", {}, "", 0, 1},
        {{"--files0-from=F"}, "lwc", {}, "", 0, mib, "F"},
        {{"--files0-from", "-", "-w"}, "w", {}, "", 0, mib, "-"},
        {{"--files0", "x", "--files0-from=y"}, "lwc", {}, "", 0, mib, "y"},
        {{"--help", "-x"}, "", {}, "", 0, mib, "", Action::help},
        {{"a", "--vers"}, "", {"a"}, "", 0, mib, "", Action::version},
        {{"-x"}, "", {}, "invalid option -- 'x'"},
        {{"-lxw"}, "", {}, "invalid option -- 'x'"},
        {{"-x", "--help"}, "", {}, "invalid option -- 'x'"},
        {{"--bogus"}, "", {}, "unrecognized option '--bogus'"},
        {{"--bogus=3"}, "", {}, "unrecognized option '--bogus=3'"},
        {{"--lines=3"}, "", {}, "option '--lines' doesn't allow an argument"},
        {{"--li=3"}, "", {}, "option '--lines' doesn't allow an argument"},
        {{"--help=x"}, "", {}, "option '--help' doesn't allow an argument"},
        {{"--files0-from"}, "", {}, "option '--files0-from' requires an argument"},
        {{"-j"}, "", {}, "option requires an argument -- 'j'"},
        {{"--jobs"}, "", {}, "option '--jobs' requires an argument"},
        {{"--ch"}, "", {}, "option '--ch' is ambiguous; possibilities: '--chars' '--chunk-size'"},
        {{"--c=1"}, "", {}, "option '--c' is ambiguous; possibilities: '--chars' '--chunk-size'"},
        {{"-j0"}, "", {}, "invalid number of worker threads: '0' (1 to 256)"},
        {{"-j", "abc"}, "", {}, "invalid number of worker threads: 'abc' (1 to 256)"},
        {{"-j257"}, "", {}, "invalid number of worker threads: '257' (1 to 256)"},
        {{"-j", "-1"}, "", {}, "invalid number of worker threads: '-1' (1 to 256)"},
        {{"--chunk-size=0"}, "", {}, "invalid chunk size: '0' (1 to 1073741824 bytes)"},
        {{"--chunk-size="}, "", {}, "invalid chunk size: '' (1 to 1073741824 bytes)"},
        {{"--chunk-size=1073741825"}, "", {}, "invalid chunk size: '1073741825' (1 to 1073741824 bytes)"},
    };
    // clang-format on
    const pwc::TextRules rules = pwc::TextRules::cLocale();
    for (const CommandLineCase& c : cases) {
        // Only for the trace: args hold no program name, just as main drops argv[0] before
        // parsing.
        std::string label = "parallel-wc";
        for (const std::string& arg : c.args) label += " " + arg;
        // Names the command line in each failure of this round, as the EXPECTs below do not stop
        // the loop.
        SCOPED_TRACE(label);
        const pwc::CommandLine line = pwc::parseCommandLine(c.args, rules);
        EXPECT_EQ(line.problem, c.problem);
        // With a problem only its words are compared; what else the parser filled in by then is
        // left open.
        if (!c.problem.empty()) continue;
        EXPECT_EQ(line.action, c.action);
        // The counts and operands of a help or version row are not compared, so its "" for counts
        // claims nothing about the parser.
        if (c.action != Action::count) continue;
        EXPECT_EQ(letters(line.wanted), c.counts);
        EXPECT_EQ(line.operands, c.operands);
        EXPECT_EQ(line.workers, c.workers);
        EXPECT_EQ(line.chunkSize, c.chunkSize);
        EXPECT_EQ(line.files0, !c.files0From.empty());
        EXPECT_EQ(line.files0From, c.files0From);
    }
}

// The same kind of line as a -l b -c in the table, with the opposite outcome: "a" ends the
// options, so -l stays an operand.
TEST(CommandLine, PosixlyCorrectEndsOptionsAtTheFirstOperand) {
#ifdef _WIN32
    GTEST_SKIP() << "no setenv here";
#else
    ::setenv("POSIXLY_CORRECT", "1", 1);
    // The parse has to happen while the variable is set. Its result is kept, so the variable can
    // go before the checks and does not reach later tests in this process.
    const pwc::CommandLine line = pwc::parseCommandLine({"-w", "a", "-l"}, pwc::TextRules::cLocale());
    ::unsetenv("POSIXLY_CORRECT");
    EXPECT_EQ(letters(line.wanted), "w");
    // The outer parentheses keep the macro from splitting its arguments at the comma inside the
    // braces.
    EXPECT_EQ(line.operands, (std::vector<std::string>{"a", "-l"}));
#endif
}

}  // namespace
