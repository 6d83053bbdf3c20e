// The pipeline in the test's own process, on descriptors the test holds: its
// output against the reference for every shape of pool and queue, the ends
// that input, output and a signal bring, and the descriptors handed back as
// they were given.
#include "Pipeline.h"
#include "Plumbing.h"
#include "Reference.h"

#include <gtest/gtest.h>
#include <asio/error.hpp>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <exception>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <thread>

namespace {

using async_pipeline::Interrupted;
using async_pipeline::Options;
using async_pipeline::Outcome;
using plumbing::Fd;

// A file of this process's own, removed with it.
class TempFile {
public:
    TempFile(const std::string& stem, const std::string& contents)
        : name_(stem + "-" + std::to_string(::getpid()) + ".txt") {
        std::ofstream(name_, std::ios::binary) << contents;
    }
    ~TempFile() { std::remove(name_.c_str()); }
    const std::string& name() const { return name_; }
    std::string contents() const {
        std::ifstream file(name_, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    }

private:
    std::string name_;
};

Fd openFile(const std::string& name, int flags) {
    Fd fd(::open(name.c_str(), flags | O_CLOEXEC, 0644));
    if (fd.get() == -1) plumbing::fail("open");
    return fd;
}

// The error that failure holds, or a default code for anything else.
std::error_code errorOf(const std::exception_ptr& failure) {
    try {
        if (failure) std::rethrow_exception(failure);
    } catch (const std::system_error& e) {
        return e.code();
    } catch (...) {
    }
    return {};
}

std::string whatOf(const std::exception_ptr& failure) {
    try {
        if (failure) std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        return e.what();
    }
    return {};
}

// Many workers on a queue of one make the reader wait for room and the
// results arrive out of order; one worker on a large queue makes them come
// in bursts. Short reads make batches of a line or two, many of them, and
// lines that take several reads.
TEST(Pipeline, WritesTheReferenceForEveryPoolQueueAndRead) {
    const std::string input = reference::generatedLines(5000, 120, 7) + "a last line without its newline";
    const std::string expected = reference::output(input);
    const TempFile in("pipeline-in", input);
    const std::size_t defaultRead = Options{}.readSize;
    const struct {
        unsigned workers;
        std::size_t queue;
        std::size_t readSize;
    } shapes[] = {{1, 1, defaultRead}, {1, 1000, defaultRead}, {3, 1, 100}, {8, 1, 100}, {8, 64, 7}};
    for (const auto& shape : shapes) {
        SCOPED_TRACE(testing::Message()
                     << shape.workers << " workers, queue of " << shape.queue << ", reads of " << shape.readSize);
        const TempFile out("pipeline-out", "");
        const Fd inFd = openFile(in.name(), O_RDONLY);
        const Fd outFd = openFile(out.name(), O_WRONLY | O_TRUNC);
        const Outcome outcome =
            async_pipeline::run(inFd.get(), outFd.get(), Options{shape.workers, shape.queue, shape.readSize});
        EXPECT_FALSE(outcome.failure) << whatOf(outcome.failure);
        EXPECT_EQ(outcome.linesWritten, 5001u);
        EXPECT_TRUE(out.contents() == expected);
    }
}

// The input stays open while the output fails: the run ends all the same,
// with the write's error, the pending read cancelled.
TEST(Pipeline, AWriteErrorEndsTheRunWhileTheInputStaysOpen) {
    plumbing::Pipe input = plumbing::makePipe();
    ASSERT_TRUE(plumbing::writeAll(input.write.get(), reference::generatedLines(100, 50, 3)));
    const TempFile readOnly("pipeline-read-only", "");
    const Fd out = openFile(readOnly.name(), O_RDONLY);  // every write fails with EBADF
    const Outcome outcome = async_pipeline::run(input.read.get(), out.get(), Options{2, 4});
    EXPECT_EQ(errorOf(outcome.failure), std::error_code(EBADF, ::asio::error::get_system_category()));
    EXPECT_NE(whatOf(outcome.failure).find("writing standard output"), std::string::npos)
        << whatOf(outcome.failure);
    EXPECT_EQ(outcome.linesWritten, 0u);
}

TEST(Pipeline, AReadErrorIsTheOutcome) {
    const Fd directory = openFile(".", O_RDONLY | O_DIRECTORY);
    const TempFile out("pipeline-out", "");
    const Fd outFd = openFile(out.name(), O_WRONLY | O_TRUNC);
    const Outcome outcome = async_pipeline::run(directory.get(), outFd.get(), Options{});
    EXPECT_EQ(errorOf(outcome.failure), std::error_code(EISDIR, ::asio::error::get_system_category()));
    EXPECT_NE(whatOf(outcome.failure).find("reading standard input"), std::string::npos)
        << whatOf(outcome.failure);
    EXPECT_EQ(out.contents(), "");
}

// A descriptor that is not open is refused before anything else is opened,
// which could take its number.
TEST(Pipeline, RefusesADescriptorThatIsNotOpen) {
    const Fd open = openFile(".", O_RDONLY | O_DIRECTORY);
    int closed = ::dup(open.get());
    ::close(closed);
    for (const bool inputClosed : {true, false}) {
        try {
            (void)async_pipeline::run(inputClosed ? closed : open.get(), inputClosed ? open.get() : closed,
                                      Options{});
            ADD_FAILURE() << "no exception";
        } catch (const std::system_error& e) {
            EXPECT_EQ(e.code(), std::error_code(EBADF, std::system_category()));
            EXPECT_EQ(std::string(e.what()).rfind(inputClosed ? "standard input" : "standard output", 0), 0u)
                << e.what();
        }
    }
}

// SIGINT while the input is open and idle: the lines read are written, the
// run reports Interrupted, and the descriptors are as they were given
// (asio makes its own copies non-blocking).
TEST(Pipeline, ASignalEndsTheRunAfterTheLinesRead) {
    plumbing::Pipe input = plumbing::makePipe();
    plumbing::Pipe output = plumbing::makePipe();
    const int inFlags = ::fcntl(input.read.get(), F_GETFL);
    const int outFlags = ::fcntl(output.write.get(), F_GETFL);
    const std::string lines = "one\ntwo words\n\nfour\n";

    Outcome outcome;
    int outFlagsAfter = -1;
    // The run's descriptor is the only write end: the output ends with it.
    std::thread run([&, out = std::move(output.write)]() mutable {
        outcome = async_pipeline::run(input.read.get(), out.get(), Options{3, 2});
        outFlagsAfter = ::fcntl(out.get(), F_GETFL);
    });
    const bool sent = plumbing::writeAll(input.write.get(), lines);
    plumbing::Reader reader(output.read.get());
    const bool allWritten = reader.awaitLines(4);
    // Only once the pipeline runs, which catches it then; to the thread that
    // runs it, which made the state asio's handler reads (ThreadSanitizer
    // would not see another thread's reading of the output as ordering it).
    if (allWritten) ::pthread_kill(run.native_handle(), SIGINT);
    run.join();
    ASSERT_TRUE(sent);
    ASSERT_TRUE(allWritten) << reader.text() << whatOf(outcome.failure);

    reader.readToEnd();
    EXPECT_EQ(reader.text(), reference::output(lines));
    EXPECT_EQ(outcome.linesWritten, 4u);
    ASSERT_TRUE(outcome.failure);
    try {
        std::rethrow_exception(outcome.failure);
    } catch (const Interrupted& e) {
        EXPECT_EQ(e.signal(), SIGINT);
    } catch (...) {
        ADD_FAILURE() << "not interrupted: " << whatOf(outcome.failure);
    }
    EXPECT_EQ(::fcntl(input.read.get(), F_GETFL), inFlags);
    EXPECT_EQ(outFlagsAfter, outFlags);
}

}  // namespace
