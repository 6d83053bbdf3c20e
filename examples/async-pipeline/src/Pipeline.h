// The pipeline: lines read from one descriptor by a coroutine, worked on by a
// pool of threads, and written to another descriptor in input order by a
// second coroutine.
//
//   reader (coroutine)  --jobs-->  workers (mpd::Thread)  --results-->  writer (coroutine)
//
// Both coroutines run on one io_context, on the thread that calls run(). The
// reader reads with async_read_some, and puts the whole lines of each read,
// numbered, on the bounded job queue as one batch with
// mpd::asio::async_enqueue: when the queue is full it waits without holding
// the io_context's thread. The workers block in the job queue's dequeue, and
// put the text of each batch's results on the bounded result queue (blocking
// while the writer is behind). The writer takes them with
// mpd::asio::async_dequeue, puts them back in batch order, and writes those
// that are in order with asio::async_write. So every wait of the
// io_context's thread is an asynchronous operation, and only the workers
// block.
//
// Lines go in batches: a hand-off through a queue costs more than the work
// on a short line, so with one line to a value more workers would only make
// the program slower. The reader neither splits lines nor waits to fill a
// batch: a read brings in what the input has (from a terminal, one line),
// and its whole lines go at once, so that the lines are split, worked on
// and turned into text on the workers.
//
// The end comes down the pipeline behind the lines, as the close of a queue
// and its reason:
// - end of input: the reader closes the job queue. The workers take what is
//   queued and end; the last one closes the result queue with the job
//   queue's close reason (none here), and the writer, once it has written
//   everything, ends on `closed` and reports that reason.
// - a read error: the reader closes the job queue with the error as its
//   reason; the rest ends as above, so the lines read before the error are
//   written before run() reports it.
// - SIGINT or SIGTERM: the job queue is closed with Interrupted as its
//   reason and the pending read is cancelled; the rest ends as above. A
//   batch that the reader was still waiting to put is dropped, so what is
//   written is the results of the first lines, in order. Once the first
//   signal has come, or the run is over, the signals are no longer caught: a
//   second one ends the process as if it had never caught one.
// - a write error, or an exception in the pipeline's own code: both queues
//   are closed with it as their reason and the pending read is cancelled, so
//   that nothing waits for the writer any more.
// No thread is left blocked: every end closes the job queue, which releases
// the workers waiting for a line, and the writer takes results (releasing
// the workers waiting for room) until the result queue is closed, which
// happens only once every worker has ended.
//
// Memory: the queues hold at most their capacity of batches each, a batch
// being one read's bytes and the start of a line that earlier reads left;
// the writer holds back the results that arrive ahead of a batch still
// being worked on.
#pragma once

#include "LineWork.h"
#include "Reorder.h"

#include <mpd/asio/BQueue.h>
#include <mpd/queue/BQueue.h>
#include <mpd/threads/Thread.h>

#include <asio/buffer.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/signal_set.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace async_pipeline {

struct Options {
    unsigned workers = 4;
    // The most batches of lines waiting for a worker, and the most batches
    // of results waiting for the writer.
    std::size_t queueCapacity = 64;
    // The most bytes a read takes in, and so the size of a batch, with the
    // start of a line that earlier reads left: a line longer than this is
    // read in pieces, and goes with the lines of the read that ends it.
    std::size_t readSize = 64 * 1024;
};

// The reason a run was stopped by a signal.
class Interrupted : public std::runtime_error {
public:
    explicit Interrupted(int signal)
        : std::runtime_error(signal == SIGTERM ? "terminated (SIGTERM)" : "interrupted (SIGINT)"),
          signal_(signal) {}
    int signal() const noexcept { return signal_; }

private:
    int signal_;
};

struct Outcome {
    // The lines whose results were written, the first ones of the input (a
    // write that failed may have written a part of its lines besides).
    std::uint64_t linesWritten = 0;
    // Null when the whole input was read and written; otherwise Interrupted,
    // or a std::system_error that says what failed ("reading standard input",
    // "writing standard output"), or what else ended the run.
    std::exception_ptr failure;
};

class Pipeline {
public:
    // Takes over the descriptors `in` and `out` (and closes them).
    Pipeline(int in, int out, const Options& options)
        : jobs_(options.queueCapacity),
          results_(options.queueCapacity),
          workers_(options.workers),
          readSize_(options.readSize),
          in_(io_, in),
          out_(io_, out),
          signals_(io_, SIGINT, SIGTERM) {}

