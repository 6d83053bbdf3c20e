// The counting pipeline: one reader thread, several worker threads, and the
// calling thread that joins their counts.
//
// countInputs(inputs, counter, options, onStart, onFile) reads the inputs in
// order on a reader thread, in chunks of options.chunkSize bytes, into
// buffers of a pool made before the counting starts (three for each worker
// and one more), so memory stays bounded however large an input is. Each
// chunk is a move-only value that goes through a queue to the workers; a
// worker counts it, puts its buffer back in the pool and hands the count back
// through a second queue. The reader adds one note per input when it has read
// all of it, or could not. When the reader has read everything it closes the
// chunk queue, which ends the workers once they have taken every chunk.
//
// The calling thread joins each input's chunk counts in chunk order and calls
// onFile(index, result) once for each input, in input order, as soon as that
// input and all before it are done. It returns when every thread has ended.
//
// Threads that cannot be created are done without: with fewer workers, with
// none (the reader then counts what it reads), or without a reader thread
// (the calling thread then reads before it joins). onStart(started) says what
// could be started before anything is read. The same goes for buffers: the
// pool has as many as memory allowed, in smaller chunks if it must, at least
// one, or the inputs fail.
//
// Failure: an input that cannot be opened, or read to its end, gives a
// result with the system's reason in error; counts has what was read before
// a read error. An input given with an error is not read: its result carries
// that error, and zero counts. The reader opens inputs with std::fopen;
// errno and std::strerror are only used on the thread that reads. An
// exception that ends the reader or a worker (memory that runs out, say)
// closes the queues with it as their reason: the other threads end, and
// countInputs rethrows it on the calling thread once the counts before it
// are joined.
//
// The threads use the queue's error_code forms: a closed queue is how they
// learn that the count is over, not an exception.
#pragma once

#include "WordCount.h"

#include <mpd/queue/BQueue.h>
#include <mpd/threads/Thread.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <exception>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

namespace pwc {

using mpd::BQueue;

struct Input {
    std::string name;
    bool isStdin = false;
    // Known before counting: the input is not read, and its result says so.
    std::string error;
    bool countsAfterError = false;  // with error: wc still prints its (zero) counts
};

struct Options {
    unsigned workers = 1;
    std::size_t chunkSize = std::size_t{1} << 20;
};

struct FileResult {
    Counts counts;
    std::string error;       // empty when the input was read to its end
    bool showCounts = true;  // false when it could not even be opened
};

// What countInputs could start.
struct Started {
    unsigned workers = 0;
    bool readerThread = false;
};

namespace detail {

using Buffer = std::unique_ptr<unsigned char[]>;

// A piece of one input, owned by whoever holds it.
struct Chunk {
    std::size_t input = 0;
    std::size_t index = 0;
    Buffer bytes;
    std::size_t size = 0;
};

struct ChunkDone {
    std::size_t input;
    std::size_t index;
    ChunkCount count;
};

// The reader's note that an input has been read: how many chunks it gave.
struct InputDone {
    std::size_t input;
    std::size_t chunks;
    std::string error;
    bool opened;
};

using Report = std::variant<ChunkDone, InputDone>;

// What the threads of one count share. Built before any of them exists.
class Shared {
public:
    Shared(const std::vector<Input>& inputs, const Counter& counter, std::size_t chunkSize)
        : inputs_(&inputs), counter_(&counter), chunkSize_(chunkSize) {}

    BQueue<Chunk>& chunks() noexcept { return chunks_; }
    BQueue<Buffer>& pool() noexcept { return pool_; }
    BQueue<Report>& reports() noexcept { return reports_; }

    // Set before any thread starts.
    void countOnReader(bool on) noexcept { countOnReader_ = on; }
    void buffers(std::size_t n) noexcept { buffers_ = n; }
    void chunkSize(std::size_t size) noexcept { chunkSize_ = size; }

    // The reader's work: every input in order, then the chunk queue closed.
    void read() noexcept {
        try {
            for (std::size_t i = 0; i < inputs_->size(); ++i)
                if (!readInput(i)) return;  // the count was abandoned
            chunks_.close();
        } catch (...) {
            fail(std::current_exception());
        }
    }

