// Runs async-pipeline and checks its output, messages and exit status
// against results the test makes itself (Reference.h): over generated input
// of every shape, input cut short, input and output that fail, and signals
// sent while its input is still open.
#include "Plumbing.h"
#include "Reference.h"
#include "RunCommand.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using testing_support::ProgramRun;
using testing_support::runProgram;
using testing_support::shellQuoted;
using testing_support::Stdout;

using namespace std::string_literals;

const std::string kProgram = testing_support::inCurrentFolder(ASYNC_PIPELINE_FILE_NAME);

// The input file of this process, made for one run.
const std::string& inputFile() {
    static const std::string name = "async-pipeline-input-" + std::to_string(::getpid()) + ".txt";
    return name;
}

class AsyncPipeline : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ::signal(SIGPIPE, SIG_IGN); }  // a program that ended early
    void TearDown() override { std::remove(inputFile().c_str()); }

    static std::string commandLine(const std::vector<std::string>& arguments) {
        std::string line = kProgram;
        for (const std::string& argument : arguments) line += " " + shellQuoted(argument);
        return line;
    }

    // The program over `input`, from a file.
    static ProgramRun run(const std::string& input, const std::vector<std::string>& arguments,
                          Stdout out = Stdout::captured) {
        std::ofstream(inputFile(), std::ios::binary) << input;
        return runProgram(commandLine(arguments), out, inputFile());
    }
};

// Where two outputs part, for a message shorter than the outputs.
std::string firstDifference(std::string_view actual, std::string_view expected) {
    const std::vector<std::string_view> a = reference::lines(actual), e = reference::lines(expected);
    for (std::size_t i = 0; i < std::max(a.size(), e.size()); ++i) {
        const std::string_view got = i < a.size() ? a[i] : "(nothing)", want = i < e.size() ? e[i] : "(nothing)";
        if (got != want)
            return "line " + std::to_string(i + 1) + ": got '" + std::string(got) + "', want '" +
                   std::string(want) + "'";
    }
    return actual == expected ? "none" : "in the last newline";
}

#define EXPECT_OUTPUT(actual, expected) \
    EXPECT_TRUE((actual) == (expected)) << "first difference at " << firstDifference(actual, expected)

TEST_F(AsyncPipeline, WritesTheReferenceForEveryShapeOfInput) {
    const std::string longWord(1 << 20, 'x');
    std::string longWords;
    for (int i = 0; i < 30000; ++i) longWords += "word ";
    const struct {
        const char* name;
        std::string input;
    } inputs[] = {
        {"empty", ""},
        {"one empty line", "\n"},
        {"one line", "one line of five words\n"},
        {"no final newline", "no final newline"},
        {"last line without newline", "first\nlast without newline"},
        {"every kind of byte", "crlf\r\n\ttab\vvt\fff and  two\n\0nul\0\n\xc3\xa9t\xc3\xa9 \xff\n\n"s},
        {"20000 lines", reference::generatedLines(20000, 100, 1)},
        {"long lines", longWord + "\n" + "short\n" + longWords + "\n" + longWord},
    };
    const std::vector<std::vector<std::string>> pools = {{"-j", "1"}, {"-j", "8"}, {"-j8", "--queue=1"}};
    for (const auto& input : inputs) {
        const std::string expected = reference::output(input.input);
        for (const auto& pool : pools) {
            SCOPED_TRACE(std::string(input.name) + ", " + commandLine(pool));
            const ProgramRun result = run(input.input, pool);
            EXPECT_EQ(result.exitCode, 0);
            EXPECT_EQ(result.err, "");
            EXPECT_OUTPUT(result.out, expected);
        }
    }
}

// Input through a pipe that ends at any byte: in a line, just after its
// newline, just before it.
TEST_F(AsyncPipeline, InputThatEndsEarlyGivesTheLinesBeforeItsEnd) {
    const std::string input = reference::generatedLines(2000, 80, 2);
    std::ofstream(inputFile(), std::ios::binary) << input;
    const std::size_t newline = input.find('\n', input.size() / 2);
    for (const std::size_t length :
         {std::size_t{0}, std::size_t{1}, input.size() / 3, newline, newline + 1, input.size() - 1}) {
        SCOPED_TRACE(length);
        const ProgramRun result = runProgram("head -c " + std::to_string(length) + " " + shellQuoted(inputFile()) +
                                             " | " + commandLine({"-j", "4"}));
        EXPECT_EQ(result.exitCode, 0);
        EXPECT_EQ(result.err, "");
        EXPECT_OUTPUT(result.out, reference::output(std::string_view(input).substr(0, length)));
    }
}