    Pipeline(const Pipeline&) = delete;
    Pipeline& operator=(const Pipeline&) = delete;

    // Runs the whole pipeline on the calling thread and the workers, once.
    // Throws std::runtime_error, before anything is read, when a worker
    // thread cannot be created.
    Outcome run() {
        // All made before any starts: a Thread that never started may go
        // at once, should the next one fail.
        std::vector<mpd::Thread> threads;
        threads.reserve(workers_);
        for (unsigned i = 0; i < workers_; ++i) threads.emplace_back([this] { work(); });
        working_.store(workers_, std::memory_order_relaxed);

        signals_.async_wait([this](std::error_code ec, int signal) {
            if (ec) return;  // cancelled: the run is over
            stopCatchingSignals();
            jobs_.close(std::make_exception_ptr(Interrupted(signal)));
            std::error_code ignored;
            in_.cancel(ignored);
        });
        ::asio::co_spawn(io_, read(), [this](std::exception_ptr e) {
            if (e) abandon(e);
        });
        ::asio::co_spawn(io_, write(), [this](std::exception_ptr e) {
            if (e) abandon(e);
            stopCatchingSignals();  // the wait is the last thing that keeps run() going
        });
        for (mpd::Thread& thread : threads) thread.start();

        try {
            io_.run();
        } catch (...) {
            // Unreachable in practice (an allocation that failed inside an
            // operation); the workers must still be released.
            const std::exception_ptr e = std::current_exception();
            if (!failure_) failure_ = e;
            jobs_.close(e);
            results_.close(e);
        }
        for (mpd::Thread& thread : threads) thread.wait();
        return Outcome{linesWritten_, failure_};
    }

private:
    ::asio::awaitable<void> read() {
        using ::asio::redirect_error;
        using ::asio::use_awaitable;
        std::string pending;  // what was read after the last '\n'
        std::uint64_t sequence = 0;
        std::uint64_t lines = 0;
        for (bool atEnd = false; !atEnd;) {
            const std::size_t kept = pending.size();
            pending.resize(kept + readSize_);
            std::error_code ec;
            const std::size_t length = co_await in_.async_read_some(
                ::asio::buffer(pending.data() + kept, readSize_), redirect_error(use_awaitable, ec));
            pending.resize(kept + length);
            std::string batch;
            if (!ec) {
                // Only the bytes just read can hold a '\n'.
                const std::size_t last = std::string_view(pending).substr(kept).rfind('\n');
                if (last == std::string_view::npos) continue;  // a line longer than what came so far
                batch.assign(pending, 0, kept + last + 1);
                pending.erase(0, kept + last + 1);
            } else if (ec == ::asio::error::eof) {
                // Not read again: a terminal gives an end of input once, and
                // would wait for more after it.
                atEnd = true;
                if (pending.empty()) break;
                batch = std::move(pending);  // a last line without '\n'
            } else {
                // A read error ends the input with the error as its reason;
                // a cancelled read was a stop, which closed the queue.
                if (ec != ::asio::error::operation_aborted)
                    jobs_.close(std::make_exception_ptr(std::system_error(ec, "reading standard input")));
                co_return;
            }
            const std::uint64_t count = countLines(batch);
            // Named, not a braced temporary inside the co_await: g++ 12
            // copies such a temporary bit for bit, and a short string in it
            // then points into this coroutine's frame.
            Batch job{++sequence, lines + 1, std::move(batch)};
            lines += count;
            co_await mpd::asio::async_enqueue(jobs_, std::move(job), redirect_error(use_awaitable, ec));
            if (ec) co_return;  // closed: the run was stopped
        }
        jobs_.close();
    }

    // On a worker thread. The last worker to end passes the job queue's
    // close reason on to the writer.
    void work() noexcept {
        try {
            std::error_code ec;
            while (std::optional<Batch> batch = jobs_.dequeue(ec))
                if (!results_.enqueue(resultsOf(*batch), ec)) break;  // the writer has given up
        } catch (...) {
            // An allocation that failed ends the run, as a write error does.
            // The job queue closes here, so that the last worker passes the
            // reason on; the rest is for the io_context's thread (where the
            // run is ending already for another reason, it may not come to
            // it, and need not).
            const std::exception_ptr e = std::current_exception();
            jobs_.close(e);
            ::asio::post(io_, [this, e] { abandon(e); });
        }
        if (working_.fetch_sub(1, std::memory_order_acq_rel) == 1) results_.close(jobs_.closeReason());
    }