    // A worker's work: chunks until the queue is closed and empty.
    void work() noexcept {
        try {
            std::error_code ec;
            while (std::optional<Chunk> chunk = chunks_.dequeue(ec)) {
                const ChunkCount count = counter_->count(chunk->bytes.get(), chunk->size);
                if (!pool_.enqueue(std::move(chunk->bytes), ec) ||
                    !reports_.enqueue(ChunkDone{chunk->input, chunk->index, count}, ec))
                    return;  // the count was abandoned
            }
            // closed: the reader is done and every chunk has been taken, or
            // the count was abandoned or failed
        } catch (...) {
            fail(std::current_exception());
        }
    }

    // Releases every thread that waits in a queue, which then ends.
    void abandon() noexcept {
        chunks_.close();
        pool_.close();
        reports_.close();
    }

    // Ends the count with an exception: the queues close with it as their
    // reason, so that every thread ends and the joining thread, once it has
    // taken the reports before it, gets it from the report queue.
    void fail(std::exception_ptr reason) noexcept {
        chunks_.close(reason);
        pool_.close(reason);
        reports_.close(reason);
    }

private:
    // Reads one input into chunks; false once the count has been abandoned.
    bool readInput(std::size_t input) {
        const Input& in = (*inputs_)[input];
        std::error_code ec;
        if (!in.error.empty()) return reports_.enqueue(InputDone{input, 0, {}, true}, ec);
        if (buffers_ == 0) return reports_.enqueue(InputDone{input, 0, std::strerror(ENOMEM), false}, ec);
        std::FILE* file = in.isStdin ? stdin : std::fopen(in.name.c_str(), "rb");
        if (!file) return reports_.enqueue(InputDone{input, 0, std::strerror(errno), false}, ec);
        // Closes the file however the reading ends.
        struct Closer {
            std::FILE* file;
            bool isStdin;
            ~Closer() {
                if (isStdin)
                    std::clearerr(stdin);
                else
                    std::fclose(file);
            }
        } closer{file, in.isStdin};
        std::size_t index = 0;
        std::string error;
        for (;;) {
            std::optional<Buffer> bytes = pool_.dequeue(ec);
            if (!bytes) return false;
            const std::size_t size = std::fread(bytes->get(), 1, chunkSize_, file);
            if (size < chunkSize_ && std::ferror(file)) error = std::strerror(errno);
            bool going = true;
            if (size == 0) {
                going = pool_.enqueue(std::move(*bytes), ec);
            } else if (countOnReader_) {
                going = reports_.enqueue(ChunkDone{input, index++, counter_->count(bytes->get(), size)}, ec) &&
                        pool_.enqueue(std::move(*bytes), ec);
            } else {
                going = chunks_.enqueue(Chunk{input, index++, std::move(*bytes), size}, ec);
            }
            if (!going) return false;
            if (size < chunkSize_) break;
        }
        return reports_.enqueue(InputDone{input, index, std::move(error), true}, ec);
    }

    const std::vector<Input>* inputs_;
    const Counter* counter_;
    std::size_t chunkSize_;
    bool countOnReader_ = false;
    std::size_t buffers_ = 0;
    BQueue<Chunk> chunks_;  // unbounded: the pool bounds it
    BQueue<Buffer> pool_;   // buffers that no chunk holds
    BQueue<Report> reports_;
};

// The threads of one count. Each is created suspended; the destructor
// releases the queues, starts any thread not yet started and waits for all,
// so that none outlives what it reads.
class Crew {
public:
    Crew(Shared& shared, std::size_t most) : shared_(&shared) { threads_.reserve(most); }
    ~Crew() {
        if (!waited_) {
            shared_->abandon();
            start();
            wait();
        }
    }
    Crew(const Crew&) = delete;
    Crew& operator=(const Crew&) = delete;

    // Creates a thread for work; false when it cannot be created. Room for
    // it is reserved, so that a thread once created is always kept.
    template <class Work>
    bool add(Work work) {
        if (threads_.size() == threads_.capacity()) return false;
        try {
            threads_.push_back(std::make_unique<mpd::Thread>(std::move(work)));
            return true;
        } catch (const std::runtime_error&) {
        } catch (const std::bad_alloc&) {
        }
        return false;
    }

