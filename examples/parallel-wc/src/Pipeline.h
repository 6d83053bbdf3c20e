// The counting pipeline: one reader thread, several worker threads, and the
// calling thread that joins their counts.
//
// countInputs(inputs, options, onFile) reads the inputs in order on a reader
// thread, in chunks of options.chunkSize bytes. Each chunk is a move-only
// value that goes through a bounded queue (two chunks per worker) to the
// workers, so memory stays bounded however large an input is: at most
// (3 * workers + 1) chunks exist at a time. Each worker counts the chunks it
// takes and hands the counts back through a second queue; the reader adds one
// note per input when it has read all of it, or could not. When the reader
// has read everything it closes the chunk queue, which ends the workers once
// they have taken every chunk.
//
// The calling thread joins each input's chunk counts in chunk order and calls
// onFile(index, result) once for each input, in input order, as soon as that
// input and all before it are done. It returns when every thread has ended.
//
// Failure: an input that cannot be opened or read gives a result with the
// system's reason in error, and its counts are not used. The reader opens
// inputs with std::fopen; errno and std::strerror are only used on the reader
// thread.
#pragma once

#include "WordCount.h"

#include <mpd/queue/BQueue.h>
#include <mpd/threads/Thread.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace pwc {

using mpd::BQueue;
using mpd::BQueueClosed;
using mpd::IThread_Processing;
using mpd::Thread;
using mpd::Thread_Processing;

struct Input {
    std::string name;
    bool isStdin = false;
};

struct Options {
    unsigned workers = 1;
    std::size_t chunkSize = std::size_t{1} << 20;
};

struct FileResult {
    Counts counts;
    std::string error;  // empty when the input was read to its end
};

namespace detail {

// A piece of one input, owned by whoever holds it.
struct Chunk {
    std::size_t input = 0;
    std::size_t index = 0;
    std::unique_ptr<unsigned char[]> bytes;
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
};

using Report = std::variant<ChunkDone, InputDone>;

class Worker : public Thread_Processing<Worker> {
public:
    Worker(BQueue<Chunk>& chunks, BQueue<Report>& reports) : chunks_(&chunks), reports_(&reports) {}

    void run() override {
        for (;;) {
            Chunk chunk;
            try {
                chunk = chunks_->dequeue();
            } catch (const BQueueClosed&) {
                return;  // the reader is done and every chunk has been taken
            }
            reports_->enqueue(
                ChunkDone{chunk.input, chunk.index, countChunk(chunk.bytes.get(), chunk.size)});
        }
    }

private:
    BQueue<Chunk>* chunks_;
    BQueue<Report>* reports_;
};

class Reader : public Thread_Processing<Reader> {
public:
    Reader(const std::vector<Input>& inputs, std::size_t chunkSize, BQueue<Chunk>& chunks,
           BQueue<Report>& reports)
        : inputs_(&inputs), chunkSize_(chunkSize), chunks_(&chunks), reports_(&reports) {}

    void run() override {
        for (std::size_t i = 0; i < inputs_->size(); ++i) read(i);
        chunks_->close();
    }

private:
    void read(std::size_t input) {
        const Input& in = (*inputs_)[input];
        std::FILE* file = in.isStdin ? stdin : std::fopen(in.name.c_str(), "rb");
        if (!file) {
            reports_->enqueue(InputDone{input, 0, std::strerror(errno)});
            return;
        }
        std::size_t index = 0;
        std::string error;
        for (;;) {
            // Left uninitialised: fread fills what is used.
            std::unique_ptr<unsigned char[]> bytes(new unsigned char[chunkSize_]);
            const std::size_t size = std::fread(bytes.get(), 1, chunkSize_, file);
            if (size < chunkSize_ && std::ferror(file)) {
                error = std::strerror(errno);
                break;
            }
            if (size > 0) chunks_->enqueue(Chunk{input, index++, std::move(bytes), size});
            if (size < chunkSize_) break;
        }
        if (in.isStdin)
            std::clearerr(stdin);
        else
            std::fclose(file);
        reports_->enqueue(InputDone{input, index, std::move(error)});
    }

    const std::vector<Input>* inputs_;
    std::size_t chunkSize_;
    BQueue<Chunk>* chunks_;
    BQueue<Report>* reports_;
};

// One input's progress on the joining thread.
struct InputState {
    FileCounter counter;
    std::map<std::size_t, ChunkCount> early;  // counts that came before their turn
    std::size_t next = 0;                     // the chunk whose count is joined next
    bool read = false;
    std::size_t chunks = 0;
    std::string error;

    bool done() const noexcept { return read && next == chunks; }

    void take(std::size_t index, const ChunkCount& count) {
        if (index != next) {
            early.emplace(index, count);
            return;
        }
        counter.add(count);
        ++next;
        for (auto it = early.begin(); it != early.end() && it->first == next;
             it = early.erase(it), ++next)
            counter.add(it->second);
    }
};

}  // namespace detail

template <class OnFile>
void countInputs(const std::vector<Input>& inputs, const Options& options, OnFile onFile) {
    using namespace detail;
    BQueue<Chunk> chunks(2 * std::size_t{options.workers});
    BQueue<Report> reports;

    Reader reader(inputs, options.chunkSize, chunks, reports);
    std::vector<Worker> workers(options.workers, Worker(chunks, reports));
    Thread readerThread(reader);
    std::vector<std::unique_ptr<Thread>> workerThreads;
    for (Worker& worker : workers) workerThreads.push_back(std::make_unique<Thread>(worker));
    for (auto& thread : workerThreads) thread->start();
    readerThread.start();

    std::vector<InputState> states(inputs.size());
    std::size_t reported = 0;
    while (reported < inputs.size()) {
        Report report = reports.dequeue();
        if (auto* chunk = std::get_if<ChunkDone>(&report)) {
            states[chunk->input].take(chunk->index, chunk->count);
        } else {
            auto& done = std::get<InputDone>(report);
            InputState& state = states[done.input];
            state.read = true;
            state.chunks = done.chunks;
            state.error = std::move(done.error);
        }
        for (; reported < inputs.size() && states[reported].done(); ++reported)
            onFile(reported, FileResult{states[reported].counter.total(), states[reported].error});
    }

    readerThread.wait();
    for (auto& thread : workerThreads) thread->wait();
}

}  // namespace pwc