    ::asio::awaitable<void> write() {
        using ::asio::redirect_error;
        using ::asio::use_awaitable;
        ReorderBuffer<Output> pending;
        std::vector<Output> arrived;
        std::vector<Output> inOrder;
        std::vector<::asio::const_buffer> texts;
        for (;;) {
            std::error_code ec;
            Output first = co_await mpd::asio::async_dequeue(results_, redirect_error(use_awaitable, ec));
            if (ec) {
                // Closed and drained: every worker has ended, and every
                // result that came has been written.
                if (!failure_) failure_ = results_.closeReason();
                co_return;
            }
            pending.add(first.sequence, std::move(first));
            // The results already there go out in the same write.
            arrived.clear();
            (void)results_.tryDequeueSome(std::back_inserter(arrived), results_.capacity());
            for (Output& output : arrived) pending.add(output.sequence, std::move(output));

            inOrder.clear();
            while (std::optional<Output> next = pending.next()) inOrder.push_back(std::move(*next));
            if (inOrder.empty()) continue;  // still waiting for an earlier batch
            texts.clear();
            std::uint64_t lines = 0;
            for (const Output& output : inOrder) {
                texts.push_back(::asio::buffer(output.text));
                lines += output.count;
            }
            co_await ::asio::async_write(out_, texts, redirect_error(use_awaitable, ec));
            if (ec) {
                abandon(std::make_exception_ptr(std::system_error(ec, "writing standard output")));
                co_return;
            }
            linesWritten_ += lines;
        }
    }

    // On the io_context's thread, as is everything below. Ends the run with
    // `reason`, which run() reports unless another came first, whatever is
    // still queued.
    void abandon(std::exception_ptr reason) {
        if (!failure_) failure_ = reason;
        jobs_.close(reason);
        results_.close(reason);
        std::error_code ignored;
        in_.cancel(ignored);
    }

    // Gives SIGINT and SIGTERM back their default action.
    void stopCatchingSignals() {
        std::error_code ignored;
        signals_.clear(ignored);
        signals_.cancel(ignored);
    }

    // The queues outlive the io_context, whose destruction may destroy
    // operations that still wait on them.
    mpd::BQueue<Batch> jobs_;
    mpd::BQueue<Output> results_;
    unsigned workers_;
    std::size_t readSize_;
    std::atomic<unsigned> working_{0};
    ::asio::io_context io_;
    ::asio::posix::stream_descriptor in_;
    ::asio::posix::stream_descriptor out_;
    ::asio::signal_set signals_;
    std::exception_ptr failure_;
    std::uint64_t linesWritten_ = 0;
};

namespace detail {

// Puts a descriptor's file status flags back as they were: asio makes the
// descriptors it reads and writes non-blocking, and the open file behind
// them is shared with whoever else has it (the shell, for a terminal).
class KeepFileFlags {
public:
    explicit KeepFileFlags(int fd) noexcept : fd_(fd), flags_(::fcntl(fd, F_GETFL)) {}
    ~KeepFileFlags() {
        if (flags_ != -1) ::fcntl(fd_, F_SETFL, flags_);
    }
    KeepFileFlags(const KeepFileFlags&) = delete;
    KeepFileFlags& operator=(const KeepFileFlags&) = delete;

private:
    int fd_;
    int flags_;
};

inline int copyOf(int fd, const char* what) {
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy == -1) throw std::system_error(errno, std::system_category(), what);
    return copy;
}

}  // namespace detail

// Runs the pipeline from `in` to `out`, which stay open and keep their file
// status flags. Throws std::system_error ("standard input: Bad file
// descriptor") when one of them is not open, and std::runtime_error when a
// worker thread cannot be created; a failure once it runs is in the
// Outcome.
inline Outcome run(int in, int out, const Options& options) {
    // Both looked at before anything opens a descriptor, which could take
    // the number of one that is closed.
    if (::fcntl(in, F_GETFD) == -1) throw std::system_error(errno, std::system_category(), "standard input");
    if (::fcntl(out, F_GETFD) == -1) throw std::system_error(errno, std::system_category(), "standard output");
    const detail::KeepFileFlags keepIn(in);
    const detail::KeepFileFlags keepOut(out);
    const int inCopy = detail::copyOf(in, "standard input");
    int outCopy = -1;
    try {
        outCopy = detail::copyOf(out, "standard output");
    } catch (...) {
        ::close(inCopy);
        throw;
    }
    Pipeline pipeline(inCopy, outCopy, options);
    return pipeline.run();
}

}  // namespace async_pipeline