    void start() noexcept {
        for (auto& thread : threads_) thread->start();
    }
    void wait() noexcept {
        for (auto& thread : threads_) thread->wait();
        waited_ = true;
    }

private:
    Shared* shared_;
    std::vector<std::unique_ptr<mpd::Thread>> threads_;
    bool waited_ = false;
};

// One input's progress on the joining thread.
struct InputState {
    explicit InputState(const Counter& counter) : counter(counter) {}

    FileCounter counter;
    std::map<std::size_t, ChunkCount> early;  // counts that came before their turn
    std::size_t next = 0;                     // the chunk whose count is joined next
    bool read = false;
    std::size_t chunks = 0;
    std::string error;
    bool opened = true;

    bool done() const noexcept { return read && next == chunks; }

    void take(std::size_t index, const ChunkCount& count) {
        if (index != next) {
            early.emplace(index, count);
            return;
        }
        counter.add(count);
        ++next;
        for (auto it = early.begin(); it != early.end() && it->first == next; it = early.erase(it), ++next)
            counter.add(it->second);
    }
};

// Fills the pool with up to n buffers of size bytes; returns how many it put
// there. When memory runs out first, a quarter of them is given back, so that
// the queues and the joining still find room.
inline std::size_t fillPool(BQueue<Buffer>& pool, std::size_t n, std::size_t size) {
    std::vector<Buffer> made;
    made.reserve(n);
    bool short_ = false;
    while (made.size() < n) {
        Buffer bytes(new (std::nothrow) unsigned char[size]);
        if (!bytes) {
            short_ = true;
            break;
        }
        made.push_back(std::move(bytes));
    }
    if (short_ && made.size() > 1) made.resize(made.size() - std::max<std::size_t>(1, made.size() / 4));
    for (Buffer& bytes : made) pool.enqueue(std::move(bytes));
    return made.size();
}

}  // namespace detail

template <class OnStart, class OnFile>
void countInputs(const std::vector<Input>& inputs, const Counter& counter, const Options& options, OnStart onStart,
                 OnFile onFile) {
    using namespace detail;
    Shared shared(inputs, counter, options.chunkSize);
    Crew crew(shared, std::size_t{options.workers} + 1);

    Started started;
    started.readerThread = crew.add([&shared] { shared.read(); });
    while (started.workers < options.workers && crew.add([&shared] { shared.work(); })) ++started.workers;
    shared.countOnReader(started.workers == 0);
    // Smaller chunks when memory is too short for one of the size asked for.
    std::size_t chunkSize = options.chunkSize;
    std::size_t buffers = 0;
    for (;;) {
        buffers = fillPool(shared.pool(), 3 * std::size_t{started.workers} + 1, chunkSize);
        if (buffers > 0 || chunkSize <= 4096) break;
        chunkSize /= 2;
    }
    shared.chunkSize(chunkSize);
    shared.buffers(buffers);
    onStart(started);

    crew.start();
    if (!started.readerThread) shared.read();  // a failure of it comes through the reports

    std::vector<InputState> states;
    states.reserve(inputs.size());
    for (std::size_t i = 0; i < inputs.size(); ++i) states.emplace_back(counter);
    std::size_t reported = 0;
    while (reported < inputs.size()) {
        // Rethrows what ended the reader or a worker, if something did.
        Report report = shared.reports().dequeue();
        if (auto* chunk = std::get_if<ChunkDone>(&report)) {
            states[chunk->input].take(chunk->index, chunk->count);
        } else {
            auto& done = std::get<InputDone>(report);
            InputState& state = states[done.input];
            state.read = true;
            state.chunks = done.chunks;
            state.error = std::move(done.error);
            state.opened = done.opened;
        }
        for (; reported < inputs.size() && states[reported].done(); ++reported) {
            const Input& in = inputs[reported];
            InputState& state = states[reported];
            if (!in.error.empty())
                onFile(reported, FileResult{Counts{}, in.error, in.countsAfterError});
            else
                onFile(reported, FileResult{state.counter.total(), state.error, state.opened});
        }
    }
    crew.wait();
}

}  // namespace pwc
