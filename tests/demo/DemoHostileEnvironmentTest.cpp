// Starts message-passing-demo as a careless or hostile caller might. Whatever
// it is given, a run either prints its whole output, well formed, and exits
// 0, or ends as the README says: status 1 and one line on standard error when
// standard output cannot be written, death by SIGPIPE when the reader of its
// output has gone, an abnormal end with the exception's text when its thread
// cannot be created. It never hangs.
#include "DemoOutputRules.h"

#include <RunProgram.h>
#include <Toolchain.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

using demo_test::expectEveryRuleOfTheOutput;
using testing_support::inCurrentFolder;
using testing_support::kPosix;
using testing_support::kThreadSanitizer;
using testing_support::launch;
using testing_support::Launch;
using testing_support::Output;
using testing_support::ProgramRun;

namespace {

Launch demo() {
    Launch how;
    how.program = inCurrentFolder(MPD_DEMO_FILE_NAME);
    return how;
}

void expectASuccessfulRun(const ProgramRun& run) {
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.signal, 0);
    EXPECT_EQ(run.err, "");
    expectEveryRuleOfTheOutput(run.out);
}

void expectOneLineAboutStandardOutput(const ProgramRun& run) {
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_NE(run.err.find("standard output"), std::string::npos) << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
}

// --- The command line: ignored, whatever it holds ---------------------------

struct CommandLine {
    const char* name;
    std::vector<std::string> arguments;
};

std::ostream& operator<<(std::ostream& out, const CommandLine& line) { return out << line.name; }

std::vector<CommandLine> oddCommandLines() {
    std::vector<std::string> many;
    for (int i = 0; i < 2000; ++i) many.push_back("argument" + std::to_string(i));
    return {
        {"options and the program's own words", {"--help", "-v", "--", "-", "quit", "first", "42"}},
        {"empty and blank arguments", {"", " ", "\t", ""}},
        {"quoting and shell characters", {"\"", "\\", "a\\\"b\\", "'", "$HOME", "*", "%PATH%", ";|&<>"}},
        {"line breaks", {"a\nb", "\r\n", "\n"}},
        {"bytes beyond ASCII", {"\xc3\xa4\xc3\xb6\xc3\xbc", "\xff\xfe", "\x01\x1b[2J\x7f"}},
        {"two thousand arguments", many},
        {"one argument of twenty thousand characters", {std::string(20000, 'x')}},
    };
}

class DemoCommandLineTest : public ::testing::TestWithParam<CommandLine> {};

TEST_P(DemoCommandLineTest, IsIgnored) {
    Launch how = demo();
    how.arguments = GetParam().arguments;
    expectASuccessfulRun(launch(how));
}

INSTANTIATE_TEST_SUITE_P(Odd, DemoCommandLineTest, ::testing::ValuesIn(oddCommandLines()));

// --- A bare process: no environment, no standard input ----------------------

struct Surroundings {
    const char* name;
    bool emptyEnvironment;
    bool stdinClosed;
};

std::ostream& operator<<(std::ostream& out, const Surroundings& s) { return out << s.name; }

class DemoSurroundingsTest : public ::testing::TestWithParam<Surroundings> {};

TEST_P(DemoSurroundingsTest, ChangeNothing) {
    Launch how = demo();
    how.emptyEnvironment = GetParam().emptyEnvironment;
    how.stdinClosed = GetParam().stdinClosed;
    expectASuccessfulRun(launch(how));
}

INSTANTIATE_TEST_SUITE_P(Bare, DemoSurroundingsTest,
                         ::testing::Values(Surroundings{"an empty environment", true, false},
                                           Surroundings{"standard input closed", false, true},
                                           Surroundings{"both", true, true}));

// --- Standard output that cannot be written ---------------------------------

// No descriptor at all; on POSIX the end-to-end test has this one through the
// shell, and /dev/full too.
TEST(DemoUnwritableOutputTest, ClosedStandardOutputGivesStatusOneAndOneLine) {
    Launch how = demo();
    how.stdoutMode = Output::closed;
    expectOneLineAboutStandardOutput(launch(how));
}

// A pipe whose reader has gone: POSIX programs end by SIGPIPE at the first
// write, as the platform's own tools do; with SIGPIPE ignored, or on Windows,
// the write fails and the program reports it like any other output failure.
TEST(DemoUnwritableOutputTest, APipeWithoutReaderEndsItBySigpipe) {
    if (!kPosix) GTEST_SKIP() << "no SIGPIPE on Windows";
    Launch how = demo();
    how.stdoutMode = Output::readerGone;
    const ProgramRun run = launch(how);
    EXPECT_EQ(run.exitCode, -1);
    EXPECT_EQ(run.signal, testing_support::kBrokenPipeSignal);
    EXPECT_EQ(run.err, "");
}

TEST(DemoUnwritableOutputTest, APipeWithoutReaderAndSigpipeIgnoredGivesStatusOneAndOneLine) {
    Launch how = demo();
    how.stdoutMode = Output::readerGone;
    how.ignoreSigpipe = true;
    expectOneLineAboutStandardOutput(launch(how));
}

// --- A thread that cannot be created ----------------------------------------

// A thread's stack is as large as the soft stack limit says, so a limit
// larger than the whole address space makes pthread_create fail, even for
// root, whom a process-count limit (RLIMIT_NPROC) would not stop.
TEST(DemoThreadCreationTest, FailureEndsTheProcessAbnormallyWithTheExceptionsText) {
    if (!kPosix) GTEST_SKIP() << "nothing outside the program makes _beginthreadex fail";
    // The kernel places shared libraries below the room it keeps for the
    // stack, which this limit moves outside the ranges that ThreadSanitizer's
    // runtime accepts: it stops the program before main.
    if (kThreadSanitizer) GTEST_SKIP() << "ThreadSanitizer cannot run under so large a stack limit";
    constexpr std::uint64_t kBeyondTheAddressSpace = std::uint64_t{200} << 40;  // 200 TiB
    if (!testing_support::stackLimitMayRiseTo(kBeyondTheAddressSpace))
        GTEST_SKIP() << "the hard stack limit does not allow so large a soft one";
    Launch how = demo();
    how.stackLimitBytes = kBeyondTheAddressSpace;
    const ProgramRun run = launch(how);
    EXPECT_EQ(run.exitCode, -1) << run.err;
    EXPECT_EQ(run.signal, testing_support::kAbortSignal) << run.err;
    EXPECT_NE(run.err.find("_beginthreadex failed in Thread::Thread()"), std::string::npos) << run.err;
    // The banner was out before the thread was to be made; nothing came after it.
    EXPECT_EQ(run.out, "\n  Demonstrating Queued Message Passing\n " + std::string(38, '=') + "\n");
}

// --- Many copies at once ----------------------------------------------------

TEST(DemoCopiesTest, ManyRunningAtOnceEachPrintTheirWholeOutput) {
    constexpr int kCopies = 12;
    std::vector<ProgramRun> runs(kCopies);
    std::vector<std::thread> starters;
    for (auto& run : runs) starters.emplace_back([&run] { run = launch(demo()); });
    for (auto& starter : starters) starter.join();
    for (int i = 0; i < kCopies; ++i) {
        SCOPED_TRACE(testing::Message() << "copy " << i);
        expectASuccessfulRun(runs[i]);
    }
}

}  // namespace