TEST_F(AsyncPipeline, InputThatFailsIsReportedWithStatus1) {
    const struct {
        const char* name;
        std::string commandLine;
        std::string stdinFile;
        std::string message;
    } cases[] = {
        {"a directory", kProgram, ".",
         "async-pipeline: reading standard input: Is a directory; 0 lines written\n"},
        {"closed", kProgram + " <&-", "", "async-pipeline: standard input: Bad file descriptor\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ProgramRun result = runProgram(c.commandLine, Stdout::captured, c.stdinFile);
        EXPECT_EQ(result.exitCode, 1);
        EXPECT_EQ(result.err, c.message);
        EXPECT_EQ(result.out, "");
    }
}

TEST_F(AsyncPipeline, OutputThatFailsIsReportedWithStatus1) {
    std::ofstream(inputFile(), std::ios::binary) << reference::generatedLines(100, 50, 3);
    const struct {
        const char* name;
        std::string commandLine;
        Stdout out;
        std::string message;
    } cases[] = {
        {"opened for reading only", kProgram, Stdout::readOnlyFile,
         "async-pipeline: writing standard output: Bad file descriptor; 0 lines written\n"},
        {"closed", kProgram + " >&-", Stdout::captured, "async-pipeline: standard output: Bad file descriptor\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ProgramRun result = runProgram(c.commandLine, c.out, inputFile());
        EXPECT_EQ(result.exitCode, 1);
        EXPECT_EQ(result.err, c.message);
    }
}

// More output than a pipe holds, and no one reads it: a write fails with
// EPIPE once the reader has gone, whenever that was.
TEST_F(AsyncPipeline, AReaderOfTheOutputThatGoesIsAWriteError) {
    std::ofstream(inputFile(), std::ios::binary) << reference::generatedLines(20000, 20, 4);
    const plumbing::Fd in(::open(inputFile().c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_NE(in.get(), -1);
    plumbing::Child child(kProgram, {"-j", "4"}, in.get());
    child.closeOutput();
    const plumbing::Exit exit = child.wait();
    EXPECT_EQ(exit.code, 1);
    EXPECT_NE(child.err().find("async-pipeline: writing standard output: Broken pipe; "), std::string::npos)
        << child.err();
}

// Lines through a terminal, then the terminal goes: the read fails with EIO
// after the lines before it were written.
TEST_F(AsyncPipeline, AReadErrorComesAfterTheLinesReadBeforeIt) {
    plumbing::Terminal terminal = plumbing::makeTerminal();
    plumbing::Child child(kProgram, {"-j", "2"}, terminal.master.get());
    const std::string lines = "alpha beta\ngamma\n";
    ASSERT_TRUE(plumbing::writeAll(terminal.slave.get(), lines));
    ASSERT_TRUE(child.out().awaitLines(2)) << child.out().text();
    terminal.slave.reset();
    const plumbing::Exit exit = child.wait();
    EXPECT_EQ(exit.code, 1);
    EXPECT_EQ(child.err(), "async-pipeline: reading standard input: Input/output error; 2 lines written\n");
    EXPECT_OUTPUT(child.out().text(), reference::output(lines));
}

// The signal comes while the program waits for more input, once it has
// written every line it was given. It ends by the same signal, as a program
// without a handler would, once it has said how far it came.
TEST_F(AsyncPipeline, ASignalWhileTheInputIsOpenEndsItByThatSignal) {
    const struct {
        int signal;
        std::string lines;
        const char* message;
    } cases[] = {
        {SIGINT, "one\n\ntwo words\n", "async-pipeline: interrupted (SIGINT); 3 lines written\n"},
        {SIGTERM, "one\n\ntwo words\n", "async-pipeline: terminated (SIGTERM); 3 lines written\n"},
        {SIGINT, "one\n", "async-pipeline: interrupted (SIGINT); 1 line written\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        plumbing::Pipe input = plumbing::makePipe();
        plumbing::Child child(kProgram, {"-j", "4"}, input.read.get());
        input.read.reset();
        ASSERT_TRUE(plumbing::writeAll(input.write.get(), c.lines));
        ASSERT_TRUE(child.out().awaitLines(reference::lines(c.lines).size())) << child.out().text();
        child.signal(c.signal);
        const plumbing::Exit exit = child.wait();
        EXPECT_EQ(exit.code, -1);
        EXPECT_EQ(exit.signal, c.signal);
        EXPECT_EQ(child.err(), c.message);
        EXPECT_OUTPUT(child.out().text(), reference::output(c.lines));
    }
}

// The signal comes while lines keep coming, the queues full or not: what is
// written is the first lines' results, whole, and nothing else.
TEST_F(AsyncPipeline, ASignalWhileLinesKeepComingWritesAPrefixOfTheResults) {
    const std::string input = reference::generatedLines(20000, 100, 5);
    const std::string expected = reference::output(input);
    for (const char* queue : {"--queue=1", "--queue=64"}) {
        SCOPED_TRACE(queue);
        plumbing::Pipe pipe = plumbing::makePipe();
        plumbing::Child child(kProgram, {"-j", "8", queue}, pipe.read.get());
        pipe.read.reset();
        // Stops once the program has gone and its input with it.
        std::thread feeder([&] { plumbing::writeAll(pipe.write.get(), input); });
        const bool someOutput = child.out().awaitLines(1);
        child.signal(SIGINT);
        const plumbing::Exit exit = child.wait();
        feeder.join();
        ASSERT_TRUE(someOutput);

        const std::string& out = child.out().text();
        ASSERT_FALSE(out.empty());
        EXPECT_EQ(out.back(), '\n');
        EXPECT_TRUE(expected.compare(0, out.size(), out) == 0)
            << "first difference at " << firstDifference(out, std::string_view(expected).substr(0, out.size()));
        const std::size_t written = reference::lines(out).size();
        if (written == 20000) {
            // It had read everything before the signal came, and may have
            // been done before it came.
            EXPECT_TRUE(exit.code == 0 || exit.signal == SIGINT) << exit.code;
        } else {
            EXPECT_EQ(exit.signal, SIGINT);
            EXPECT_EQ(child.err(), "async-pipeline: interrupted (SIGINT); " + std::to_string(written) +
                                       (written == 1 ? " line" : " lines") + " written\n");
        }
    }
}

TEST_F(AsyncPipeline, TakesEverySpellingOfItsOptions) {
    const std::string input = reference::generatedLines(300, 40, 6);
    const std::vector<std::vector<std::string>> spellings = {
        {},
        {"-j", "3"},
        {"-j3"},
        {"--workers=3"},
        {"--workers", "256"},
        {"--queue=1"},
        {"--queue", "1000000"},
        {"-j", "1", "--queue=2"},
        {"--help", "-j", "2"},
    };
    for (const auto& arguments : spellings) {
        SCOPED_TRACE(commandLine(arguments));
        const ProgramRun result = run(input, arguments);
        EXPECT_EQ(result.exitCode, 0);
        EXPECT_EQ(result.err, "");
        if (arguments.size() > 0 && arguments[0] == "--help")
            EXPECT_EQ(result.out.rfind("Usage: async-pipeline", 0), 0u) << result.out;
        else
            EXPECT_OUTPUT(result.out, reference::output(input));
    }
}

TEST_F(AsyncPipeline, RefusesABadCommandLineWithStatus2) {
    const std::vector<std::vector<std::string>> bad = {
        {"-j", "0"}, {"-j257"},           {"--workers=x"},        {"--workers=-1"}, {"-j"}, {"--queue=0"},
        {"--queue"}, {"--queue=1000001"}, {"--workers=99999999"}, {"--jobs=2"},     {"-x"}, {"file.txt"},
    };
    for (const auto& arguments : bad) {
        SCOPED_TRACE(commandLine(arguments));
        const ProgramRun result = run("a line\n", arguments);
        EXPECT_EQ(result.exitCode, 2);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err.rfind("async-pipeline: ", 0), 0u) << result.err;
        EXPECT_NE(result.err.find("\nTry 'async-pipeline --help'.\n"), std::string::npos) << result.err;
    }
}

}  // namespace
